"""How files that arrive awkwardly are taken in by the real program: written slowly, dropped
under a name used before, empty, a symbolic link, a name that is not UTF-8, and while the disk is
full."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import ingest_fixtures as fx
from harness import Tavrin


def png_data(width, height, colour=(0, 128, 255)):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "p.png")
        fx.png(path, width, height, colour=colour)
        with open(path, "rb") as f:
            return f.read()


def named(assets, name):
    return [a for a in assets if a["originalName"] == name]


class SlowAndRepeated(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = Tavrin(wait_http=False)
        cls.t.start()
        cls.t.wait_for_log(r"Inbox watcher started")

    @classmethod
    def tearDownClass(cls):
        cls.t.stop()
        shutil.rmtree(cls.t.home, ignore_errors=True)

    def assets(self):
        return self.t.catalog()["assets"]

    def test_a_copy_that_pauses_longer_than_the_settling_time_is_taken_whole(self):
        # Like a copy from a slow network share: one open file, written in pieces, each pause
        # longer than the 500 ms settling time.
        data = png_data(400, 300)  # noisy enough to need several pieces
        pieces = 12
        step = len(data) // pieces + 1
        with open(os.path.join(self.t.inbox, "slow.png"), "wb") as f:
            for i in range(0, len(data), step):
                f.write(data[i:i + step])
                f.flush()
                time.sleep(0.7)
        self.t.wait_until(lambda: named(self.assets(), "slow.png"), timeout=30, what="slow.png")
        (a,) = named(self.assets(), "slow.png")
        self.assertEqual(a["fileSize"], len(data))
        self.assertEqual((a["width"], a["height"]), (400, 300))
        self.assertTrue(os.path.exists(
            os.path.join(self.t.root, "thumbnails", a["id"] + "_thumb.jpg")))

    def test_a_file_appended_to_in_quick_sessions_is_taken_after_the_last(self):
        # Each piece opens, appends and closes the file; the pauses are shorter than the
        # settling time, which counts from the last change.
        data = png_data(320, 200, colour=(10, 200, 30))
        path = os.path.join(self.t.inbox, "appended.png")
        pieces = 10
        step = len(data) // pieces + 1
        for i in range(0, len(data), step):
            with open(path, "ab") as f:
                f.write(data[i:i + step])
            time.sleep(0.3)
        self.t.wait_until(lambda: named(self.assets(), "appended.png"), timeout=30,
                          what="appended.png")
        (a,) = named(self.assets(), "appended.png")
        self.assertEqual(a["fileSize"], len(data))
        self.assertEqual((a["width"], a["height"]), (320, 200))

    def test_a_second_file_under_a_name_taken_before_is_taken_too(self):
        first, second = png_data(2, 2), png_data(3, 3)
        fx.drop(self.t.inbox, "same.png", lambda p: fx.write(p, first))
        self.t.wait_until(lambda: named(self.assets(), "same.png"), what="the first same.png")
        fx.drop(self.t.inbox, "same.png", lambda p: fx.write(p, second))
        self.t.wait_until(lambda: len(named(self.assets(), "same.png")) == 2,
                          what="the second same.png")
        sizes = sorted(a["fileSize"] for a in named(self.assets(), "same.png"))
        self.assertEqual(sizes, sorted([len(first), len(second)]))
        self.assertFalse(os.path.exists(os.path.join(self.t.inbox, "same.png")))

    def test_files_that_are_not_taken_are_reported_once_and_left(self):
        inbox = self.t.inbox
        start = len(self.t.log_lines())
        fx.write(os.path.join(inbox, "empty.png"), b"")
        os.symlink("/etc/passwd", os.path.join(inbox, "passwd.png"))
        odd = os.path.join(os.fsencode(inbox), b"caf\xe9.png")
        with open(odd, "wb") as f:
            f.write(png_data(2, 2))
        marker = png_data(2, 2)
        time.sleep(1.0)
        os.chmod(os.path.join(inbox, "empty.png"), 0o600)  # a notification that changes nothing
        fx.drop(inbox, "marker.png", lambda p: fx.write(p, marker))
        self.t.wait_until(lambda: named(self.assets(), "marker.png"), what="marker.png")
        time.sleep(1.0)
        lines = self.t.log_lines()[start:]
        self.assertEqual(sum("Left empty.png in the inbox: The file is empty" in x
                             for x in lines), 1)
        self.assertEqual(sum("Left passwd.png in the inbox: A symbolic link" in x
                             for x in lines), 1)
        self.assertEqual(sum("Left caf\ufffd.png in the inbox: The name is not valid UTF-8" in x
                             for x in lines), 1)
        for name in ("empty.png", "passwd.png"):
            self.assertEqual(named(self.assets(), name), [])
            self.assertTrue(os.path.lexists(os.path.join(inbox, name)))
        self.assertTrue(os.path.exists(odd))
        # The link was never followed: nothing of its target reached the library.
        self.assertEqual([a for a in self.assets() if a["fileSize"] ==
                          os.path.getsize("/etc/passwd")], [])


def can_mount():
    if os.geteuid() != 0 or not shutil.which("mount"):
        return False
    with tempfile.TemporaryDirectory() as d:
        ok = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", d],
                            capture_output=True).returncode == 0
        if ok:
            subprocess.run(["umount", d], check=True)
        return ok


class FullDisk(unittest.TestCase):
    def test_a_file_that_failed_on_a_full_disk_is_taken_once_space_is_freed(self):
        if not can_mount():
            self.skipTest("cannot mount a small tmpfs here (needs root and mount rights)")
        home = tempfile.mkdtemp(prefix="tavrin-it-")
        self.addCleanup(shutil.rmtree, home, True)
        root = os.path.join(home, "Tavrin")
        os.makedirs(root)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", root], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", root])
        with Tavrin(home=home, config={"rootPath": root}, wait_http=False) as t:
            t.wait_for_log(r"Inbox watcher started")
            staging = os.path.join(root, "staging")
            os.makedirs(staging)
            picture = os.path.join(staging, "full.png")
            fx.png(picture, 64, 64)
            filler = os.path.join(root, "filler")
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
            try:
                while os.write(fd, b"\0" * 4096):
                    pass
            except OSError:
                pass  # full
            finally:
                os.close(fd)
            start = len(t.log_lines())
            os.rename(picture, os.path.join(t.inbox, "full.png"))
            t.wait_for_log(r"Failed to process full\.png: ", start=start, timeout=20)
            self.assertEqual(t.catalog()["assets"], [])
            self.assertTrue(os.path.exists(os.path.join(t.inbox, "full.png")))
            self.assertEqual(os.listdir(os.path.join(root, "assets")), [])
            self.assertEqual(os.listdir(os.path.join(root, "thumbnails")), [])
            os.unlink(filler)  # space again; nothing in the inbox changes
            (a,) = t.wait_for_assets(1, timeout=30)
            self.assertEqual(a["originalName"], "full.png")
            self.assertFalse(os.path.exists(os.path.join(t.inbox, "full.png")))


if __name__ == "__main__":
    unittest.main()

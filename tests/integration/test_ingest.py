"""Files dropped into the inbox of the real binary become catalogued assets."""

import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import ingest_fixtures as fx
from harness import Tavrin

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
RED = ["#FC0404"]


def by_original(assets):
    return {a["originalName"]: a for a in assets}


class IngestTest(unittest.TestCase):
    def thumb(self, t, asset):
        return os.path.join(t.root, "thumbnails", asset["id"] + "_thumb.jpg")

    def test_start_up_scan_takes_in_every_kind_and_leaves_the_rest(self):
        with tempfile.TemporaryDirectory(prefix="tavrin-it-") as home:
            self.scan_in(home)

    def scan_in(self, home):
        root = os.path.join(home, "Tavrin")
        inbox = os.path.join(root, "inbox")
        os.makedirs(os.path.join(inbox, "sub"))
        fx.png(os.path.join(inbox, "photo.png"), 4, 3)
        fx.png(os.path.join(inbox, "shout.PNG"), 2, 2)
        fx.png(os.path.join(inbox, "site.png"), 1600, 600, colour=(0, 0, 255))
        fx.write(os.path.join(inbox, "site.png.meta.json"), json.dumps({
            "sourceUrl": "https://example.com/page", "sourceDomain": "example.com",
            "pageTitle": "Example page", "pageUrl": "https://example.com/", "type": "website",
            "metaDescription": "A page"}))
        fx.png(os.path.join(inbox, "untitled.png"), 2, 2)
        fx.write(os.path.join(inbox, "untitled.png.meta.json"),
                 '{"pageTitle": null, "sourceUrl": "https://example.com/"}')
        fx.png(os.path.join(inbox, "sized.png"), 2, 2)
        fx.write(os.path.join(inbox, "sized.png.meta.json"), '{"fileSize": 123, "mimeType": ""}')
        left_alone = [".DS_Store", "partial.tmp", "ghost.png.meta.json", "notes.txt",
                      os.path.join("sub", "inner.png")]
        for name in left_alone:
            fx.write(os.path.join(inbox, name), "x")

        with Tavrin(home=home, config={"rootPath": root}, wait_http=False) as t:
            t.wait_for_log(r"INFO tavrin_desktop: Inbox watcher started")
            assets = by_original(t.wait_for_assets(5))
            self.assertEqual(len(assets), 5)

            photo = assets["photo.png"]
            self.assertRegex(photo["id"], UUID)
            self.assertEqual(photo["fileName"], photo["id"] + ".png")
            for key in ("sourceUrl", "sourceDomain", "pageUrl"):
                self.assertEqual(photo[key], "")
            self.assertEqual(photo["pageTitle"], "photo.png")
            self.assertEqual((photo["type"], photo["mimeType"]), ("image", "image/png"))
            self.assertEqual(photo["fileSize"], os.path.getsize(
                os.path.join(root, "assets", photo["fileName"])))
            self.assertEqual((photo["width"], photo["height"]), (4, 3))
            self.assertEqual(photo["colorPalette"], RED)
            self.assertIsNone(photo["description"])
            self.assertIsNone(photo["category"])
            self.assertEqual(photo["tags"], [])
            self.assertFalse(photo["aiEnriched"])
            self.assertEqual(fx.jpeg_size(self.thumb(t, photo)), (4, 3))

            shout = assets["shout.PNG"]
            self.assertTrue(shout["fileName"].endswith(".png"))
            self.assertEqual(shout["mimeType"], "image/png")

            site = assets["site.png"]
            self.assertEqual(site["type"], "website")
            self.assertEqual((site["sourceUrl"], site["sourceDomain"], site["pageTitle"],
                              site["pageUrl"], site["description"]),
                             ("https://example.com/page", "example.com", "Example page",
                              "https://example.com/", "A page"))
            self.assertEqual((site["width"], site["height"]), (1600, 600))
            self.assertEqual(site["colorPalette"], ["#0404FC"])
            self.assertEqual(fx.jpeg_size(self.thumb(t, site)), (400, 150))

            untitled = assets["untitled.png"]
            self.assertEqual((untitled["pageTitle"], untitled["sourceUrl"]), ("untitled.png", ""))

            sized = assets["sized.png"]
            self.assertEqual((sized["fileSize"], sized["mimeType"]), (123, ""))

            for a in assets.values():
                self.assertTrue(os.path.exists(os.path.join(root, "assets", a["fileName"])))
            # A sidecar goes only after its asset is recorded, so the last one may still be
            # on its way out when the fifth record appears.
            def inbox_files():
                return sorted(os.path.relpath(os.path.join(d, f), inbox)
                              for d, _, files in os.walk(inbox) for f in files)
            deadline = time.monotonic() + 10
            while inbox_files() != sorted(left_alone) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(inbox_files(), sorted(left_alone))
            self.assertEqual(t.count_log(r"Failed to process"), 0)

    def test_dropped_files(self):
        with Tavrin(wait_http=False) as t:
            t.wait_for_log(r"Inbox watcher started")
            # Once the start-up scan has taken this file, later files reach the watcher only.
            fx.png(os.path.join(t.inbox, "scanned.png"), 2, 2)
            t.wait_for_assets(1)
            # Deleted before it settled: never processed.
            fx.write(os.path.join(t.inbox, "brief.png"), b"x")
            os.remove(os.path.join(t.inbox, "brief.png"))
            fx.drop(t.inbox, "first.png", lambda p: fx.png(p, 2, 2))
            assets = t.wait_for_assets(2)
            self.assertEqual([a["originalName"] for a in assets], ["scanned.png", "first.png"])

            # The same name again, once the first file has left the inbox, is taken in too.
            fx.drop(t.inbox, "first.png", lambda p: fx.png(p, 3, 3))
            fx.drop(t.inbox, "second.png", lambda p: fx.png(p, 2, 2))
            t.wait_for_assets(4)
            time.sleep(0.7)
            assets = t.catalog()["assets"]
            self.assertEqual(sorted(a["originalName"] for a in assets),
                             ["first.png", "first.png", "scanned.png", "second.png"])
            self.assertEqual(sorted((a["width"], a["height"]) for a in assets
                                    if a["originalName"] == "first.png"), [(2, 2), (3, 3)])
            self.assertFalse(os.path.exists(os.path.join(t.inbox, "first.png")))
            self.assertEqual(t.count_log(r"Failed to process"), 0)


    def test_an_inbox_that_cannot_be_watched(self):
        with tempfile.TemporaryDirectory(prefix="tavrin-it-") as home:
            root = os.path.join(home, "Tavrin")
            os.makedirs(root)
            fx.write(os.path.join(root, "inbox"), "not a folder")
            with Tavrin(home=home, config={"rootPath": root}) as t:
                t.wait_for_log(r"ERROR tavrin_desktop: Failed to start inbox watcher: "
                               r"Not a directory \(os error 20\)$")
                self.assertEqual(t.request("GET", "/api/health", auth=False).status, 200)
                self.assertEqual(t.count_log(r"Inbox watcher started"), 0)


class IsolationTest(unittest.TestCase):
    """A media step that crashes, exhausts memory or runs too long fails only its file."""

    def test_memory_limit(self):
        env = {"TAVRIN_MEDIA_WORKER_MEMORY_MIB": "64"}
        with Tavrin(env=env) as t:
            t.wait_for_log(r"Inbox watcher started")
            # A GIF of a few bytes whose 5000 x 5000 canvas needs 100 MB.
            fx.drop(t.inbox, "big.gif", lambda p: fx.gif_canvas(p, 5000, 5000))
            t.wait_for_log(r"ERROR tavrin_desktop::processor: Failed to process big\.gif: "
                           r"media worker (crashed|was killed|ran out of memory|exited)")
            fx.drop(t.inbox, "small.png", lambda p: fx.png(p, 2, 2))
            assets = t.wait_for_assets(1)
            self.assertEqual(assets[0]["originalName"], "small.png")
            self.assertTrue(os.path.exists(os.path.join(t.inbox, "big.gif")))
            self.assertEqual(t.request("GET", "/api/health", auth=False).status, 200)
            home = t.home
            self.assertEqual(t.stop(), 0)
            # The next start meets the same file in its scan and survives it again.
            with Tavrin(home=home, write_config=False, env=env) as again:
                again.wait_for_log(r"Failed to process big\.gif: media worker")
                self.assertEqual(again.request("GET", "/api/health", auth=False).status, 200)
                self.assertTrue(os.path.exists(os.path.join(again.inbox, "big.gif")))

    def test_time_limit_and_processing_status(self):
        env = {"TAVRIN_MEDIA_WORKER_TIMEOUT_SECS": "1.5"}
        with Tavrin(env=env, log="info,tavrin_desktop::shell=debug") as t:
            t.wait_for_log(r"Inbox watcher started")
            # A decompression bomb within the decoder's limit: 23000 x 23000 grey, half a
            # gigabyte of samples from a file of half a megabyte.
            fx.drop(t.inbox, "bomb.png", lambda p: fx.png(p, 23000, 23000, grey=True))
            busy = t.wait_for_log(r"status: Processing \(1\)\.\.\.").string
            line = t.wait_for_log(r"Failed to process bomb\.png: ")
            self.assertRegex(line.string, r"ERROR tavrin_desktop::processor: Failed to process "
                                          r"bomb\.png: media worker timed out after 1\.5 s$")
            lines = t.log_lines()
            t.wait_for_log(r"status: Status: Idle", start=lines.index(line.string))
            self.assertTrue(busy)
            fx.drop(t.inbox, "small.png", lambda p: fx.png(p, 2, 2))
            assets = t.wait_for_assets(1)
            self.assertEqual(assets[0]["originalName"], "small.png")
            self.assertTrue(os.path.exists(os.path.join(t.inbox, "bomb.png")))
            self.assertEqual(t.request("GET", "/api/health", auth=False).status, 200)


class CatalogDurabilityTest(unittest.TestCase):
    def test_each_catalog_write_reaches_the_device_before_it_replaces_the_catalog(self):
        """Traces the running program: every rename of catalog.tmp over catalog.json must follow
        an fsync (or fdatasync) of catalog.tmp made by the same thread since it opened the file."""
        with Tavrin(wait_http=False) as t:
            t.wait_for_log(r"Inbox watcher started")
            trace = os.path.join(t.home, "syscalls.txt")
            tracer = subprocess.Popen(
                ["strace", "-f", "-y", "-o", trace, "-p", str(t.proc.pid),
                 "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2"],
                stderr=subprocess.PIPE, text=True)
            try:
                # strace names the threads it attached to before it lets the program go on.
                for line in tracer.stderr:
                    if "attached" in line:
                        break
                fx.drop(t.inbox, "kept.png", lambda p: fx.png(p, 2, 2))
                t.wait_for_assets(1)
            finally:
                tracer.send_signal(signal.SIGINT)
                tracer.communicate(timeout=30)

            flushed = {}  # thread → catalog.tmp flushed since the thread last opened it
            renames = 0
            with open(trace) as f:
                for line in f:
                    m = re.match(r"(\d+)\s+(\w+)\((.*)", line)
                    if not m or "catalog.tmp" not in m.group(3):
                        continue
                    thread, call, args = m.groups()
                    if call == "openat":
                        flushed[thread] = False
                    elif call in ("fsync", "fdatasync"):
                        flushed[thread] = True
                    elif call.startswith("rename"):
                        renames += 1
                        self.assertTrue(flushed.get(thread), f"renamed unflushed: {line}")
            self.assertGreaterEqual(renames, 1, "no catalog write was traced")


if __name__ == "__main__":
    unittest.main()

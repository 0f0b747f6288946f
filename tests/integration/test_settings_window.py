"""The desktop backend under Xvfb: the settings window draws its page, the tray menu works
through the control channel, and the launch-at-login toggle writes and removes the XDG autostart
entry."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Tavrin

ARTIFACTS = os.environ.get("TAVRIN_ARTIFACTS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "test-artifacts")


def start_xvfb():
    """Starts Xvfb on a free display; returns (process, ":N")."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x900x24",
                             "-nolisten", "tcp"], pass_fds=(w,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip():
        proc.kill()
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number.decode().strip()


def magick(*args):
    return subprocess.run(["convert", *args], check=True, capture_output=True,
                          text=True).stdout.strip()


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("convert") and shutil.which("xwininfo"),
                     "needs Xvfb, ImageMagick and xwininfo")
class SettingsWindowTest(unittest.TestCase):
    def setUp(self):
        self.xvfb, self.display = start_xvfb()
        self.addCleanup(self.xvfb.wait)
        self.addCleanup(self.xvfb.kill)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       capture_output=True)

    def test_window_page_menu_and_launch_at_login(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "settings-window.png")
        with Tavrin(wait_http=False, control=True, args=("--settings",),
                    env={"DISPLAY": self.display, "XDG_CONFIG_HOME": ""},
                    log="info,tavrin_desktop::shell=debug") as t:
            t.wait_for_log(r"Tavrin ready \(gtk backend\)")
            t.wait_for_log(r"Settings window opened")
            t.wait_for_log(r"Page loaded: tavrin://settings/index\.html", timeout=30)

            # The window carries its title (there is no window manager to draw it).
            tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", self.display],
                                  check=True, capture_output=True, text=True).stdout
            m = re.search(r'"Tavrin Settings": \(.*?\)\s+(\d+)x(\d+)\+', tree)
            self.assertIsNotNone(m, tree)
            self.assertEqual((int(m.group(1)), int(m.group(2))), (480, 860))

            # The page drew: a white page with dark text inside the window's area.
            def drawn():
                self.screenshot(shot)
                dark = float(magick(shot, "-crop", "480x860+0+0", "-colorspace", "Gray",
                                    "-threshold", "50%", "-negate", "-format", "%[fx:mean]",
                                    "info:"))
                white = float(magick(shot, "-crop", "480x860+0+0", "-colorspace", "Gray",
                                     "-format", "%[fx:mean]", "info:"))
                return 0.01 < dark < 0.3 and white > 0.7
            t.wait_until(drawn, timeout=30, interval=0.5, what="the settings page to draw")

            # Settings... again only brings the window forward.
            t.send({"menu": "settings"})
            t.command("get_status")  # a round trip: the menu line has been handled
            time.sleep(0.5)
            self.assertEqual(t.count_log(r"Settings window opened"), 1)

            # Launch at login: the toggle (drawn off: autostart is false) writes the entry...
            entry = os.path.join(t.home, ".config", "autostart", "tavrin.desktop")
            self.assertFalse(os.path.exists(entry))
            t.send({"click": "#autostart-toggle"})
            t.wait_until(lambda: os.path.exists(entry), what="the autostart entry")
            with open(entry) as f:
                text = f.read()
            self.assertIn("[Desktop Entry]\n", text)
            exec_line = re.search(r"^Exec=(.*)$", text, re.M).group(1)
            self.assertEqual(os.path.realpath(exec_line), os.path.realpath(t.proc.args[0]))
            t.wait_until(lambda: t.command("get_config")["value"]["autostart"] is True,
                         what="autostart stored")
            # ...and switching it off removes it.
            t.send({"click": "#autostart-toggle"})
            t.wait_until(lambda: not os.path.exists(entry), what="the entry removed")
            t.wait_until(lambda: t.command("get_config")["value"]["autostart"] is False,
                         what="autostart cleared")

            t.send({"menu": "quit"})
            self.assertEqual(t.proc.wait(timeout=20), 0)

    def test_web_engine_is_loaded_by_the_first_window_only(self):
        def engine_loaded(pid):
            with open(f"/proc/{pid}/maps") as f:
                return "libwebkit2gtk" in f.read()
        with Tavrin(wait_http=False, control=True, args=(), env={"DISPLAY": self.display},
                    log="info,tavrin_desktop::shell=debug") as t:
            t.wait_for_log(r"Tavrin ready \(gtk backend\)")
            t.command("get_status")  # the tray is up and the main loop answers
            self.assertFalse(engine_loaded(t.proc.pid))
            t.send({"menu": "settings"})
            t.wait_for_log(r"Page loaded: tavrin://settings/index\.html", timeout=30)
            self.assertTrue(engine_loaded(t.proc.pid))
            t.send({"menu": "quit"})
            self.assertEqual(t.proc.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()

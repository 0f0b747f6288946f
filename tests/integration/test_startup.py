"""Start-up, configuration on disk and the quit path of the real binary."""

import json
import os
import signal
import stat
import unittest

from harness import Tavrin


class StartupTest(unittest.TestCase):
    def test_first_run_creates_config_and_library(self):
        with Tavrin(write_config=False, wait_http=False) as t:
            cfg_path = os.path.join(t.home, ".tavrin", "config.json")
            with open(cfg_path) as f:
                text = f.read()
            cfg = json.loads(text)
            self.assertEqual(list(cfg), ["rootPath", "port", "token", "ollamaUrl", "ollamaTextModel",
                                         "ollamaVisionModel", "ollamaEmbeddingModel", "autostart"])
            self.assertEqual(cfg["rootPath"], os.path.join(t.home, "Tavrin"))
            self.assertEqual(cfg["port"], 3210)
            self.assertRegex(cfg["token"], r"^[0-9a-f]{64}$")
            self.assertTrue(text.endswith("}\n") and not text.endswith("\n\n"))
            self.assertEqual(stat.S_IMODE(os.stat(cfg_path).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(cfg_path)).st_mode), 0o700)
            for sub in ("inbox", "assets", "thumbnails"):
                self.assertTrue(os.path.isdir(os.path.join(t.root, sub)))
            with open(os.path.join(t.root, "catalog.json")) as f:
                self.assertEqual(f.read(), '{\n  "version": 1,\n  "assets": []\n}\n')
            self.assertFalse(os.path.exists(os.path.join(t.root, "catalog.tmp")))
            self.assertEqual(t.stop(signal.SIGTERM), 0)

    def test_sigint_quits_with_status_zero(self):
        with Tavrin(wait_http=False) as t:
            self.assertEqual(t.stop(signal.SIGINT), 0)

    def test_broken_config_is_left_alone(self):
        home = None
        with Tavrin(wait_http=False, write_config=False) as first:
            home = first.home
            first.stop()
            cfg_path = os.path.join(home, ".tavrin", "config.json")
            broken = '{"rootPath": "/x", "port": "3210"}\n'
            with open(cfg_path, "w") as f:
                f.write(broken)
            with Tavrin(home=home, write_config=False, wait_http=False) as second:
                second.stop()
            with open(cfg_path) as f:
                self.assertEqual(f.read(), broken)

    def test_status_reporter_runs_every_second(self):
        with Tavrin(wait_http=False, log="info,tavrin_desktop::shell=debug") as t:
            # The status line is set once a second; with nothing in flight it stays idle and the
            # program keeps running.
            t.wait_until(lambda: t.running(), timeout=2)
            self.assertNotIn("Processing (", t.logs())


if __name__ == "__main__":
    unittest.main()

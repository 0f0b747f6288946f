"""Start-up, configuration on disk and the quit path of the real binary."""

import glob
import json
import os
import re
import signal
import stat
import tempfile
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

    def test_restarts_itself_once_for_huge_pages_and_hides_the_setting(self):
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            if "[never]" in f.read():
                self.skipTest("transparent huge pages are off on this machine")

        def environment(pid):
            with open(f"/proc/{pid}/environ", "rb") as f:
                return [v.decode() for v in f.read().split(b"\0") if v]

        # (GLIBC_TUNABLES given, the value the program keeps for what it starts, or None when it
        # must not restart). glibc may cut its copy of GLIBC_TUNABLES at the colons while
        # reading it, so the restart shows as the tunable anywhere in the environment.
        cases = [
            (None, "-"),
            ("glibc.malloc.check=0", "=glibc.malloc.check=0"),
            ("glibc.malloc.hugetlb=0", None),
        ]
        for given, kept in cases:
            with self.subTest(given=given):
                env = {"GLIBC_TUNABLES": given} if given is not None else {}
                if given is None and "GLIBC_TUNABLES" in os.environ:
                    continue  # the harness passes the runner's environment on
                with Tavrin(wait_http=False, env=env) as t:
                    initial = environment(t.proc.pid)  # as the last exec gave it
                    marker = [v.partition("=")[2] for v in initial
                              if v.startswith("TAVRIN_ORIGINAL_GLIBC_TUNABLES=")]
                    self.assertEqual(marker, [kept] if kept else [])
                    self.assertEqual(any("glibc.malloc.hugetlb=1" in v for v in initial),
                                     kept is not None)
                    with open(f"/proc/{t.proc.pid}/comm") as f:
                        self.assertEqual(f.read().strip(), "tavrin")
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

    def test_broken_config_is_reported_and_set_aside_by_the_first_write(self):
        home = tempfile.mkdtemp(prefix="tavrin-it-")
        cfg_dir = os.path.join(home, ".tavrin")
        os.makedirs(cfg_dir)
        cfg_path = os.path.join(cfg_dir, "config.json")
        broken = '{"rootPath": "/my/library", "port": "3210", "token": "%s"}\n' % ("b" * 64)
        with open(cfg_path, "w") as f:
            f.write(broken)
        with Tavrin(home=home, write_config=False, wait_http=False, control=True) as t:
            t.wait_for_log(r"ERROR tavrin_desktop::config: Configuration file " +
                           re.escape(cfg_path) + r" could not be read \(port: .*\)")
            problem = t.command("get_config_problem")
            self.assertTrue(problem["ok"], problem)
            self.assertEqual(problem["value"]["file"], cfg_path)
            self.assertIsNone(problem["value"]["setAside"])
            self.assertEqual(list(problem["value"]), ["file", "reason", "setAside"])
            with open(cfg_path) as f:
                self.assertEqual(f.read(), broken)  # running has not touched it

            self.assertTrue(t.command("update_config", {"partial": {"autostart": False}})["ok"])
            aside = glob.glob(os.path.join(cfg_dir, "config.corrupt-*.json"))
            self.assertEqual(len(aside), 1)
            with open(aside[0]) as f:
                self.assertEqual(f.read(), broken)  # the token and library folder are kept
            with open(cfg_path) as f:
                written = json.load(f)
            self.assertEqual((written["autostart"], written["rootPath"]),
                             (False, os.path.join(home, "Tavrin")))
            problem = t.command("get_config_problem")["value"]
            self.assertEqual(problem["setAside"], aside[0])
            t.wait_for_log(r"ERROR tavrin_desktop::config: Configuration file " +
                           re.escape(cfg_path) + r" could not be read .*; set it aside as " +
                           re.escape(aside[0]))
            self.assertEqual(t.stop(), 0)

    def test_config_that_is_no_text_is_set_aside_at_start(self):
        home = tempfile.mkdtemp(prefix="tavrin-it-")
        cfg_dir = os.path.join(home, ".tavrin")
        os.makedirs(cfg_dir)
        cfg_path = os.path.join(cfg_dir, "config.json")
        garbage = b'{"rootPath": "/lib\xff", "port": 4000}'
        with open(cfg_path, "wb") as f:
            f.write(garbage)
        with Tavrin(home=home, write_config=False, wait_http=False, control=True) as t:
            t.wait_for_log(r"ERROR tavrin_desktop::config: Configuration file " +
                           re.escape(cfg_path) + r" could not be read \(not valid UTF-8\); "
                           r"set it aside as ")
            aside = glob.glob(os.path.join(cfg_dir, "config.corrupt-*.json"))
            self.assertEqual(len(aside), 1)
            with open(aside[0], "rb") as f:
                self.assertEqual(f.read(), garbage)
            with open(cfg_path) as f:
                self.assertEqual(json.load(f)["rootPath"], os.path.join(home, "Tavrin"))
            problem = t.command("get_config_problem")["value"]
            self.assertEqual((problem["file"], problem["reason"], problem["setAside"]),
                             (cfg_path, "not valid UTF-8", aside[0]))

    def test_status_reporter_runs_every_second(self):
        with Tavrin(wait_http=False, log="info,tavrin_desktop::shell=debug") as t:
            # The status line is set once a second; with nothing in flight it stays idle and the
            # program keeps running.
            t.wait_until(lambda: t.running(), timeout=2)
            self.assertNotIn("Processing (", t.logs())


if __name__ == "__main__":
    unittest.main()

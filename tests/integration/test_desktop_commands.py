"""Desktop commands through the real program's control channel (headless)."""

import json
import os
import unittest

from harness import Tavrin


class DesktopCommandsTest(unittest.TestCase):
    def test_update_config_writes_file_and_announces_change(self):
        with Tavrin(wait_http=False, control=True) as t:
            reply = t.command("update_config", {"partial": {"ollamaTextModel": "llava",
                                                            "token": "f" * 64, "theme": "x"}})
            self.assertEqual(reply, {"id": reply["id"], "ok": True, "value": None})
            t.wait_until(lambda: t.events("config-changed"), what="config-changed")
            with open(os.path.join(t.home, ".tavrin", "config.json")) as f:
                on_disk = json.load(f)
            self.assertEqual(on_disk["ollamaTextModel"], "llava")
            self.assertEqual(on_disk["token"], t.token)
            self.assertNotIn("theme", on_disk)

            got = t.command("get_config")["value"]
            self.assertEqual(list(got), sorted(got))
            self.assertEqual(got["ollamaTextModel"], "llava")

            bad = t.command("update_config", {"partial": {"port": "3210"}})
            self.assertFalse(bad["ok"])
            self.assertEqual(len(t.events("config-changed")), 1)

            self.assertEqual(t.command("get_status")["value"],
                             {"processing": False, "queueSize": 0})
            self.assertEqual(t.command("rebuild_embeddings"),
                             {"id": 5, "ok": False, "error": "No embedding model configured"})
            self.assertFalse(t.command("no_such_command")["ok"])

    def test_quit_menu_item_ends_with_status_zero(self):
        with Tavrin(wait_http=False, control=True) as t:
            t.send({"menu": "status"})  # disabled: nothing happens
            t.send({"menu": "quit"})
            self.assertEqual(t.proc.wait(timeout=15), 0)


if __name__ == "__main__":
    unittest.main()

"""Desktop commands through the real program's control channel (headless)."""

import json
import os
import shutil
import sys
import tempfile
import unittest

import ingest_fixtures as fx
from harness import Tavrin, free_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fake_ollama import FakeOllama  # noqa: E402

REFUSED = "Connection refused — is Ollama running?"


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
            self.assertEqual([e for e in t.events() if e["event"].startswith("embedding")], [])

    def test_set_root_path_moves_catalog_and_watcher(self):
        with Tavrin(wait_http=False, control=True) as t:
            t.wait_for_log(r"Inbox watcher started")
            new_root = os.path.join(t.home, "moved", "library") + "/"
            self.assertTrue(t.command("set_root_path", {"path": new_root})["ok"])
            self.assertEqual(len(t.events("config-changed")), 1)
            with open(os.path.join(t.home, ".tavrin", "config.json")) as f:
                self.assertEqual(json.load(f)["rootPath"], new_root)  # kept exactly as given
            new_catalog = os.path.join(new_root, "catalog.json")
            with open(new_catalog) as f:
                self.assertEqual(json.load(f)["assets"], [])

            # The old inbox is no longer watched; the new one is, and feeds the new catalog.
            fx.drop(t.inbox, "old.png", lambda p: fx.png(p, 2, 2))
            fx.drop(os.path.join(new_root, "inbox"), "new.png", lambda p: fx.png(p, 2, 2))

            def new_assets():
                with open(new_catalog) as f:
                    return json.load(f)["assets"]
            assets = t.wait_until(new_assets, what="an asset in the new catalog")
            self.assertEqual([a["originalName"] for a in assets], ["new.png"])
            self.assertTrue(os.path.exists(os.path.join(new_root, "assets", assets[0]["fileName"])))
            self.assertTrue(os.path.exists(os.path.join(t.inbox, "old.png")))
            self.assertEqual(t.catalog()["assets"], [])

    def test_set_root_path_that_cannot_be_created(self):
        with Tavrin(wait_http=False, control=True) as t:
            t.wait_for_log(r"Inbox watcher started")
            blocker = os.path.join(t.home, "plain-file")
            with open(blocker, "w") as f:
                f.write("x")
            bad = os.path.join(blocker, "library")
            reply = t.command("set_root_path", {"path": bad})
            self.assertFalse(reply["ok"])
            self.assertIn("not a directory", reply["error"].lower())
            self.assertEqual(t.command("get_config")["value"]["rootPath"], bad)
            with open(os.path.join(t.home, ".tavrin", "config.json")) as f:
                self.assertEqual(json.load(f)["rootPath"], bad)
            self.assertEqual(t.events("config-changed"), [])
            # The previous watcher and catalog carry on.
            fx.drop(t.inbox, "still.png", lambda p: fx.png(p, 2, 2))
            t.wait_for_assets(1)

    def test_quit_menu_item_ends_with_status_zero(self):
        with Tavrin(wait_http=False, control=True) as t:
            t.send({"menu": "status"})  # disabled: nothing happens
            t.send({"menu": "quit"})
            self.assertEqual(t.proc.wait(timeout=15), 0)


class ModelServerCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeOllama().start()

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.fake.reset()

    def test_connection_test(self):
        down = "http://127.0.0.1:%d" % free_port()
        cases = [
            # (address, fake server script, expected reply)
            (self.fake.url + "///", {"models": ["llava", "nomic-embed-text"]},
             {"ok": True, "value": ["llava", "nomic-embed-text"]}),
            (self.fake.url, {"models": []}, {"ok": True, "value": []}),
            (down, {}, {"ok": False, "error": REFUSED}),
            (self.fake.url, {"rules": [{"path": "/api/tags", "status": 404, "body": "Not Found"}]},
             {"ok": False, "error": "Invalid response: "}),
            (self.fake.url, {"rules": [{"path": "/api/tags", "json": {"models": [{"size": 1}]}}]},
             {"ok": False, "error": "Invalid response: "}),
        ]
        with Tavrin(wait_http=False, control=True) as t:
            for url, script, expected in cases:
                with self.subTest(url=url, script=script):
                    self.fake.reset()
                    self.fake.configure(script)
                    self.assertTrue(t.command("update_config",
                                              {"partial": {"ollamaUrl": url}})["ok"])
                    reply = t.command("test_ollama_connection")
                    self.assertEqual(reply["ok"], expected["ok"], reply)
                    if "value" in expected:
                        self.assertEqual(reply["value"], expected["value"])
                    elif expected["error"] == REFUSED:
                        self.assertEqual(reply["error"], REFUSED)
                    else:
                        self.assertTrue(reply["error"].startswith(expected["error"]), reply)
                        self.assertGreater(len(reply["error"]), len(expected["error"]))
                    if url != down:
                        # Trailing slashes are dropped: one slash between host and path.
                        self.assertEqual([r["path"] for r in self.fake.requests()], ["/api/tags"])

    def test_embedding_model_change(self):
        home = fx_home_with_embeddings({"model": "A", "dimension": 2,
                                        "vectors": {"x": [1, 0]}})
        self.addCleanup(shutil.rmtree, home, True)
        path = os.path.join(home, "Tavrin", "embeddings.json")
        with Tavrin(home=home, wait_http=False, control=True,
                    config={"ollamaEmbeddingModel": "A", "ollamaUrl": self.fake.url}) as t:
            # The start-up model check records the model; the store writes it in its own form.
            t.wait_for_log("Search index ready")

            def rewritten():
                with open(path) as f:
                    text = f.read()
                return text if text.startswith('{\n  "model": "A"') else None
            kept = t.wait_until(rewritten, what="the file written by the store")
            # The same name, then none: nothing is cleared or rebuilt.
            for model in ("A", "", ""):
                self.assertTrue(t.command("update_config",
                                          {"partial": {"ollamaEmbeddingModel": model}})["ok"])
            with open(path) as f:
                self.assertEqual(f.read(), kept)
            # A new name: the store is cleared, records it, and a rebuild runs to its end.
            self.assertTrue(t.command("update_config",
                                      {"partial": {"ollamaEmbeddingModel": "B"}})["ok"])
            t.wait_until(lambda: t.events("embedding-rebuild-complete"), what="rebuild end")
            with open(path) as f:
                self.assertEqual(json.load(f), {"model": "B", "dimension": 0, "vectors": {}})
            self.assertEqual(len(t.events("embedding-rebuild-complete")), 1)
            self.assertEqual(len(t.events("config-changed")), 4)
            # A rebuild on request, now that a model is configured.
            self.assertEqual(t.command("rebuild_embeddings")["value"], None)
            t.wait_until(lambda: len(t.events("embedding-rebuild-complete")) == 2,
                         what="second rebuild end")


def fx_home_with_embeddings(stored):
    home = tempfile.mkdtemp(prefix="tavrin-it-")
    os.makedirs(os.path.join(home, "Tavrin"))
    with open(os.path.join(home, "Tavrin", "embeddings.json"), "w") as f:
        json.dump(stored, f)
    return home


if __name__ == "__main__":
    unittest.main()

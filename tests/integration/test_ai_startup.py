"""The embeddings at start-up, against the real binary: the model check, and the reading of the
vectors in the background while everything else is served."""

import json
import os
import shutil
import tempfile
import threading
import unittest
import uuid

from harness import Tavrin
from test_api_search import asset

STORED = {"model": "A", "dimension": 2, "vectors": {"x": [1, 0], "y": [0.5, 0.25]}}


class EmbeddingModelCheckTest(unittest.TestCase):
    def run_with(self, stored_text, model):
        home = tempfile.mkdtemp(prefix="tavrin-it-")
        root = os.path.join(home, "Tavrin")
        os.makedirs(root)
        path = os.path.join(root, "embeddings.json")
        if stored_text is not None:
            with open(path, "w") as f:
                f.write(stored_text)
        with Tavrin(home=home, wait_http=False, config={"ollamaEmbeddingModel": model}) as t:
            t.wait_for_log("Search index ready")
            logs = t.logs()
            t.stop()
        with open(path) as f:
            return f.read(), logs

    def test_another_model_clears_and_records(self):
        text, logs = self.run_with(json.dumps(STORED), "B")
        self.assertIn("Embedding model changed from 'A' to 'B', clearing embeddings", logs)
        self.assertEqual(text, '{\n  "model": "B",\n  "dimension": 0,\n  "vectors": {}\n}\n')

    def test_same_model_keeps_vectors_and_rewrites_the_file(self):
        text, logs = self.run_with(json.dumps(STORED), "A")
        self.assertNotIn("Embedding model changed", logs)
        self.assertEqual(json.loads(text), STORED)
        self.assertTrue(text.startswith('{\n  "model": "A",\n  "dimension": 2,\n'))

    def test_no_model_skips_the_check(self):
        original = json.dumps(STORED)
        text, logs = self.run_with(original, "")
        self.assertEqual(text, original)

    def test_missing_file_is_created_with_the_model(self):
        text, _ = self.run_with(None, "nomic-embed-text")
        self.assertEqual(json.loads(text), {"model": "nomic-embed-text", "dimension": 0, "vectors": {}})


class BackgroundLoad(unittest.TestCase):
    """embeddings.json is a pipe that the test fills only when it chooses: until then the program
    is reading it, which shows what is served meanwhile without any timing."""

    def test_served_while_the_vectors_are_read_and_search_waits_for_them(self):
        home = tempfile.mkdtemp(prefix="tavrin-it-")
        self.addCleanup(shutil.rmtree, home, True)
        root = os.path.join(home, "Tavrin")
        os.makedirs(root)
        a, b = str(uuid.uuid4()), str(uuid.uuid4())
        with open(os.path.join(root, "catalog.json"), "w") as f:
            json.dump({"version": 1, "assets": [asset(a), asset(b)]}, f, indent=2)
        path = os.path.join(root, "embeddings.json")
        os.mkfifo(path)
        stored = {"model": "A", "dimension": 2, "vectors": {a: [1, 0], b: [0.8, 0.6]}}
        with Tavrin(home=home, config={"ollamaEmbeddingModel": "A"}) as t:
            self.assertEqual(t.request("GET", "/api/health").status, 200)
            self.assertEqual(len(t.request("GET", "/api/catalog").json()["assets"]), 2)
            status = t.request("GET", "/api/search/status", timeout=5).json()
            self.assertEqual(status, {"available": True, "indexed": 0, "loading": True,
                                      "model": "A", "total": 2})

            answers = {}
            similar = threading.Thread(target=lambda: answers.setdefault(
                "similar", t.request("GET", f"/api/assets/{a}/similar", timeout=30)))
            similar.start()
            similar.join(0.5)
            self.assertTrue(similar.is_alive(), "similar answered before the vectors were read")

            with open(path, "w") as f:
                json.dump(stored, f)
            similar.join(30)
            r = answers["similar"]
            self.assertEqual(r.status, 200)
            self.assertEqual([x["id"] for x in r.json()["results"]], [b])
            t.wait_for_log("Search index ready: 2 vectors read")
            r = t.request("GET", "/api/search/status")
            self.assertEqual(r.body, b'{"available":true,"indexed":2,"model":"A","total":2}')
            t.stop()
        # The model check wrote the store back as a file in place of the pipe.
        with open(path) as f:
            self.assertEqual(json.load(f), stored)


if __name__ == "__main__":
    unittest.main()

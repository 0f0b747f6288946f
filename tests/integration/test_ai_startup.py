"""The embedding model check at start-up, against the real binary."""

import json
import os
import tempfile
import unittest

from harness import Tavrin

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


if __name__ == "__main__":
    unittest.main()

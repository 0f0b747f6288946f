"""The search routes against the real program: search without a model, with the model server
down, the body checks, the status counts, and the vector removal of asset deletion."""

import json
import os
import sys
import tempfile
import unittest
import uuid

from harness import Tavrin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fake_ollama import FakeOllama, hashed_embedding  # noqa: E402

MODEL = "nomic-embed-text"


def write_library(home, assets, vectors, model=MODEL):
    root = os.path.join(home, "Tavrin")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "catalog.json"), "w") as f:
        json.dump({"version": 1, "assets": assets}, f, indent=2)
    with open(os.path.join(root, "embeddings.json"), "w") as f:
        json.dump({"model": model, "dimension": 3 if vectors else 0, "vectors": vectors}, f)


def asset(aid):
    return {"id": aid, "sourceUrl": "", "sourceDomain": "", "pageTitle": "", "pageUrl": "",
            "type": "image", "mimeType": "image/png", "fileName": aid + ".png",
            "originalName": "a.png", "fileSize": 1, "width": None, "height": None,
            "savedAt": "2024-01-01T00:00:00+00:00", "tags": [], "description": None,
            "colorPalette": None, "category": None, "aiEnriched": False}


class WithoutModel(unittest.TestCase):
    def test_search_unavailable(self):
        with Tavrin() as t:
            r = t.request("POST", "/api/search", body={"query": "mountains"})
            self.assertEqual((r.status, r.body), (200, b'{"available":false}'))
            r = t.request("GET", "/api/search/status")
            self.assertEqual(r.json(), {"available": False, "indexed": 0, "model": "", "total": 0})
            self.assertEqual(list(r.json()), ["available", "indexed", "model", "total"])
            self.assertNotIn("Search embedding failed", t.logs())


class WithModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tavrin-search-")
        cls.ids = [str(uuid.uuid4()) for _ in range(10)]
        cls.orphan = str(uuid.uuid4())
        vectors = {aid: [1.0, 0.5, i / 10] for i, aid in enumerate(cls.ids[:7])}
        vectors[cls.orphan] = [0.0, 1.0, 0.0]  # its asset was removed some other way
        write_library(cls.home, [asset(a) for a in cls.ids], vectors)
        # The model server address points at a port nothing listens on.
        cls.t = Tavrin(home=cls.home, config={"ollamaEmbeddingModel": MODEL,
                                              "ollamaUrl": "http://127.0.0.1:9"})
        cls.t.start()

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)
        import shutil
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_server_down(self):
        r = self.t.request("POST", "/api/search", body={"query": "  mountains  ", "limit": 3})
        self.assertEqual(r.status, 200)
        body = r.json()
        self.assertEqual(list(body), ["available", "error", "results"])
        self.assertEqual(body["available"], True)
        self.assertEqual(body["results"], [])
        self.assertEqual(body["error"], "Connection refused — is Ollama running?")
        self.t.wait_for_log(r"WARN .*Search embedding failed: Connection refused — is Ollama running\?")

    def test_body_refusals(self):
        cases = [
            ({"Content-Type": "application/json"}, b'{}', 422, "query"),
            ({"Content-Type": "application/json"}, b'{"query": 5}', 422, "query"),
            ({"Content-Type": "application/json"}, b'"q"', 422,
             "Failed to deserialize the JSON body into the target type"),
            ({"Content-Type": "application/json"}, b'{"query": ', 400,
             "Failed to parse the request body as JSON"),
            ({"Content-Type": "text/plain"}, b'{"query": "x"}', 415,
             "Expected request with `Content-Type: application/json`"),
        ]
        for headers, body, status, text in cases:
            r = self.t.request("POST", "/api/search", body=body, headers=headers)
            self.assertEqual(r.status, status, body)
            self.assertIn(text, r.body.decode(), body)
        r = self.t.request("POST", "/api/search", body={"query": "", "other": [1]})
        self.assertEqual(r.status, 200)

    def test_status_counts_and_deletion(self):
        r = self.t.request("GET", "/api/search/status")
        self.assertEqual(r.json(), {"available": True, "indexed": 8, "model": MODEL, "total": 10})
        victim = self.ids[9]  # an asset without a vector
        self.assertEqual(self.t.request("DELETE", f"/api/assets/{victim}").status, 200)
        victim = self.ids[0]
        self.assertEqual(self.t.request("DELETE", f"/api/assets/{victim}").status, 200)
        with open(os.path.join(self.t.root, "embeddings.json")) as f:
            stored = json.load(f)
        self.assertNotIn(victim, stored["vectors"])
        self.assertIn(self.ids[1], stored["vectors"])
        r = self.t.request("GET", "/api/search/status")
        self.assertEqual((r.json()["indexed"], r.json()["total"]), (7, 8))


class Ranked(unittest.TestCase):
    """Against a model server whose embeddings are bags of words: the query's own words rank
    first, at most 50 results come back, best first, and an empty store ranks nothing."""

    def test_ranking_and_limit(self):
        fake = FakeOllama().start()
        self.addCleanup(fake.stop)
        dim = 64
        ids = [str(uuid.uuid4()) for _ in range(200)]
        # Every text shares two of the query's three words, so every score passes the threshold;
        # only the first shares all three.
        texts = ["red car photo"] + ["car photo"] * 199
        vectors = {aid: hashed_embedding(text, dim) for aid, text in zip(ids, texts)}
        home = tempfile.mkdtemp(prefix="tavrin-search-")
        write_library(home, [asset(a) for a in ids], vectors)
        with open(os.path.join(home, "Tavrin", "embeddings.json")) as f:
            stored = json.load(f)
        stored["dimension"] = dim
        with open(os.path.join(home, "Tavrin", "embeddings.json"), "w") as f:
            json.dump(stored, f)
        with Tavrin(home=home, config={"ollamaEmbeddingModel": MODEL, "ollamaUrl": fake.url + "/"}) as t:
            body = t.request("POST", "/api/search", body={"query": "red car photo"}).json()
            self.assertEqual(list(body), ["available", "results"])
            results = body["results"]
            self.assertEqual(len(results), 50)
            self.assertEqual(results[0]["id"], ids[0])
            self.assertEqual(list(results[0]), ["id", "score"])
            scores = [r["score"] for r in results]
            self.assertEqual(scores, sorted(scores, reverse=True))
            self.assertGreaterEqual(min(scores), 0.3)
            # The query went to the embedding route as sent, with the configured model.
            sent = [r for r in fake.requests() if r["path"] == "/api/embed"]
            self.assertEqual(json.loads(sent[-1]["body"]), {"model": MODEL, "input": "red car photo"})

            # Deleting every vector's asset leaves an empty store: nothing ranks.
            for aid in ids:
                self.assertEqual(t.request("DELETE", f"/api/assets/{aid}").status, 200)
            body = t.request("POST", "/api/search", body={"query": "red car photo"}).json()
            self.assertEqual(body, {"available": True, "results": []})


if __name__ == "__main__":
    unittest.main()

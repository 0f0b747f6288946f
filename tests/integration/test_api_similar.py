"""GET /api/assets/{id}/similar against the real program: the nearest stored vectors with their
records, the asset itself left out, the limit, the refusals, and no call to the model server."""

import json
import os
import sys
import tempfile
import unittest
import uuid

from harness import Tavrin
from test_api_search import MODEL, asset, write_library

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fake_ollama import FakeOllama  # noqa: E402


class Similar(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeOllama().start()
        cls.home = tempfile.mkdtemp(prefix="tavrin-similar-")
        # a, then b at cosine 0.8, c at 0.6, d opposite; e has no vector; "gone" has a vector and
        # no asset; 250 more assets all close to f, for the limits.
        cls.ids = {k: str(uuid.uuid4()) for k in "abcdef"}
        cls.crowd = [str(uuid.uuid4()) for _ in range(250)]
        cls.gone = str(uuid.uuid4())
        vectors = {cls.ids["a"]: [1.0, 0.0, 0.0], cls.ids["b"]: [0.8, 0.6, 0.0],
                   cls.ids["c"]: [0.6, 0.8, 0.0], cls.ids["d"]: [-1.0, 0.0, 0.0],
                   cls.gone: [0.99, 0.01, 0.0], cls.ids["f"]: [0.0, 0.0, 1.0]}
        for i, aid in enumerate(cls.crowd):
            vectors[aid] = [0.0, i / 1000.0, 1.0]
        assets = [asset(a) for a in list(cls.ids.values()) + cls.crowd]
        assets[0]["tags"] = ["sea", "boat"]
        assets[0]["description"] = "A boat."
        write_library(cls.home, assets, vectors)
        cls.t = Tavrin(home=cls.home, config={"ollamaEmbeddingModel": MODEL,
                                              "ollamaTextModel": "reader",
                                              "ollamaVisionModel": "looker",
                                              "ollamaUrl": cls.fake.url})
        cls.t.start()

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)
        cls.fake.stop()
        import shutil
        shutil.rmtree(cls.home, ignore_errors=True)

    def similar(self, key_or_id, query="", **kw):
        aid = self.ids.get(key_or_id, key_or_id)
        return self.t.request("GET", f"/api/assets/{aid}/similar{query}", **kw)

    def test_nearest_with_their_records(self):
        catalog = {a["id"]: a for a in self.t.request("GET", "/api/catalog").json()["assets"]}
        r = self.similar("b")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers.get("content-type"), "application/json")
        body = r.json()
        self.assertEqual(list(body), ["results"])
        got = [(x["id"], round(x["score"], 4)) for x in body["results"]]
        # The vector without an asset scores 0.806 but cannot be shown; d scores -0.8.
        self.assertEqual(got, [(self.ids["c"], 0.96), (self.ids["a"], 0.8)])
        for x in body["results"]:
            self.assertEqual(list(x), ["asset", "id", "score"])
            self.assertEqual(x["asset"], catalog[x["id"]])  # the record as the catalog has it
        self.assertEqual(body["results"][1]["asset"]["tags"], ["sea", "boat"])
        self.assertEqual(self.fake.requests(), [])

    def test_limit(self):
        cases = [("", 20), ("?limit=1", 1), ("?limit=200", 200), ("?other=5&limit=7", 7),
                 ("?limit=%35", 5)]
        for query, n in cases:
            r = self.similar("f", query)
            self.assertEqual(r.status, 200, query)
            results = r.json()["results"]
            self.assertEqual(len(results), n, query)
            # The crowd, nearest first: its members lean more and more away from f.
            self.assertEqual([x["id"] for x in results], self.crowd[:n], query)
            self.assertNotIn(self.ids["f"], [x["id"] for x in results])

    def test_refusals(self):
        for query in ["?limit=0", "?limit=201", "?limit=abc", "?limit=-1", "?limit=1.5",
                      "?limit=", "?limit", "?limit=2&limit=3", "?limit=99999999999999999999"]:
            r = self.similar("a", query)
            self.assertEqual(r.status, 400, query)
            self.assertEqual(list(r.json()), ["error"], query)
            self.assertIn("limit", r.json()["error"], query)
        r = self.similar(str(uuid.uuid4()))
        self.assertEqual(r.status, 404)
        self.assertEqual(list(r.json()), ["error"])
        r = self.similar(self.gone)  # a vector is not an asset
        self.assertEqual(r.status, 404)
        r = self.similar("e")
        self.assertEqual(r.status, 409)
        self.assertIn("no vector", r.json()["error"])
        r = self.similar("a", auth=False)
        self.assertEqual(r.status, 401)
        self.assertEqual(self.fake.requests(), [])

    def test_nothing_above_the_threshold(self):
        r = self.similar("d")
        self.assertEqual(r.json(), {"results": []})


if __name__ == "__main__":
    unittest.main()

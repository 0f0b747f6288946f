"""Describing again through the API of the real program: one asset now, the library in the
background with progress events, the refusals, and an asset deleted meanwhile staying deleted."""

import json
import os
import sys
import tempfile
import threading
import unittest
import uuid

from harness import Tavrin
from test_api_search import MODEL, asset, write_library

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fake_ollama import FakeOllama  # noqa: E402


class DescribeAgain(unittest.TestCase):
    def setUp(self):
        self.fake = FakeOllama().start()
        self.addCleanup(self.fake.stop)
        self.home = tempfile.mkdtemp(prefix="tavrin-describe-")
        self.ids = {k: str(uuid.uuid4()) for k in ["described", "missed", "also", "clip"]}
        assets = [asset(aid) for aid in self.ids.values()]
        assets[0].update(aiEnriched=True, description="Old words.", tags=["kept"])
        assets[3].update(type="video", mimeType="video/mp4", fileName=self.ids["clip"] + ".mp4")
        write_library(self.home, assets, {})
        os.makedirs(os.path.join(self.home, "Tavrin", "assets"), exist_ok=True)
        for a in assets:
            with open(os.path.join(self.home, "Tavrin", "assets", a["fileName"]), "wb") as f:
                f.write(b"pixels of " + a["id"].encode())
        self.t = Tavrin(home=self.home, config={"ollamaUrl": self.fake.url,
                                                "ollamaVisionModel": "looker",
                                                "ollamaTextModel": "reader",
                                                "ollamaEmbeddingModel": MODEL},
                        control=True)  # events are written to the control channel
        self.t.start()
        self.addCleanup(self.t.__exit__, None, None, None)

    def record(self, aid):
        for a in self.t.request("GET", "/api/catalog").json()["assets"]:
            if a["id"] == aid:
                return a
        return None

    def vectors(self):
        # The store writes in the background; what it holds shows once the file settles.
        with open(os.path.join(self.t.root, "embeddings.json")) as f:
            return json.load(f)["vectors"]

    def test_one_asset_now(self):
        aid = self.ids["described"]
        self.fake.configure({"rules": [{"path": "/api/generate", "image_contains": "pixels of " + aid,
                                        "response": '{"description": "A pier.", '
                                                    '"tags": ["Pier", "kept"], "category": "Photo"}'}]})
        r = self.t.request("POST", f"/api/assets/{aid}/enrich")
        self.assertEqual(r.status, 200, r.body)
        body = r.json()
        self.assertEqual(body, self.record(aid))
        self.assertEqual(list(body), sorted(body))
        self.assertEqual((body["description"], body["tags"], body["category"], body["aiEnriched"]),
                         ("A pier.", ["kept", "pier"], "photo", True))
        self.assertEqual([q["path"] for q in self.fake.requests()], ["/api/generate", "/api/embed"])
        self.t.wait_until(lambda: aid in self.vectors(), what="the vector written")

    def test_refusals(self):
        cases = [("POST", f"/api/assets/{uuid.uuid4()}/enrich", None, 404, "Asset not found"),
                 ("POST", f"/api/assets/{self.ids['clip']}/enrich", None, 409, "not described")]
        for body, status in [(b'{"scope": ', 400), (b'[]', 400), (b'{}', 400),
                             (b'{"scope": "some"}', 400), (b'{"scope": 1}', 400)]:
            cases.append(("POST", "/api/enrich", body, status, "scope" if status == 400 and
                          body != b'{"scope": ' else ""))
        for method, path, body, status, text in cases:
            headers = {"Content-Type": "application/json"} if body is not None else None
            r = self.t.request(method, path, body=body, headers=headers)
            self.assertEqual(r.status, status, (path, body))
            self.assertEqual(list(r.json()), ["error"], (path, body))
            self.assertIn(text, r.json()["error"], (path, body))
        self.assertEqual(self.t.request("POST", "/api/enrich", body={"scope": "all"},
                                        auth=False).status, 401)
        self.assertEqual(self.t.request("POST", f"/api/assets/{self.ids['missed']}/enrich",
                                        auth=False).status, 401)
        self.assertEqual(self.fake.requests(), [])

    def test_the_library_in_the_background(self):
        r = self.t.request("POST", "/api/enrich", body={"scope": "undescribed"})
        self.assertEqual((r.status, r.json()), (202, {"scope": "undescribed", "total": 2}))
        self.t.wait_until(lambda: self.t.events("describe-complete"), timeout=20,
                          what="the run to end")
        progress = [e["payload"] for e in self.t.events("describe-progress")]
        self.assertEqual(progress, [{"current": 1, "done": 1, "failed": 0, "total": 2},
                                    {"current": 2, "done": 2, "failed": 0, "total": 2}])
        self.assertEqual(self.t.events("describe-complete")[0]["payload"],
                         {"done": 2, "failed": 0, "total": 2})
        for key in ["missed", "also"]:
            self.assertTrue(self.record(self.ids[key])["aiEnriched"], key)
        self.assertEqual(self.record(self.ids["described"])["description"], "Old words.")
        self.t.wait_for_log(r"Describing again complete: 2 described, 0 failed")

    def test_an_asset_deleted_meanwhile_stays_deleted(self):
        aid = self.ids["missed"]
        self.fake.configure({"rules": [{"path": "/api/generate", "delay_ms": 800}]})
        answers = []
        worker = threading.Thread(
            target=lambda: answers.append(self.t.request("POST", f"/api/assets/{aid}/enrich")))
        worker.start()
        self.t.wait_until(lambda: self.fake.requests(), what="the description asked for")
        self.assertEqual(self.t.request("DELETE", f"/api/assets/{aid}").status, 200)
        worker.join()
        self.assertEqual(answers[0].status, 404)
        self.assertIsNone(self.record(aid))
        self.assertEqual([q["path"] for q in self.fake.requests()], ["/api/generate"])
        self.assertNotIn(aid, self.vectors())
        self.t.wait_for_log(r"Failed to update asset %s with AI data: Asset not found" % aid)


if __name__ == "__main__":
    unittest.main()

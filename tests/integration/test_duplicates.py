"""Duplicates against the real program: the hashes of a library that has none are computed in the
background at start-up (with progress events), files taken in are hashed as they are analysed,
GET /api/duplicates groups exact and near copies, GET /api/assets/{id}/duplicates lists one
asset's copies, a deletion leaves the index, and an unreadable hashes.json is built again."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import uuid

from harness import Tavrin
from test_api_search import asset


def magick(*args):
    subprocess.run(["convert", *args], check=True, capture_output=True)


def stored(root):
    with open(os.path.join(root, "hashes.json")) as f:
        return json.load(f)["assets"]


def make_library(home):
    """Six assets with files and thumbnails and no hashes.json: p and p_copy have the same bytes, p_jpg
    is p re-encoded as JPEG, p_small is p shrunk; q is another picture; w has no thumbnail."""
    root = os.path.join(home, "Tavrin")
    for d in ("assets", "thumbnails", "inbox"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavrin-dup-src-")
    p = os.path.join(work, "p.png")
    magick("-size", "640x480", "-seed", "3", "plasma:fractal", "-depth", "8", p)
    q = os.path.join(work, "q.png")
    magick("-size", "640x480", "-seed", "4", "plasma:fractal", "-depth", "8", q)
    sources = {"p": (p, "png"), "p_copy": (p, "png"), "p_jpg": (None, "jpg"),
               "p_small": (None, "png"), "q": (q, "png"), "w": (q, "png")}
    ids = {k: str(uuid.uuid4()) for k in sources}
    assets = []
    for key, (src, ext) in sources.items():
        aid = ids[key]
        dest = os.path.join(root, "assets", f"{aid}.{ext}")
        if key == "p_jpg":
            magick(p, "-quality", "50", dest)
        elif key == "p_small":
            magick(p, "-resize", "50%", dest)
        else:
            shutil.copyfile(src, dest)
        if key != "w":
            magick(dest, "-resize", "400x400", "-quality", "80",
                   os.path.join(root, "thumbnails", f"{aid}_thumb.jpg"))
        a = asset(aid)
        a["fileName"] = f"{aid}.{ext}"
        assets.append(a)
    with open(os.path.join(root, "catalog.json"), "w") as f:
        json.dump({"version": 1, "assets": assets}, f, indent=2)
    return root, ids, p, work


class Duplicates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tavrin-dups-")
        cls.root, cls.ids, cls.picture, cls.work = make_library(cls.home)
        cls.t = Tavrin(home=cls.home, control=True)  # events are written to the control channel
        cls.t.start()
        cls.t.wait_until(lambda: cls.t.request("GET", "/api/duplicates").json()["indexed"] == 6,
                         timeout=60, what="the backfill")

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)
        shutil.rmtree(cls.home, ignore_errors=True)
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_1_backfill_groups_exact_and_near_copies(self):
        i = self.ids
        body = self.t.request("GET", "/api/duplicates").json()
        self.assertEqual(list(body), ["groups", "indexed", "total"])
        self.assertEqual((body["indexed"], body["total"]), (6, 6))
        groups = body["groups"]
        # Exact groups first; q and w are the same bytes too, though w has no thumbnail.
        self.assertEqual(groups[:2], [{"ids": [i["p"], i["p_copy"]], "kind": "exact"},
                                      {"ids": [i["q"], i["w"]], "kind": "exact"}])
        self.assertEqual(len(groups), 3)
        self.assertEqual(groups[2]["kind"], "near")
        self.assertEqual(groups[2]["ids"], [i["p"], i["p_copy"], i["p_jpg"], i["p_small"]])
        self.assertLessEqual(groups[2]["distance"], 6)
        self.assertEqual(list(groups[2]), ["distance", "ids", "kind"])
        # The first events may come before the control channel listens; the last one is the end.
        progress = [e["payload"] for e in self.t.events("duplicates-progress")]
        self.assertEqual(progress[-1], {"done": 6, "total": 6})
        self.assertEqual([p["done"] for p in progress], sorted(p["done"] for p in progress))
        self.assertIn("Indexed the hashes of 6 assets", self.t.logs())
        with open(os.path.join(self.root, "assets", i["p"] + ".png"), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        self.t.wait_until(lambda: os.path.exists(os.path.join(self.root, "hashes.json")),
                          what="hashes.json")
        self.t.wait_until(lambda: len(stored(self.root)) == 6, what="all six in hashes.json")
        entries = stored(self.root)
        self.assertEqual(entries[i["p"]]["contentHash"], digest)
        self.assertRegex(entries[i["p"]]["perceptualHash"], "^[0-9a-f]{16}$")
        self.assertIsNone(entries[i["w"]]["perceptualHash"])

    def test_2_one_assets_copies(self):
        i = self.ids
        r = self.t.request("GET", f"/api/assets/{i['p_jpg']}/duplicates")
        self.assertEqual(r.status, 200)
        results = r.json()["results"]
        catalog = {a["id"]: a for a in self.t.request("GET", "/api/catalog").json()["assets"]}
        self.assertEqual(sorted(x["id"] for x in results), sorted([i["p"], i["p_copy"], i["p_small"]]))
        self.assertTrue(all(x["kind"] == "near" for x in results))
        self.assertEqual([x["distance"] for x in results], sorted(x["distance"] for x in results))
        for x in results:
            self.assertEqual(list(x), ["asset", "distance", "id", "kind"])
            self.assertEqual(x["asset"], catalog[x["id"]])
        r = self.t.request("GET", f"/api/assets/{i['p']}/duplicates").json()["results"]
        self.assertEqual(r[0], {"asset": catalog[i["p_copy"]], "distance": 0, "id": i["p_copy"],
                                "kind": "exact"})
        self.assertEqual([x["kind"] for x in r], ["exact", "near", "near"])

    def test_3_errors(self):
        r = self.t.request("GET", f"/api/assets/{uuid.uuid4()}/duplicates")
        self.assertEqual(r.status, 404)
        self.assertIn("error", r.json())
        for path in ("/api/duplicates", f"/api/assets/{self.ids['p']}/duplicates"):
            self.assertEqual(self.t.request("GET", path, auth=False).status, 401)

    def test_4_a_file_taken_in_is_hashed_and_still_taken(self):
        shutil.copyfile(self.picture, os.path.join(self.t.inbox, "again.png"))
        assets = self.t.wait_for_assets(7)
        new = [a["id"] for a in assets if a["originalName"] == "again.png"][0]
        groups = self.t.request("GET", "/api/duplicates").json()["groups"]
        self.assertEqual(groups[0], {"ids": [self.ids["p"], self.ids["p_copy"], new],
                                     "kind": "exact"})

    def test_5_a_deleted_asset_leaves_the_index(self):
        gone = self.ids["p_copy"]
        self.assertEqual(self.t.request("DELETE", f"/api/assets/{gone}").status, 200)
        groups = self.t.request("GET", "/api/duplicates").json()["groups"]
        self.assertNotIn(gone, [x for g in groups for x in g["ids"]])
        self.t.wait_until(lambda: gone not in stored(self.root),
                          what="the entry to leave hashes.json")


class UnreadableIndex(unittest.TestCase):
    def test_rebuilt_from_the_assets(self):
        home = tempfile.mkdtemp(prefix="tavrin-dups-bad-")
        try:
            root, ids, _, work = make_library(home)
            shutil.rmtree(work, ignore_errors=True)
            with open(os.path.join(root, "hashes.json"), "w") as f:
                f.write('{"version": 1, "assets": {')
            with Tavrin(home=home) as t:
                t.wait_until(lambda: t.request("GET", "/api/duplicates").json()["indexed"] == 6,
                             timeout=60, what="the rebuild")
                self.assertEqual(t.request("GET", "/api/health").status, 200)
                # The index reaches its file a moment after memory: until then the file is
                # still the unreadable one.
                def rewritten():
                    try:
                        return len(stored(root)) == 6
                    except json.JSONDecodeError:
                        return False

                t.wait_until(rewritten, what="a readable hashes.json")
                self.assertIn("Ignoring unreadable", t.logs())
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

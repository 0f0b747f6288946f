"""The catalog and single-asset routes against the real program: listing, status, deletion
(also two at once), edits, and serving files and thumbnails with the folder checks."""

import gzip
import json
import os
import random
import string
import threading
import unittest
import uuid
from urllib.parse import quote

from api_client import curl, have
from harness import Tavrin

KEYS = ["id", "sourceUrl", "sourceDomain", "pageTitle", "pageUrl", "type", "mimeType", "fileName",
        "originalName", "fileSize", "width", "height", "savedAt", "tags", "description",
        "colorPalette", "category", "aiEnriched"]


def make_asset(**over):
    aid = over.pop("id", str(uuid.uuid4()))
    a = {"id": aid, "sourceUrl": "", "sourceDomain": "", "pageTitle": "t", "pageUrl": "",
         "type": "image", "mimeType": "image/png", "fileName": aid + ".png",
         "originalName": "o.png", "fileSize": 3, "width": 1, "height": 1,
         "savedAt": "2024-01-01T00:00:00.123+00:00", "tags": ["a"], "description": None,
         "colorPalette": ["#FFFFFF"], "category": None, "aiEnriched": False}
    a.update(over)
    return a


class Assets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = Tavrin()
        cls.t.start()
        cls.outside = os.path.join(cls.t.home, "outside.txt")
        with open(cls.outside, "w") as f:
            f.write("secret")

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)

    def write_catalog(self, assets):
        with open(os.path.join(self.t.root, "catalog.json"), "w") as f:
            json.dump({"version": 1, "assets": assets}, f, indent=2)
            f.write("\n")

    def put(self, folder, name, data):
        path = os.path.join(self.t.root, folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_catalog_and_key_order(self):
        os.remove(os.path.join(self.t.root, "catalog.json"))
        r = self.t.request("GET", "/api/catalog")
        self.assertEqual((r.status, r.body), (200, b'{"assets":[],"version":1}'))
        a, b = make_asset(), make_asset(type="website", width=None, colorPalette=None)
        self.write_catalog([a, b])
        r = self.t.request("GET", "/api/catalog")
        self.assertEqual(r.headers["content-type"], "application/json")
        got = json.loads(r.body)
        self.assertEqual(got, {"version": 1, "assets": [a, b]})
        # Members in ascending key order, compact.
        self.assertEqual(r.body, json.dumps({"assets": [a, b], "version": 1}, sort_keys=True,
                                             separators=(",", ":"), ensure_ascii=False).encode())

    def answer_files(self):
        """The unnamed files the program holds open in its cache folder."""
        cache = os.path.join(self.t.home, ".cache", "tavrin")
        fds = f"/proc/{self.t.proc.pid}/fd"
        out = []
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue
            if target.startswith(cache + "/") and target.endswith(" (deleted)"):
                out.append(target)
        return out

    @unittest.skipUnless(have("curl"), "curl missing")
    def test_catalog_conditional_get_and_gzip(self):
        assets = [make_asset(pageTitle=f"Größe \"{i}\" 東京", description="x" * 40)
                  for i in range(40)]
        self.check_catalog_answers(assets, files=0)

    @unittest.skipUnless(have("curl"), "curl missing")
    def test_a_large_catalog_answer_is_served_from_a_file(self):
        # Over a mebibyte plain and gzipped (random text barely compresses): both forms are kept
        # in unnamed files and sent from there, over HTTP/1.1 and HTTP/2 alike.
        rnd = random.Random(7)
        letters = string.ascii_letters + string.digits + "+/"
        assets = [make_asset(pageTitle=f"Größe \"{i}\" 東京",
                             description="".join(rnd.choice(letters) for _ in range(40000)))
                  for i in range(40)]
        self.check_catalog_answers(assets, files=2)  # the plain and the gzip form

    def check_catalog_answers(self, assets, files):
        self.write_catalog(assets)
        plain = self.t.request("GET", "/api/catalog")
        self.assertEqual(plain.status, 200)
        self.assertEqual(json.loads(plain.body), {"version": 1, "assets": assets})
        etag = plain.headers["etag"]
        url = f"http://127.0.0.1:{self.t.port}/api/catalog"
        auth = ["-H", f"Authorization: Bearer {self.t.token}"]
        for proto in ([], ["--http2-prior-knowledge"]):
            s, h, body = curl([*proto, *auth, "--compressed", url])
            self.assertEqual((s, h.get("content-encoding")), (200, "gzip"), proto)
            self.assertEqual(body, plain.body)  # as curl decoded it
            s, h, raw = curl([*proto, *auth, "-H", "Accept-Encoding: gzip", url])
            self.assertEqual(gzip.decompress(raw), plain.body)
            self.assertLess(len(raw), len(plain.body))
            zipped_tag = h["etag"]
            self.assertNotEqual(zipped_tag, etag)
            s, h, body = curl([*proto, *auth, "-H", "Accept-Encoding: gzip",
                               "-H", f"If-None-Match: {zipped_tag}", url])
            self.assertEqual((s, body, h["etag"]), (304, b"", zipped_tag))
            s, h, body = curl([*proto, *auth, "-H", f"If-None-Match: {etag}", url])
            self.assertEqual((s, body), (304, b""))
            # HEAD (curl -I also prints the head where a body would go).
            s, h, _ = curl([*proto, *auth, "-I", url])
            self.assertEqual((s, h["etag"]), (200, etag))
            self.assertEqual(int(h["content-length"]), len(plain.body))
        self.assertEqual(len(self.answer_files()), files)
        head = self.t.request("HEAD", "/api/catalog")
        self.assertEqual((head.status, head.body, head.headers["etag"]), (200, b"", etag))
        self.assertEqual(int(head.headers["content-length"]), len(plain.body))
        # A change through the API and one from outside each make a new tag.
        r = self.t.request("PATCH", f"/api/assets/{assets[0]['id']}", body={"category": "new"})
        self.assertEqual(r.status, 200)
        r = self.t.request("GET", "/api/catalog", headers={"If-None-Match": etag})
        self.assertEqual(r.status, 200)
        self.assertNotEqual(r.headers["etag"], etag)
        self.assertEqual(json.loads(r.body)["assets"][0]["category"], "new")
        self.write_catalog(assets[:2])
        r2 = self.t.request("GET", "/api/catalog", headers={"If-None-Match": r.headers["etag"]})
        self.assertEqual((r2.status, json.loads(r2.body)["assets"]), (200, assets[:2]))

    def test_status_conditional(self):
        r = self.t.request("GET", "/api/status")
        self.assertEqual(r.body, b'{"processing":false,"queueSize":0}')
        again = self.t.request("GET", "/api/status", headers={"If-None-Match": r.headers["etag"],
                                                            "Accept-Encoding": "gzip"})
        self.assertEqual((again.status, again.body), (304, b""))

    def test_status_idle(self):
        r = self.t.request("GET", "/api/status")
        self.assertEqual(r.body, b'{"processing":false,"queueSize":0}')

    def test_delete(self):
        a, keep = make_asset(), make_asset()
        self.write_catalog([a, keep])
        self.put("assets", a["fileName"], b"png")
        self.put("thumbnails", a["id"] + "_thumb.jpg", b"jpg")
        r = self.t.request("DELETE", f"/api/assets/{a['id']}")
        self.assertEqual((r.status, r.body), (200, b'{"success":true}'))
        self.assertEqual(self.t.catalog()["assets"], [keep])
        self.assertFalse(os.path.exists(os.path.join(self.t.root, "assets", a["fileName"])))
        self.assertFalse(os.path.exists(os.path.join(self.t.root, "thumbnails", a["id"] + "_thumb.jpg")))
        # Unknown now: 404, nothing changes.
        r = self.t.request("DELETE", f"/api/assets/{a['id']}")
        self.assertEqual((r.status, r.body), (404, b""))
        self.assertEqual(self.t.catalog()["assets"], [keep])
        # Known, file and thumbnail already gone: still 200.
        r = self.t.request("DELETE", f"/api/assets/{keep['id']}")
        self.assertEqual(r.status, 200)
        self.assertEqual(self.t.catalog()["assets"], [])

    def test_delete_never_leaves_the_folders(self):
        a = make_asset(fileName="../outside-victim.txt")
        victim = os.path.join(self.t.root, "outside-victim.txt")
        with open(victim, "w") as f:
            f.write("keep me")
        self.write_catalog([a])
        self.assertEqual(self.t.request("DELETE", f"/api/assets/{a['id']}").status, 200)
        self.assertTrue(os.path.exists(victim))

    def test_two_deletes_at_once(self):
        for _ in range(3):
            a = make_asset()
            self.write_catalog([a])
            results = []
            def go():
                results.append(self.t.request("DELETE", f"/api/assets/{a['id']}").status)
            threads = [threading.Thread(target=go) for _ in range(2)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            self.assertEqual(sorted(results), [200, 404])

    def test_patch(self):
        a = make_asset(description="old", category="cat")
        self.write_catalog([a])
        url = f"/api/assets/{a['id']}"
        r = self.t.request("PATCH", url, body={"tags": ["  Red ", "red", "", "BLUE"], "x": 1})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json(), {**a, "tags": ["red", "blue"]})
        self.assertEqual(r.body, json.dumps({**a, "tags": ["red", "blue"]}, sort_keys=True,
                                            separators=(",", ":")).encode())
        r = self.t.request("PATCH", url, body={"description": None, "category": ""})
        self.assertEqual(r.json()["description"], "old")
        self.assertEqual(r.json()["category"], "")
        before = self.t.catalog()
        path = os.path.join(self.t.root, "catalog.json")
        inode = os.stat(path).st_ino
        r = self.t.request("PATCH", url, body={"unknown": 1})
        self.assertEqual(r.json(), before["assets"][0])
        self.assertNotEqual(os.stat(path).st_ino, inode)  # rewritten all the same
        r = self.t.request("PATCH", "/api/assets/nope", body={"tags": []})
        self.assertEqual((r.status, r.body), (404, b""))

    def test_change_failures(self):
        # An unknown id is "not found"; a catalog that cannot be written is the server's failure,
        # never "not found" (the client would believe the asset gone). A directory where the
        # temporary catalog goes makes every write fail, also for root.
        tmp = os.path.join(self.t.root, "catalog.tmp")
        def catalog_bytes():
            with open(os.path.join(self.t.root, "catalog.json"), "rb") as f:
                return f.read()
        for method in ["PATCH", "DELETE"]:
            for case, status in [("unknown id", 404), ("unwritable catalog", 500)]:
                with self.subTest(method=method, case=case):
                    a = make_asset()
                    self.write_catalog([a])
                    aid = a["id"] if case == "unwritable catalog" else "nope"
                    if case == "unwritable catalog":
                        os.mkdir(tmp)
                    try:
                        before = catalog_bytes()
                        body = {"tags": ["x"]} if method == "PATCH" else None
                        r = self.t.request(method, f"/api/assets/{aid}", body=body)
                    finally:
                        if os.path.isdir(tmp):
                            os.rmdir(tmp)
                    self.assertEqual((r.status, r.body), (status, b""))
                    self.assertEqual(catalog_bytes(), before)

    def test_patch_body_refusals(self):
        a = make_asset()
        self.write_catalog([a])
        url = f"/api/assets/{a['id']}"
        cases = [
            ({"Content-Type": "text/plain"}, b'{"tags":[]}', 415,
             "Expected request with `Content-Type: application/json`"),
            ({}, b'{"tags":[]}', 415, "Expected request with `Content-Type: application/json`"),
            ({"Content-Type": "application/json"}, b'{"tags":', 400,
             "Failed to parse the request body as JSON"),
            ({"Content-Type": "application/json"}, b'{"tags":"red"}', 422,
             "Failed to deserialize the JSON body into the target type"),
            ({"Content-Type": "application/json"}, b'[1]', 422,
             "Failed to deserialize the JSON body into the target type"),
            ({"Content-Type": "application/vnd.api+json"}, b'{"category":7}', 422, "category"),
        ]
        for headers, body, status, text in cases:
            r = self.t.request("PATCH", url, body=body, headers=headers)
            self.assertEqual(r.status, status, body)
            self.assertIn(text, r.body.decode(), body)
        self.assertIn("tags", self.t.request("PATCH", url, body=b'{"tags":"red"}',
                                             headers={"Content-Type": "application/json"}).body.decode())
        big = b'{"description":"' + b"x" * 52_428_800 + b'"}'
        r = self.t.request("PATCH", url, body=big, headers={"Content-Type": "application/json"})
        self.assertEqual(r.status, 413)

    def test_file_and_thumbnail(self):
        a = make_asset(mimeType="text/x-not-what-it-is")
        self.write_catalog([a])
        self.put("assets", a["fileName"], b"\x89PNG")
        self.put("thumbnails", a["id"] + "_thumb.jpg", b"\xff\xd8thumb")
        r = self.t.request("GET", f"/api/assets/{a['id']}/file", auth=False)
        self.assertEqual((r.status, r.body), (200, b"\x89PNG"))
        self.assertEqual(r.headers["content-type"], "text/x-not-what-it-is")
        r = self.t.request("GET", f"/api/assets/{a['id']}/thumbnail", auth=False)
        self.assertEqual((r.status, r.body, r.headers["content-type"]), (200, b"\xff\xd8thumb", "image/jpeg"))
        r = self.t.request("HEAD", f"/api/assets/{a['id']}/thumbnail", auth=False)
        self.assertEqual((r.status, r.body, r.headers["content-length"]), (200, b"", "7"))
        # Unknown id, or file gone: 404.
        self.assertEqual(self.t.request("GET", "/api/assets/nope/file").status, 404)
        os.remove(os.path.join(self.t.root, "assets", a["fileName"]))
        self.assertEqual(self.t.request("GET", f"/api/assets/{a['id']}/file").status, 404)

    def test_thumbnail_of_a_removed_asset_is_served(self):
        tid = str(uuid.uuid4())
        self.write_catalog([])
        self.put("thumbnails", tid + "_thumb.jpg", b"orphan")
        self.assertEqual(self.t.request("GET", f"/api/assets/{tid}/thumbnail").body, b"orphan")

    def test_leaving_the_folders(self):
        self.put("assets", "inside.png", b"in")
        climb_existing = make_asset(fileName="../../outside.txt")
        climb_missing = make_asset(fileName="../../no-such-file.txt")
        link = make_asset(fileName="link.png")
        os.symlink(self.outside, os.path.join(self.t.root, "assets", "link.png"))
        inner_link = make_asset(fileName="inner.png")
        os.symlink(os.path.join(self.t.root, "assets", "inside.png"),
                   os.path.join(self.t.root, "assets", "inner.png"))
        self.write_catalog([climb_existing, climb_missing, link, inner_link])
        cases = [(climb_existing, 400), (climb_missing, 404), (link, 400), (inner_link, 200)]
        for asset, status in cases:
            r = self.t.request("GET", f"/api/assets/{asset['id']}/file")
            self.assertEqual(r.status, status, asset["fileName"])
            if status != 200:
                self.assertEqual(r.body, b"")
        # A percent-encoded id that climbs out of the thumbnails folder.
        with open(os.path.join(self.t.root, "x_thumb.jpg"), "w") as f:
            f.write("not a thumbnail")
        r = self.t.request("GET", "/api/assets/..%2Fx/thumbnail")
        self.assertEqual((r.status, r.body), (400, b""))
        r = self.t.request("GET", "/api/assets/..%2Fmissing/thumbnail")
        self.assertEqual((r.status, r.body), (404, b""))
        r = self.t.request("GET", "/api/assets/%FF/thumbnail")
        self.assertEqual(r.status, 400)

    def test_served_files_cannot_run_as_pages(self):
        a = make_asset(mimeType="image/svg+xml", fileName="pic.svg")
        self.write_catalog([a])
        self.put("assets", "pic.svg", b"<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>")
        r = self.t.request("GET", f"/api/assets/{a['id']}/file")
        self.assertEqual(r.status, 200)
        self.assertIn("sandbox", r.headers["content-security-policy"])
        self.assertEqual(r.headers["x-content-type-options"], "nosniff")
        # A stored media type cannot add headers.
        b = make_asset(mimeType="image/png\r\nSet-Cookie: x=1", fileName="pic.svg")
        self.write_catalog([b])
        r = self.t.request("GET", f"/api/assets/{b['id']}/file")
        self.assertNotIn("set-cookie", r.headers)


if __name__ == "__main__":
    unittest.main()

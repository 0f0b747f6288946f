"""POST /api/save against the real program: what lands in the inbox, the sidecar, and every
answer of the endpoint. The watcher takes every saved file in once it has settled (500 ms), so
tests read what was written at once after the answer, and check the inbox only for names that
appeared, never for files that left it meanwhile."""

import http.client
import json
import os
import re
import socket
import unittest

from api_client import multipart, raw_exchange
from harness import Tavrin

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class Save(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = Tavrin()
        cls.t.start()

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)

    def save(self, parts, ctype=None, auth=True, boundary=None):
        body, default_ctype = multipart(parts, boundary)
        headers = {"Content-Type": ctype or default_ctype}
        return self.t.request("POST", "/api/save", body=body, headers=headers, auth=auth)

    def inbox(self):
        return set(os.listdir(self.t.inbox))

    def read(self, name):
        with open(os.path.join(self.t.inbox, name), "rb") as f:
            return f.read()

    def test_photo_without_metadata(self):
        r = self.save([("file", "photo.JPG", b"\xff\xd8jpegbytes", [])])
        self.assertEqual(r.status, 200)
        body = r.json()
        self.assertEqual(sorted(body), ["id", "success"])
        self.assertTrue(body["success"])
        self.assertRegex(body["id"], UUID)
        self.assertEqual(r.body, b'{"id":"%s","success":true}' % body["id"].encode())
        # Read at once: the watcher lets a new file settle before it takes it.
        self.assertEqual(self.read(body["id"] + ".jpg"), b"\xff\xd8jpegbytes")
        self.assertFalse(os.path.exists(os.path.join(self.t.inbox, body["id"] + ".jpg.meta.json")))

    def test_every_type_the_inbox_takes(self):
        for name in ("IMG_0001.HEIC", "a.heif", "scan.tif", "scan.TIFF", "old.bmp", "clip.MKV",
                     "clip.avi", "clip.mov", "still.avif"):
            r = self.save([("file", name, b"bytes", [])])
            self.assertEqual(r.status, 200, name)
            item = r.json()["id"] + "." + name.rsplit(".", 1)[1].lower()
            self.assertEqual(self.read(item), b"bytes", name)

    def test_the_clients_file_name_never_places_the_file(self):
        before = self.inbox()
        outside = os.path.join(self.t.root, "outside.avif")
        for name in ("../outside.avif", "..\\..\\outside.avif", "/tmp/../outside.avif"):
            r = self.save([("file", name, b"x", [])])
            self.assertEqual(r.status, 200, name)
            self.assertEqual(self.inbox() - before, {r.json()["id"] + ".avif"}, name)
            before = self.inbox()
        self.assertFalse(os.path.exists(outside))

    def test_sidecar_sorted_and_filtered(self):
        meta = {"pageUrl": "https://example.com/p", "title": "dropped", "fileSize": 12,
                "sourceUrl": "https://cdn.example.com/a.avif", "pageTitle": "Ünïcode “page”",
                "type": "website", "metaDescription": None, "mimeType": ["odd", "kept"]}
        r = self.save([("file", "a.avif", b"AVIF", []),
                       ("metadata", None, json.dumps(meta).encode(), [])])
        item = r.json()["id"] + ".avif"
        self.assertEqual(self.read(item), b"AVIF")
        sidecar = self.read(item + ".meta.json").decode()
        expected = {k: v for k, v in meta.items() if k != "title"}
        self.assertEqual(json.loads(sidecar), expected)
        self.assertEqual(sidecar, json.dumps(expected, indent=2, sort_keys=True,
                                             ensure_ascii=False) + "\n")

    def test_unknown_members_only_writes_no_sidecar(self):
        r = self.save([("file", "b.mov", b"MOV", []), ("metadata", None, b'{"title":"x"}', [])])
        item = r.json()["id"] + ".mov"
        self.assertEqual(self.read(item), b"MOV")
        self.assertNotIn(item + ".meta.json", self.inbox())

    def test_metadata_charset_and_bom(self):
        cases = [
            ('{"pageTitle":"caf\xe9"}'.encode("latin-1"), ["Content-Type: text/plain; charset=ISO-8859-1"], "café"),
            ('{"pageTitle":"café"}'.encode("utf-16-le"), ["Content-Type: text/plain; charset=utf-16le"], "café"),
            (b"\xef\xbb\xbf" + '{"pageTitle":"café"}'.encode(), ["Content-Type: text/plain; charset=utf-16be"], "café"),
            (b'{"pageTitle":"bad \xff byte"}', [], "bad \ufffd byte"),
        ]
        for data, extra, title in cases:
            r = self.save([("file", "c.avif", b"x", []), ("metadata", None, data, extra)])
            sidecar = json.loads(self.read(r.json()["id"] + ".avif.meta.json"))
            self.assertEqual(sidecar, {"pageTitle": title})

    def test_later_parts_win(self):
        r = self.save([("file", "first.mov", b"one", []), ("metadata", None, b'{"pageUrl":"a","type":"x"}', []),
                       ("metadata", None, b'{"pageUrl":"b"}', []), ("file", None, b"two", [])])
        item = r.json()["id"] + ".mov"  # the second part has no name: the first one's decides
        self.assertEqual(self.read(item), b"two")
        self.assertEqual(json.loads(self.read(item + ".meta.json")), {"pageUrl": "b", "type": "x"})

    def test_refusals_write_nothing(self):
        cases = [
            # parts, status, body
            ([("file", "ok.avif", b"x", []), ("metadata", None, b"[1,2]", [])], 400, b""),
            ([("file", "ok.avif", b"x", []), ("metadata", None, b'"text"', [])], 400, b""),
            ([("file", "ok.avif", b"x", []), ("metadata", None, b"{not json", [])], 400, b""),
            ([("file", "archive.tar.gz", b"x", [])], 200, b'{"error":"File type .gz is not allowed"}'),
            ([("file", "README", b"x", [])], 200, b'{"error":"File type .readme is not allowed"}'),
            ([("file", None, b"x", [])], 200, b'{"error":"File type .bin is not allowed"}'),
            ([("file", "name.", b"x", [])], 200, b'{"error":"File type . is not allowed"}'),
            ([("file", "ПРИВЕТ.ÉXE", b"x", [])], 200,
             '{"error":"File type .éxe is not allowed"}'.encode()),
            ([("other", "a.png", b"x", [])], 200, b'{"error":"No file provided"}'),
            ([], 200, b'{"error":"No file provided"}'),
            ([("file", "empty.png", b"", [])], 200, b'{"error":"No file provided"}'),
        ]
        before = self.inbox()
        for parts, status, body in cases:
            r = self.save(parts)
            self.assertEqual((r.status, r.body), (status, body), parts)
            if status == 200:
                self.assertEqual(r.headers["content-type"], "application/json")
        self.assertEqual(self.inbox() - before, set())

    def test_content_type_refusals(self):
        text = b"Invalid `boundary` for `multipart/form-data` request"
        for ctype in (None, "application/json", "multipart/form-data", "multipart/mixed; boundary=x"):
            headers = {} if ctype is None else {"Content-Type": ctype}
            r = self.t.request("POST", "/api/save", body=b"--x--", headers=headers)
            self.assertEqual((r.status, r.body), (400, text), ctype)
        # An empty body with a valid boundary has no file.
        r = self.t.request("POST", "/api/save", body=b"",
                           headers={"Content-Type": "multipart/form-data; boundary=zz"})
        self.assertEqual(r.json(), {"error": "No file provided"})

    def test_requires_the_token(self):
        before = self.inbox()
        r = self.save([("file", "a.avif", b"x", [])], auth=False)
        self.assertEqual(r.status, 401)
        self.assertEqual(self.inbox() - before, set())

    def save_chunked(self, parts):
        """The save request with a chunked body, which declares no length."""
        body, ctype = multipart(parts)
        conn = http.client.HTTPConnection("127.0.0.1", self.t.port, timeout=60)
        try:
            pieces = (body[i:i + (1 << 20)] for i in range(0, len(body), 1 << 20))
            conn.request("POST", "/api/save", body=pieces, encode_chunked=True,
                         headers={"Host": "localhost", "Content-Type": ctype,
                                  "Authorization": f"Bearer {self.t.token}"})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def test_body_over_the_limit(self):
        limit = 52_428_800
        before = self.inbox()
        # A declared length over the limit is refused before any byte of the body is read: only
        # the head is sent, and the answer comes.
        head = ("POST /api/save HTTP/1.1\r\nHost: localhost\r\n"
                f"Authorization: Bearer {self.t.token}\r\n"
                "Content-Type: multipart/form-data; boundary=b\r\n"
                f"Content-Length: {limit + 1}\r\n\r\n")
        out = raw_exchange(self.t.port, head.encode())
        self.assertTrue(out.startswith(b"HTTP/1.1 413 Payload Too Large\r\n"), out[:200])
        self.assertIn(b"\r\nconnection: close\r\n", out)
        self.assertTrue(out.endswith(b"\r\n\r\nFailed to buffer the request body: length limit "
                                     b"exceeded"), out)
        # Without a declared length, the file part carries the body past the limit: 400,
        # nothing written.
        big = b"\0" * (limit + 1024)
        self.assertEqual(self.save_chunked([("file", "big.avif", big, [])]), (400, b""))
        # The limit crossed inside a part that is not read: the loop ends, the file before it
        # is saved.
        status, body = self.save_chunked([("file", "small.mov", b"small", []),
                                          ("padding", None, big, [])])
        self.assertEqual(status, 200)
        item = json.loads(body)["id"] + ".mov"
        self.assertEqual(self.read(item), b"small")
        self.assertEqual(self.inbox() - before, {item})

    def test_the_file_is_written_out_while_it_arrives(self):
        # Sent in two halves: before the second half goes, the first is already on disk under the
        # hidden upload name rather than held in memory; the file appears whole at the end.
        data = os.urandom(8 << 20)
        body, ctype = multipart([("file", "stream.mov", data, [])])
        head = ("POST /api/save HTTP/1.1\r\nHost: localhost\r\n"
                f"Authorization: Bearer {self.t.token}\r\nContent-Type: {ctype}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        half = len(body) // 2

        def spooled():
            names = [n for n in os.listdir(self.t.inbox) if n.startswith(".tavrin-save-")]
            return [n for n in names
                    if os.path.getsize(os.path.join(self.t.inbox, n)) >= (3 << 20)]
        with socket.create_connection(("127.0.0.1", self.t.port), timeout=30) as s:
            s.sendall(head + body[:half])
            temp = self.t.wait_until(spooled, what="the first half on disk")[0]
            s.sendall(body[half:])
            answer = b""
            while not re.search(rb"\r\n\r\n.*\}", answer, re.S):
                piece = s.recv(65536)
                self.assertTrue(piece, answer)
                answer += piece
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
        item = json.loads(answer.split(b"\r\n\r\n", 1)[1])["id"] + ".mov"
        self.assertEqual(temp, ".tavrin-save-" + item)
        self.assertEqual(self.read(item), data)
        self.assertFalse(os.path.exists(os.path.join(self.t.inbox, temp)))

    def test_missing_inbox_is_a_server_error(self):
        inbox = self.t.inbox
        os.rename(inbox, inbox + ".away")
        try:
            r = self.save([("file", "a.avif", b"x", [])])
            self.assertEqual((r.status, r.body), (500, b""))
        finally:
            os.rename(inbox + ".away", inbox)


if __name__ == "__main__":
    unittest.main()

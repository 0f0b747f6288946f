"""The HTTP API's server, routing and layers against the real program: token guard and its
exemptions, cross-origin answers, 405s, the host check, the dashboard files and fallback,
HTTP/2 with prior knowledge, and a port that is already taken."""

import json
import os
import shutil
import socket
import tempfile
import unittest

import harness
from api_client import curl, have, nghttp, raw_exchange
from harness import Tavrin

VARY = "origin, access-control-request-method, access-control-request-headers"

API_ROUTES = [
    ("GET", "/api/health"), ("GET", "/api/register"), ("POST", "/api/save"),
    ("GET", "/api/catalog"), ("GET", "/api/status"), ("POST", "/api/search"),
    ("GET", "/api/search/status"), ("DELETE", "/api/assets/x"), ("PATCH", "/api/assets/x"),
    ("GET", "/api/assets/x/file"), ("GET", "/api/assets/x/thumbnail"),
]


def linked_binary(folder):
    """The program placed at `folder`/tavrin (a hard link), so that its dashboard lookup starts
    there and not in the build tree."""
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, "tavrin")
    try:
        os.link(harness.binary(), target)
    except OSError:
        shutil.copy2(harness.binary(), target)
    return target


class UsingBinary:
    """Runs Tavrin with another binary path for the duration of a with-block."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        self.saved = os.environ.get("TAVRIN_BIN")
        os.environ["TAVRIN_BIN"] = self.path

    def __exit__(self, *exc):
        if self.saved is None:
            os.environ.pop("TAVRIN_BIN", None)
        else:
            os.environ["TAVRIN_BIN"] = self.saved


class WithoutDashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="tavrin-nodash-")
        with UsingBinary(linked_binary(os.path.join(cls.tree, "bin"))):
            cls.t = Tavrin()
            cls.t.start()

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)
        shutil.rmtree(cls.tree, ignore_errors=True)

    def test_start_up_lines(self):
        logs = self.t.logs()
        self.assertIn("Web dashboard dist not found", logs)
        self.assertIn(f"Server listening on http://localhost:{self.t.port}", logs)
        self.assertNotIn("Serving dashboard from", logs)

    def test_health_and_register(self):
        r = self.t.request("GET", "/api/health", auth=False)
        self.assertEqual((r.status, r.body), (200, b'{"ok":true}'))
        self.assertEqual(r.headers["content-type"], "application/json")
        self.assertEqual(r.headers["vary"], VARY)
        for _ in range(2):
            r = self.t.request("GET", "/api/register", auth=False)
            self.assertEqual(r.json(), {"token": self.t.token})

    def test_bearer_variants(self):
        good = f"Bearer {self.t.token}"
        cases = [
            (None, 401), ("bearer " + self.t.token, 401), ("Bearer  " + self.t.token, 401),
            (good + " ", 401), ("Bearer " + self.t.token.upper(), 401), (good, 200),
        ]
        for header, status in cases:
            headers = {} if header is None else {"Authorization": header}
            r = self.t.request("GET", "/api/catalog", headers=headers, auth=False)
            self.assertEqual(r.status, status, header)
            if status == 401:
                self.assertEqual(r.body, b'{"error":"Unauthorized"}')
                self.assertEqual(r.headers["content-type"], "application/json")
        # Not accepted from the query string either.
        r = self.t.request("GET", f"/api/catalog?token={self.t.token}", auth=False)
        self.assertEqual(r.status, 401)

    def test_exemptions_and_unknown_paths(self):
        cases = [
            # path, with token?, expected status
            ("/api/health/", False, 401), ("/api/health/", True, 404),
            ("/api/unknown", False, 401), ("/api/unknown", True, 404),
            ("/api", False, 404), ("/", False, 404), ("/some/page", False, 404),
            ("/api/not-a-route/file", False, 404), ("/api/x/y/thumbnail", False, 404),
            ("/api/assets/nope/file", False, 404), ("/api/assets/nope/thumbnail", False, 404),
        ]
        for path, auth, status in cases:
            r = self.t.request("GET", path, auth=auth)
            self.assertEqual(r.status, status, (path, auth))
            if status == 404:
                self.assertEqual(r.body, b"", path)

    def test_options_answered_before_the_guard(self):
        for _, path in API_ROUTES + [("GET", "/api/unknown"), ("GET", "/elsewhere")]:
            r = self.t.request("OPTIONS", path, auth=False,
                               headers={"Origin": "http://evil.example",
                                        "Access-Control-Request-Method": "POST"})
            self.assertEqual((r.status, r.body), (200, b""), path)
            for h in ("access-control-allow-origin", "access-control-allow-methods",
                      "access-control-allow-headers"):
                self.assertNotIn(h, r.headers, path)
            self.assertEqual(r.headers["vary"], VARY)

    def test_method_not_allowed(self):
        cases = [("GET", "/api/save", "POST"), ("PUT", "/api/health", "GET,HEAD"),
                 ("GET", "/api/assets/abc", "DELETE,PATCH"), ("POST", "/api/catalog", "GET,HEAD"),
                 ("DELETE", "/api/search", "POST")]
        for method, path, allow in cases:
            r = self.t.request(method, path)
            self.assertEqual(r.status, 405, (method, path))
            self.assertEqual(r.headers["allow"], allow)

    def test_head_answers_every_get_route(self):
        for path in ("/api/health", "/api/register", "/api/catalog", "/api/status",
                     "/api/search/status"):
            get = self.t.request("GET", path)
            head = self.t.request("HEAD", path)
            self.assertEqual(head.status, get.status, path)
            self.assertEqual(head.body, b"")
            self.assertEqual(head.headers["content-length"], str(len(get.body)), path)

    def test_foreign_host_is_refused_everywhere(self):
        for method, path in API_ROUTES + [("GET", "/"), ("OPTIONS", "/api/save"),
                                          ("GET", "/api/unknown")]:
            for host in ("evil.example", f"evil.example:{self.t.port}", "127.0.0.1.nip.io"):
                r = self.t.request(method, path, headers={"Host": host})
                self.assertEqual(r.status, 403, (method, path, host))
                self.assertEqual(r.body, b'{"error":"Forbidden"}')
        for host in (f"127.0.0.1:{self.t.port}", "localhost", f"[::1]:{self.t.port}"):
            r = self.t.request("GET", "/api/health", headers={"Host": host})
            self.assertEqual(r.status, 200, host)

    def answered_as_user(self, uid, payload):
        """What the program sends back to a process of user `uid` that connects and sends
        `payload` (the child drops to that user before it opens its socket)."""
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(r)
                os.setgid(uid)
                os.setuid(uid)
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.settimeout(10)
                s.connect(("127.0.0.1", self.t.port))
                s.sendall(payload)
                try:
                    got = s.recv(4096)  # the first answer bytes, or b"" once the server closes
                except OSError:
                    got = b""
                os.write(w, got or b"-")
            finally:
                os._exit(0)
        os.close(w)
        out = b""
        while True:
            chunk = os.read(r, 4096)
            if not chunk:
                break
            out += chunk
        os.close(r)
        os.waitpid(pid, 0)
        return b"" if out == b"-" else out

    @unittest.skipUnless(os.geteuid() == 0, "becoming another user needs root")
    def test_another_user_gets_nothing(self):
        http1 = b"GET /api/register HTTP/1.1\r\nHost: localhost\r\n\r\n"
        http2 = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
        for payload in (http1, http2):
            self.assertEqual(self.answered_as_user(65534, payload), b"", payload[:20])
        # The same request from the program's own user is answered, on both protocols.
        self.assertTrue(self.answered_as_user(0, http1).startswith(b"HTTP/1.1 200 OK"))
        self.assertTrue(self.answered_as_user(0, http2).startswith(b"\x00\x00"))
        self.t.wait_for_log(r"WARN tavrin_desktop::server: Refused connections from user id "
                            r"65534: the API serves only user id 0")
        self.assertEqual(self.t.count_log(r"Refused connections from user id 65534"), 1)

    def test_listens_on_loopback_only(self):
        # /proc/net/tcp: local address as little-endian hex and port, state 0A = listening.
        want = f":{self.t.port:04X}"
        with open("/proc/net/tcp") as f:
            listening = [line.split()[1] for line in f.readlines()[1:]
                         if line.split()[3] == "0A" and line.split()[1].endswith(want)]
        self.assertEqual(listening, ["0100007F" + want])
        with open("/proc/net/tcp6") as f:
            self.assertFalse([line for line in f.readlines()[1:]
                              if line.split()[3] == "0A" and line.split()[1].endswith(want)])

    def test_keep_alive_and_unread_bodies(self):
        # A refused upload's small body is drained: the next request on the connection works.
        body = b"x" * 2000
        req = (f"POST /api/save HTTP/1.1\r\nHost: localhost\r\nContent-Length: {len(body)}\r\n"
               "\r\n").encode() + body + b"GET /api/health HTTP/1.1\r\nHost: localhost\r\n" \
            b"Connection: close\r\n\r\n"
        out = raw_exchange(self.t.port, req)
        self.assertEqual(out.count(b"HTTP/1.1 "), 2, out)
        self.assertIn(b'{"error":"Unauthorized"}', out)
        self.assertTrue(out.rstrip().endswith(b'{"ok":true}'), out)

    @unittest.skipUnless(have("curl"), "curl missing")
    def test_http2_prior_knowledge_matches_http1(self):
        base = f"http://localhost:{self.t.port}"
        auth = ["-H", f"Authorization: Bearer {self.t.token}"]
        for path, extra in [("/api/health", []), ("/api/register", []),
                            ("/api/catalog", auth), ("/api/catalog", []),
                            ("/api/status", auth), ("/api/unknown", auth), ("/nothing", [])]:
            s1, h1, b1 = curl([*extra, base + path])
            s2, h2, b2 = curl(["--http2-prior-knowledge", *extra, base + path])
            self.assertEqual((s1, b1), (s2, b2), path)
            self.assertEqual(h1.get("content-type"), h2.get("content-type"), path)
            self.assertEqual(h2.get("vary"), VARY)
        s, h, _ = curl(["--http2-prior-knowledge", "-X", "OPTIONS", base + "/api/save"])
        self.assertEqual(s, 200)
        self.assertNotIn("access-control-allow-origin", h)
        s, h, _ = curl(["--http2-prior-knowledge", *auth, base + "/api/save"])
        self.assertEqual((s, h.get("allow")), (405, "POST"))
        s, _, b = curl(["--http2-prior-knowledge", "-H", "Host: evil.example", base + "/api/health"])
        self.assertEqual((s, b), (403, b'{"error":"Forbidden"}'))

    @unittest.skipUnless(have("nghttp"), "nghttp missing")
    def test_nghttp_client(self):
        base = f"http://localhost:{self.t.port}"
        status, out = nghttp(base + "/api/health")
        self.assertEqual(status, 200)
        self.assertIn('{"ok":true}', out)
        status, out = nghttp(base + "/api/catalog")
        self.assertEqual(status, 401)
        status, out = nghttp(base + "/api/catalog", headers=[f"Authorization: Bearer {self.t.token}"])
        self.assertEqual(status, 200)
        self.assertIn('"assets":[]', out)
        # Several streams at once on one connection.
        status, out = nghttp(base + "/api/health", extra_urls=[base + "/api/register"])
        self.assertIn('{"ok":true}', out)
        self.assertIn(f'{{"token":"{self.t.token}"}}', out)

    def test_port_taken(self):
        with Tavrin(config={"port": self.t.port}) as other:
            other.wait_for_log(r"Server error: Address already in use \(os error 98\)")
            # The vectors are read once the server serves, or failed to, as here.
            other.wait_for_log(r"Search index ready: 0 vectors read")
            self.assertTrue(other.running())
        # The first program still serves.
        self.assertEqual(self.t.request("GET", "/api/health").status, 200)


class TokenNeverLogged(unittest.TestCase):
    def test_not_even_at_trace_level(self):
        with Tavrin(log="trace") as t:
            self.assertEqual(t.request("GET", "/api/register", auth=False).json()["token"],
                             t.token)
            for path in ("/api/catalog", "/api/status", "/api/search/status", "/api/nothing"):
                t.request("GET", path)
            t.request("GET", "/api/catalog", headers={"Authorization": f"Bearer {t.token}x"})
            t.request("GET", f"/api/catalog?token={t.token}", auth=False)
            t.request("POST", "/api/search", body={"query": t.token})
            t.request("PATCH", "/api/assets/x", body={"tags": [t.token]})
            self.assertEqual(t.stop(), 0)
            logs = t.logs()
            self.assertNotIn(t.token, logs)


class WithDashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="tavrin-dash-")
        dist = os.path.join(cls.tree, "packages", "web", "dist")
        os.makedirs(os.path.join(dist, "assets"))
        with open(os.path.join(dist, "index.html"), "w") as f:
            f.write("<!doctype html><title>dash</title>")
        with open(os.path.join(dist, "assets", "app.js"), "w") as f:
            f.write("console.log(1)")
        with open(os.path.join(dist, "assets", "style.css"), "w") as f:
            f.write("body{}")
        with open(os.path.join(cls.tree, "secret.txt"), "w") as f:
            f.write("outside the dashboard")
        cls.dist = dist
        # Executable three levels below the tree that holds packages/web/dist.
        with UsingBinary(linked_binary(os.path.join(cls.tree, "a", "b", "c"))):
            cls.t = Tavrin()
            cls.t.start()

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)
        shutil.rmtree(cls.tree, ignore_errors=True)

    def test_found_and_served(self):
        logs = self.t.logs()
        self.assertIn(f"Found dev web dist at {self.dist}", logs)
        self.assertIn(f"Serving dashboard from {self.dist}", logs)

    def test_files_and_fallback(self):
        index = b"<!doctype html><title>dash</title>"
        cases = [
            ("/", 200, "text/html; charset=utf-8", index),
            ("/index.html", 200, "text/html; charset=utf-8", index),
            ("/assets/app.js", 200, "text/javascript; charset=utf-8", b"console.log(1)"),
            ("/assets/style.css", 200, "text/css; charset=utf-8", b"body{}"),
            ("/library/some/route", 200, "text/html; charset=utf-8", index),
            ("/api", 200, "text/html; charset=utf-8", index),
            ("/assets/../../../secret.txt", 200, "text/html; charset=utf-8", index),
            ("/assets/%2e%2e/%2e%2e/%2e%2e/secret.txt", 200, "text/html; charset=utf-8", index),
            ("/api/unknown", 404, "application/json", b'{"error":"Not found"}'),
            ("/api/health/", 404, "application/json", b'{"error":"Not found"}'),
        ]
        for path, status, ctype, body in cases:
            for auth in (False, True):
                r = self.t.request("GET", path, auth=auth)
                self.assertEqual((r.status, r.body), (status, body), (path, auth))
                self.assertEqual(r.headers["content-type"], ctype, path)
                self.assertNotIn("vary", r.headers)  # outside the API's layers

    def test_folder_redirect_and_methods(self):
        r = self.t.request("GET", "/assets", auth=False)
        self.assertEqual((r.status, r.headers.get("location")), (307, "/assets/"))
        r = self.t.request("POST", "/assets/app.js", auth=False)
        self.assertEqual((r.status, r.headers.get("allow")), (405, "GET,HEAD"))
        r = self.t.request("OPTIONS", "/", auth=False)
        self.assertEqual(r.status, 405)
        r = self.t.request("HEAD", "/assets/app.js", auth=False)
        self.assertEqual((r.status, r.body, r.headers["content-length"]), (200, b"", "14"))
        # Routes are still the API's.
        self.assertEqual(self.t.request("GET", "/api/catalog", auth=False).status, 401)
        self.assertEqual(self.t.request("OPTIONS", "/api/catalog", auth=False).status, 200)

    def test_index_read_anew_and_missing(self):
        path = os.path.join(self.dist, "index.html")
        with open(path, "w") as f:
            f.write("v2")
        self.assertEqual(self.t.request("GET", "/deep/link").body, b"v2")
        os.remove(path)
        try:
            r = self.t.request("GET", "/deep/link")
            self.assertEqual((r.status, r.body), (404, b""))
        finally:
            with open(path, "w") as f:
                f.write("<!doctype html><title>dash</title>")


class BundleLayout(unittest.TestCase):
    def test_bundle_resources_are_found(self):
        tree = tempfile.mkdtemp(prefix="tavrin-bundle-")
        try:
            contents = os.path.join(tree, "Tavrin.app", "Contents")
            dist = os.path.join(contents, "Resources", "web-dist")
            os.makedirs(dist)
            with open(os.path.join(dist, "index.html"), "w") as f:
                f.write("bundled")
            with UsingBinary(linked_binary(os.path.join(contents, "MacOS"))):
                with Tavrin() as t:
                    self.assertIn(f"Found bundled web-dist at {dist}", t.logs())
                    self.assertEqual(t.request("GET", "/x").body, b"bundled")
        finally:
            shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

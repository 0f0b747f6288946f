"""The change feed GET /api/events against the real program: the token guard, the events of an
inbox file taken in and described, of edits and deletions in the order they were written, a
resume after reconnecting, a reload for an unknown id, and the same stream over HTTP/2."""

import http.client
import json
import os
import socket
import sys
import threading
import time
import unittest

from api_client import curl, have
from harness import Tavrin
from ingest_fixtures import png

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fake_ollama import FakeOllama  # noqa: E402

ASSET_EVENTS = ("asset-added", "asset-updated", "asset-removed")


class EventStream:
    """An open GET /api/events, read one event at a time (comment lines are skipped)."""

    def __init__(self, port, token, last_id=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        headers = {"Authorization": "Bearer " + token}
        if last_id is not None:
            headers["Last-Event-ID"] = last_id
        self.conn.request("GET", "/api/events", headers=headers)
        self.resp = self.conn.getresponse()
        self.seen = []

    def next_event(self):
        fields = {}
        while True:
            line = self.resp.readline()
            if not line:
                return None
            line = line.decode("utf-8").rstrip("\n")
            if line == "":
                if fields:
                    if "data" in fields:
                        fields["json"] = json.loads(fields["data"])
                    self.seen.append(fields)
                    return fields
                continue
            if line.startswith(":"):
                continue
            name, _, value = line.partition(":")
            fields[name] = value[1:] if value.startswith(" ") else value

    def until(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            e = self.next_event()
            if e is None:
                raise AssertionError("the stream ended; seen: %r" % self.seen)
            if predicate(e):
                return e
        raise AssertionError("no such event among %r" % self.seen)

    def close(self):
        self.conn.close()


def asset_id_of(e):
    j = e.get("json") or {}
    if e["event"] == "asset-removed":
        return j.get("id")
    if e["event"] in ("asset-added", "asset-updated"):
        return j["asset"]["id"]
    return j.get("assetId")


class EventFeed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeOllama().start()
        cls.t = Tavrin(config={"ollamaUrl": cls.fake.url, "ollamaVisionModel": "llava"})
        cls.t.start()
        cls.t.wait_for_log(r"Inbox watcher started")

    @classmethod
    def tearDownClass(cls):
        cls.t.__exit__(None, None, None)
        cls.fake.stop()

    def open(self, last_id=None):
        s = EventStream(self.t.port, self.t.token, last_id)
        self.addCleanup(s.close)
        return s

    def catalog_file(self):
        with open(os.path.join(self.t.root, "catalog.json"), encoding="utf-8") as f:
            return json.load(f)

    def test_guarded_by_the_token_and_served_as_an_event_stream(self):
        base = self.t.base_url
        refused = curl([base + "/api/catalog"])  # what every guarded route answers
        self.assertEqual(refused[0], 401)
        for auth in ([], ["-H", "Authorization: Bearer wrong"]):
            s, _, body = curl([*auth, base + "/api/events"])
            self.assertEqual((s, body), (401, refused[2]))
        stream = self.open()
        self.assertEqual(stream.resp.status, 200)
        self.assertEqual(stream.resp.getheader("content-type"), "text/event-stream")
        self.assertEqual(stream.resp.getheader("cache-control"), "no-cache, no-transform")
        self.assertIsNone(stream.resp.getheader("content-length"))

    def test_inbox_file_edit_and_delete_in_write_order_then_resume(self):
        stream = self.open()
        png(os.path.join(self.t.inbox, "feed-red.png"), 32, 24)
        added = stream.until(lambda e: e["event"] == "asset-added")
        # The write it reports has reached the file.
        aid = added["json"]["asset"]["id"]
        on_disk = self.catalog_file()
        self.assertIn(aid, [a["id"] for a in on_disk["assets"]])
        self.assertEqual(added["json"]["asset"]["originalName"], "feed-red.png")
        done = stream.until(lambda e: e["event"] in ("enrichment-done", "enrichment-failed")
                            and asset_id_of(e) == aid)
        self.assertEqual(done["event"], "enrichment-done")
        mine = [e for e in stream.seen if asset_id_of(e) == aid]
        self.assertEqual([e["event"] for e in mine],
                         ["asset-added", "enrichment-started", "asset-updated", "enrichment-done"])
        described = mine[2]["json"]["asset"]
        self.assertTrue(described["aiEnriched"])
        self.assertEqual(mine[3]["json"]["describing"], 0)
        # Records travel in the form /api/catalog gives them.
        listed = {a["id"]: a for a in self.t.request("GET", "/api/catalog").json()["assets"]}
        self.assertEqual(described, listed[aid])

        r = self.t.request("PATCH", "/api/assets/" + aid, {"tags": ["Feed"]})
        self.assertEqual(r.status, 200)
        edited = stream.until(lambda e: e["event"] == "asset-updated")
        self.assertEqual(edited["json"]["asset"]["tags"], ["feed"])
        last_id = edited["id"]
        stream.close()

        # Changes made while nobody listens come after the last id seen, in order.
        self.t.request("PATCH", "/api/assets/" + aid, {"description": "while away"})
        self.assertEqual(self.t.request("DELETE", "/api/assets/" + aid).status, 200)
        again = self.open(last_id)
        first = again.until(lambda e: e["event"] in ASSET_EVENTS + ("reload",))
        second = again.until(lambda e: e["event"] in ASSET_EVENTS + ("reload",))
        self.assertEqual((first["event"], first["json"]["asset"]["description"]),
                         ("asset-updated", "while away"))
        self.assertEqual((second["event"], second["json"]["id"]), ("asset-removed", aid))
        versions = [e["json"]["catalogVersion"] for e in stream.seen + again.seen
                    if e["event"] in ASSET_EVENTS]
        self.assertEqual(versions, sorted(versions))
        self.assertLess(versions[0], versions[-1])
        ids = [int(e["id"].rsplit("-", 1)[1]) for e in stream.seen + again.seen]
        self.assertEqual(ids, sorted(set(ids)))

    def test_a_client_that_stops_reading_is_dropped_and_the_others_get_everything(self):
        png(os.path.join(self.t.inbox, "feed-stall.png"), 16, 16)

        def described():
            return [a["id"] for a in self.t.catalog()["assets"]
                    if a["originalName"] == "feed-stall.png" and a["aiEnriched"]]
        aid = self.t.wait_until(described, what="the asset, described")[0]
        reader = self.open()
        # The stalled client keeps a small receive window, so the server soon holds the events
        # it cannot send: with 64 KiB per event, 300 of them are well past the 8 MiB queue bound.
        stalled = http.client.HTTPConnection("127.0.0.1", self.t.port, timeout=30)
        stalled.connect()
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        self.addCleanup(stalled.close)
        stalled.request("GET", "/api/events", headers={"Authorization": "Bearer " + self.t.token})
        stalled_resp = stalled.getresponse()
        self.assertEqual(stalled_resp.status, 200)

        edits = 300
        last = "%04d" % (edits - 1)

        def follow():
            reader.until(lambda e: e["event"] == "asset-updated"
                         and e["json"]["asset"]["description"].startswith(last), timeout=120)
        follower = threading.Thread(target=follow)
        follower.start()
        for n in range(edits):
            r = self.t.request("PATCH", "/api/assets/" + aid,
                               {"description": "%04d" % n + "x" * 65536})
            self.assertEqual(r.status, 200)
        follower.join(120)
        updates = [e["json"]["asset"]["description"][:4] for e in reader.seen
                   if e["event"] == "asset-updated"]
        self.assertEqual(updates, ["%04d" % n for n in range(edits)],
                         "the reading client missed events")
        self.t.wait_for_log(r"Closed 1 event stream\(s\) whose client stopped reading")

        # What the stalled client can still read ends: its stream was closed, far short of
        # everything that was published.
        try:
            body = stalled_resp.read()
        except http.client.IncompleteRead as cut:
            body = cut.partial
        self.assertLess(body.count(b"event: asset-updated"), edits)
        self.assertEqual(self.t.request("GET", "/api/health").status, 200)

    def test_unknown_last_event_id_asks_for_a_reload(self):
        stream = self.open("00000000-1")
        e = stream.next_event()
        self.assertEqual(e["event"], "reload")
        self.assertIsInstance(e["json"]["catalogVersion"], int)
        # Resuming from the reload's own id misses nothing after it.
        a = self.t.catalog()["assets"]
        png(os.path.join(self.t.inbox, "after-reload.png"), 8, 8)
        added = stream.until(lambda x: x["event"] == "asset-added")
        self.assertEqual(added["json"]["asset"]["originalName"], "after-reload.png")
        self.assertEqual(len(self.t.catalog()["assets"]), len(a) + 1)

    @unittest.skipUnless(have("curl"), "curl missing")
    def test_http2_stream(self):
        # curl follows the stream for a few seconds while an asset is written.
        png(os.path.join(self.t.inbox, "h2.png"), 8, 8)
        self.t.wait_until(lambda: any(a["originalName"] == "h2.png"
                                      for a in self.t.catalog()["assets"]), what="h2.png taken in")
        aid = next(a["id"] for a in self.t.catalog()["assets"] if a["originalName"] == "h2.png")

        def edit():
            time.sleep(1.5)
            self.t.request("PATCH", "/api/assets/" + aid, {"category": "over-h2"})

        threading.Thread(target=edit, daemon=True).start()
        status, headers, body = curl(["--http2-prior-knowledge", "-N", "-H",
                                      "Authorization: Bearer " + self.t.token,
                                      self.t.base_url + "/api/events"], timeout=4)
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-type"), "text/event-stream")
        text = body.decode("utf-8")
        self.assertIn("event: asset-updated\ndata: ", text)
        self.assertIn('"category":"over-h2"', text)


if __name__ == "__main__":
    unittest.main()

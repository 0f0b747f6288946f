"""The inbox listing against the real program: GET /api/inbox tells what sits in the inbox and
why a file was not taken in, the inbox-status event follows the list, and a deleted asset's file
goes to the desktop's trash with a note of where it came from."""

import json
import os
import time
import unittest
import uuid

import ingest_fixtures as fx
from harness import Tavrin
from test_ingest_arrivals import png_data


class InboxListing(unittest.TestCase):
    def setUp(self):
        self.t = Tavrin(control=True)  # events are written to the control channel
        self.t.start()

    def tearDown(self):
        self.t.__exit__(None, None, None)

    def listing(self):
        r = self.t.request("GET", "/api/inbox")
        self.assertEqual(r.status, 200)
        return r

    def test_lists_what_was_not_taken_in_with_the_reason_and_follows_changes(self):
        inbox = self.t.inbox
        fx.write(os.path.join(inbox, "notes.xyz"), b"abc")
        fx.write(os.path.join(inbox, "empty.png"), b"")
        fx.write(os.path.join(inbox, ".upload-1.png"), b"x")  # an upload in progress
        fx.write(os.path.join(inbox, "orphan.png.meta.json"), b"{}")
        fx.drop(inbox, "good.png", lambda p: fx.write(p, png_data(4, 4)))
        self.t.wait_until(lambda: len(self.t.catalog()["assets"]) == 1, what="good.png")
        want = {"files": [
            {"name": "empty.png", "reason": "The file is empty", "size": 0, "state": "refused"},
            {"name": "notes.xyz", "reason": "Not a type Tavrin takes in (.xyz)", "size": 3,
             "state": "refused"},
        ]}
        self.t.wait_until(lambda: self.listing().json() == want, what="the listing")
        body = self.listing().body
        self.assertEqual(body, json.dumps(want, sort_keys=True, separators=(",", ":")).encode())
        # Token-guarded like every data route.
        self.assertEqual(self.t.request("GET", "/api/inbox", auth=False).status, 401)
        # The change feed tells how many were refused, and again when that changes.
        self.t.wait_until(lambda: any(e["payload"].get("refused") == 2
                                      for e in self.t.events("inbox-status")),
                          what="inbox-status with refused 2")
        os.remove(os.path.join(inbox, "notes.xyz"))
        self.t.wait_until(lambda: self.t.events("inbox-status")[-1]["payload"]
                          == {"refused": 1, "waiting": 0}, what="inbox-status with refused 1")
        self.assertEqual([f["name"] for f in self.listing().json()["files"]], ["empty.png"])

    def test_a_deleted_assets_file_goes_to_the_trash(self):
        fx.drop(self.t.inbox, "keep me.png", lambda p: fx.write(p, png_data(5, 3)))
        self.t.wait_until(lambda: len(self.t.catalog()["assets"]) == 1, what="the asset")
        (a,) = self.t.catalog()["assets"]
        stored = os.path.join(self.t.root, "assets", a["fileName"])
        with open(stored, "rb") as f:
            data = f.read()
        r = self.t.request("DELETE", f"/api/assets/{a['id']}")
        self.assertEqual((r.status, r.body), (200, b'{"success":true}'))
        self.assertFalse(os.path.exists(stored))
        self.assertFalse(os.path.exists(os.path.join(self.t.root, "thumbnails",
                                                     a["id"] + "_thumb.jpg")))
        trash = os.path.join(self.t.home, ".local", "share", "Trash")
        with open(os.path.join(trash, "files", a["fileName"]), "rb") as f:
            self.assertEqual(f.read(), data)
        with open(os.path.join(trash, "info", a["fileName"] + ".trashinfo")) as f:
            info = f.read().splitlines()
        self.assertEqual(info[0], "[Trash Info]")
        self.assertIn("Path=" + os.path.realpath(stored), info)
        self.assertTrue(any(line.startswith("DeletionDate=") for line in info))

    def test_without_a_trash_the_file_is_still_deleted_and_that_is_said(self):
        # The trash cannot be made: where it would go is a file.
        os.makedirs(os.path.join(self.t.home, ".local"), exist_ok=True)
        fx.write(os.path.join(self.t.home, ".local", "share"), b"not a folder")
        fx.drop(self.t.inbox, "gone.png", lambda p: fx.write(p, png_data(2, 2)))
        self.t.wait_until(lambda: len(self.t.catalog()["assets"]) == 1, what="the asset")
        (a,) = self.t.catalog()["assets"]
        stored = os.path.join(self.t.root, "assets", a["fileName"])
        start = len(self.t.log_lines())
        self.assertEqual(self.t.request("DELETE", f"/api/assets/{a['id']}").status, 200)
        self.assertFalse(os.path.exists(stored))
        self.assertEqual(self.t.catalog()["assets"], [])
        self.t.wait_for_log(r"Could not move the file of asset .* to the trash .*deleted it "
                            r"for good", start=start)


if __name__ == "__main__":
    unittest.main()

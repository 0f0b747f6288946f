"""The real program killed with SIGKILL under mixed load, then started again, round after round.

Each round starts the program on the same library, waits until it has taken in whatever its
inbox holds, and checks the library; then it puts the program under load — saves through the
API, files dropped into the inbox (some written slowly, some with a hand-written sidecar, some
under a name used before), edits and deletions of assets, enrichment and embedding against a
fake model server, and now and then a rebuild of the embeddings — and kills it at a random
moment. Every few rounds the kill comes instead at an exact step of taking a file in or
deleting an asset, injected with strace where the program touches a known file.

After every restart:
  - catalog.json and embeddings.json parse (strictly: no repeated keys);
  - every file in assets/ has exactly one record and every record its file, each whole; every
    thumbnail belongs to a record;
  - the inbox holds no half-saved upload and no sidecar without its file;
  - every file the program acknowledged (a save answered with success, a drop) is in exactly one
    place, as one asset, unless an acknowledged deletion removed it; one whose save was cut off
    is there at most once;
  - every acknowledged edit is present (or a later edit that was cut off); every acknowledged
    deletion is complete.

TAVRIN_CRASH_ROUNDS sets the number of kills (default 20); TAVRIN_CRASH_SEED repeats a run.
"""

import http.client
import json
import os
import random
import re
import shutil
import sys
import tempfile
import threading
import time
import unittest

import ingest_fixtures as fx
from api_client import multipart
from harness import Tavrin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fake_ollama import FakeOllama  # noqa: E402

ROUNDS = int(os.environ.get("TAVRIN_CRASH_ROUNDS", "20"))
SEED = int(os.environ.get("TAVRIN_CRASH_SEED", str(random.randrange(1 << 30))))
# Every STEP_EVERY-th round kills at an exact step instead of a random moment.
STEP_EVERY = 4
PROCESSABLE = (".png", ".svg", ".jpg", ".jpeg", ".gif", ".webp", ".pdf", ".mp4", ".webm")
SAVE_TEMP_PREFIX = ".tavrin-save-"


def kill_tree(pid):
    """SIGKILL for a process this test started and every process below it."""
    children = []
    for task in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children += [int(c) for c in f.read().split()]
        except OSError:
            pass
    try:
        os.kill(pid, 9)
    except OSError:
        pass
    for child in children:
        kill_tree(child)


def size_of(path):
    """The size of a file the program may be taking away meanwhile (0 once gone)."""
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def strict_json(path):
    def no_repeats(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError(f"{path}: repeated key")
        return dict(pairs)
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"), object_pairs_hook=no_repeats)


def png_bytes(rng):
    size = rng.randrange(4, 48)
    colour = (rng.randrange(256), rng.randrange(256), rng.randrange(256))
    fd, tmp = tempfile.mkstemp(suffix=".png")
    os.close(fd)
    try:
        fx.png(tmp, size, size, colour=colour)
        with open(tmp, "rb") as f:
            return f.read()
    finally:
        os.unlink(tmp)


class Expect:
    """How many assets may carry each original name, as a range [low, high]."""

    def __init__(self):
        self.range = {}
        self.lock = threading.Lock()

    def _shift(self, name, dlo, dhi):
        with self.lock:
            lo, hi = self.range.get(name, (0, 0))
            self.range[name] = (lo + dlo, hi + dhi)

    def may_add(self, name):         # a file is on its way in
        self._shift(name, 0, 1)

    def added(self, name):           # ... and the program acknowledged it
        self._shift(name, 1, 0)

    def may_remove(self, name):      # a deletion is on its way
        self._shift(name, -1, 0)

    def removed(self, name):         # ... and the program acknowledged it
        self._shift(name, 0, -1)

    def not_removed(self, name):     # ... or refused it
        self._shift(name, 1, 0)

    def resync(self, counts):
        with self.lock:
            self.range = {n: (c, c) for n, c in counts.items()}


class Ledger:
    """What the test has done and what the program acknowledged."""

    def __init__(self):
        self.names = Expect()
        self.lock = threading.Lock()
        # asset id → the edits it may show: the last acknowledged one and any cut off after it.
        self.edits = {}
        self.deleted = set()        # ids whose deletion was acknowledged
        self.maybe_deleted = set()  # ids whose deletion was cut off
        self.counter = 0
        self.checked = {"rounds": 0, "files": 0, "saves": 0, "drops": 0, "edits": 0,
                        "deletions": 0, "step_rounds": 0}
        self.acked = {"saves": 0, "drops": 0, "edits": 0, "deletions": 0}

    def token(self, kind):
        with self.lock:
            self.counter += 1
            return f"{kind}{self.counter:05d}"

    def count(self, key):
        with self.lock:
            self.acked[key] += 1


class Load:
    """The mixed load of one round, on threads that stop when the program dies."""

    def __init__(self, t, ledger, rng):
        self.t = t
        self.ledger = ledger
        self.rng = random.Random(rng.random())
        self.stop = threading.Event()
        self.threads = []
        self.errors = []

    def start(self):
        for fn in (self.saver, self.dropper, self.editor, self.deleter, self.rebuilder):
            th = threading.Thread(target=self.guard, args=(fn, random.Random(self.rng.random())),
                                  daemon=True)
            th.start()
            self.threads.append(th)

    def finish(self):
        self.stop.set()
        for th in self.threads:
            th.join(timeout=30)
        if self.errors:
            raise self.errors[0]

    def guard(self, fn, rng):
        try:
            while not self.stop.is_set():
                fn(rng)
        except Exception as e:  # noqa: BLE001 - a fault in the test itself
            self.errors.append(e)

    def request(self, method, path, body=None, headers=None):
        """(status, body), or None when the exchange was cut off."""
        hdrs = {"Host": f"localhost:{self.t.port}", "Authorization": f"Bearer {self.t.token}"}
        hdrs.update(headers or {})
        conn = http.client.HTTPConnection("127.0.0.1", self.t.port, timeout=20)
        try:
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, resp.read()
        except (OSError, http.client.HTTPException):
            return None
        finally:
            conn.close()

    def catalog(self):
        got = self.request("GET", "/api/catalog")
        if not got or got[0] != 200:
            return None
        return json.loads(got[1])["assets"]

    def saver(self, rng):
        tok = self.ledger.token("save")
        name = tok + ".png"
        meta = {"originalName": name, "pageTitle": tok, "sourceUrl": f"https://example.test/{tok}"}
        body, ctype = multipart([("file", "picture.png", png_bytes(rng), []),
                                 ("metadata", None, json.dumps(meta).encode(), [])])
        self.ledger.names.may_add(name)
        got = self.request("POST", "/api/save", body, {"Content-Type": ctype})
        if got and got[0] == 200 and json.loads(got[1]).get("success") is True:
            self.ledger.names.added(name)
            self.ledger.count("saves")
        elif got:
            raise AssertionError(f"save answered {got}")
        time.sleep(rng.uniform(0.0, 0.1))

    def dropper(self, rng):
        inbox = self.t.inbox
        way = rng.random()
        data = png_bytes(rng)
        if way < 0.15:
            # A name used before: taken in again once the earlier file has left the inbox.
            name = "again.png"
            if os.path.exists(os.path.join(inbox, name)):
                return
        else:
            name = self.ledger.token("drop") + ".png"
        if way > 0.85:
            # Written in place, slowly, in pieces.
            path = os.path.join(inbox, name)
            with open(path, "wb") as f:
                pieces = 3
                step = max(1, len(data) // pieces)
                for i in range(0, len(data), step):
                    f.write(data[i:i + step])
                    f.flush()
                    time.sleep(0.12)
        elif way > 0.65:
            # With a sidecar written by hand before the file.
            tok = self.ledger.token("side")
            fx.write(os.path.join(inbox, tok + ".png.meta.json"),
                     json.dumps({"originalName": tok + ".png", "pageTitle": tok}))
            fx.drop(inbox, tok + ".png", lambda p: fx.write(p, data))
            name = tok + ".png"
        else:
            fx.drop(inbox, name, lambda p: fx.write(p, data))
        self.ledger.names.may_add(name)
        self.ledger.names.added(name)
        self.ledger.count("drops")
        time.sleep(rng.uniform(0.02, 0.15))

    def editor(self, rng):
        assets = self.catalog()
        if assets is None:
            time.sleep(0.05)
            return
        # Only enriched assets: their enrichment will not overwrite the edit later.
        enriched = [a for a in assets if a["aiEnriched"]]
        if not enriched:
            time.sleep(0.1)
            return
        a = rng.choice(enriched)
        tok = self.ledger.token("edit")
        edit = {"tags": [tok, "kept"], "description": "edited " + tok}
        with self.ledger.lock:
            shown = {"tags": a["tags"], "description": a["description"]}
            options = self.ledger.edits.setdefault(a["id"], [shown])
            options.append(edit)
        got = self.request("PATCH", f"/api/assets/{a['id']}", json.dumps(edit).encode(),
                           {"Content-Type": "application/json"})
        if got and got[0] == 200:
            answered = json.loads(got[1])  # the edit as the program normalised it
            with self.ledger.lock:
                self.ledger.edits[a["id"]] = [{"tags": answered["tags"],
                                               "description": answered["description"]}]
            self.ledger.count("edits")
        elif got and got[0] != 404:
            raise AssertionError(f"edit answered {got}")
        time.sleep(rng.uniform(0.0, 0.1))

    def deleter(self, rng):
        time.sleep(rng.uniform(0.05, 0.3))
        assets = self.catalog()
        if not assets or len(assets) < 6:
            return
        a = rng.choice(assets)
        with self.ledger.lock:
            if a["id"] in self.ledger.maybe_deleted or a["id"] in self.ledger.deleted:
                return
            self.ledger.maybe_deleted.add(a["id"])
        self.ledger.names.may_remove(a["originalName"])
        got = self.request("DELETE", f"/api/assets/{a['id']}")
        with self.ledger.lock:
            if got and got[0] == 200:
                self.ledger.maybe_deleted.discard(a["id"])
                self.ledger.deleted.add(a["id"])
        if got and got[0] == 200:
            self.ledger.names.removed(a["originalName"])
            self.ledger.count("deletions")
        elif got and got[0] == 404:
            # Never there (any more): the catalog read was older than the deletion.
            with self.ledger.lock:
                self.ledger.maybe_deleted.discard(a["id"])
            self.ledger.names.not_removed(a["originalName"])
        elif got:
            raise AssertionError(f"delete answered {got}")

    def rebuilder(self, rng):
        time.sleep(rng.uniform(0.3, 1.5))
        if self.stop.is_set() or rng.random() < 0.6:
            return
        try:
            self.t.send({"id": 900000 + rng.randrange(1000), "command": "rebuild_embeddings",
                         "args": {}})
        except OSError:
            pass


class CrashRounds(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(SEED)
        print(f"\ncrash rounds: {ROUNDS}, seed {SEED}", flush=True)
        self.fake = FakeOllama().start()
        self.addCleanup(self.fake.stop)
        # Requests cut off by a kill are expected here: no tracebacks for them.
        self.fake.server.handle_error = lambda request, address: None
        self.fake.configure({"latency_ms": 30})
        self.home = tempfile.mkdtemp(prefix="tavrin-crash-")
        self.addCleanup(lambda: os.environ.get("TAVRIN_KEEP_HOME") or
                        shutil.rmtree(self.home, ignore_errors=True))
        self.config = {"ollamaUrl": self.fake.url, "ollamaVisionModel": "llava",
                       "ollamaEmbeddingModel": "nomic-embed-text"}
        self.ledger = Ledger()

    def program(self, wrapper=None):
        t = Tavrin(home=self.home, config=self.config, control=True, wrapper=wrapper)
        # After the first start the configuration (port, token) stays as it is.
        t.write_config = not os.path.exists(os.path.join(self.home, ".tavrin", "config.json"))
        return t

    # -- the round ---------------------------------------------------------------------------
    def test_kill_rounds(self):
        t = self.program()
        t.start()
        self.root = t.root
        try:
            for n in range(ROUNDS):
                began = time.monotonic()
                self.settle_and_check(t, n)
                if os.environ.get("TAVRIN_CRASH_TIMES"):
                    print(f"round {n}: settled and checked in {time.monotonic() - began:.1f} s",
                          flush=True)
                if n % STEP_EVERY == STEP_EVERY - 1:
                    t.stop(sig=9)
                    t = self.step_round(n)
                else:
                    self.random_round(t)
                    t = self.program()
                    t.start()
            self.settle_and_check(t, ROUNDS)
        finally:
            t.stop(sig=9)
        c = self.ledger.checked
        print(f"crash rounds survived: {c['rounds']} of {ROUNDS + 1} checks "
              f"({c['step_rounds']} killed at an exact step); checked {c['files']} files, "
              f"{c['saves']} acknowledged saves, {c['drops']} drops, {c['edits']} edits, "
              f"{c['deletions']} deletions; seed {SEED}", flush=True)

    def random_round(self, t):
        load = Load(t, self.ledger, self.rng)
        load.start()
        time.sleep(self.rng.uniform(0.2, 1.5))
        t.proc.kill()
        t.proc.wait()
        load.finish()
        t.stop(sig=9)

    # -- exact steps -------------------------------------------------------------------------
    def step_round(self, n):
        """Kills the program at one exact step, chosen in turn, and returns it started again."""
        steps = [self.step_after_move, self.step_at_catalog_replace, self.step_before_move,
                 self.step_before_sidecar_removal, self.step_delete_before_file,
                 self.step_delete_at_catalog]
        step = steps[(n // STEP_EVERY) % len(steps)]
        step()
        self.ledger.checked["step_rounds"] += 1
        t = self.program()
        t.start()
        return t

    def traced(self, path, syscalls, when=1):
        wrapper = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", path,
                   "-e", f"trace={syscalls}", "-e", f"inject={syscalls}:signal=SIGKILL:when={when}"]
        t = self.program(wrapper=wrapper)
        t.start(timeout=120)
        return t

    def wait_killed(self, t, what):
        deadline = time.monotonic() + 60
        while t.running() and time.monotonic() < deadline:
            time.sleep(0.05)
        if t.running():
            kill_tree(t.proc.pid)  # strace and the program it runs
        t.stop(sig=9)
        self.assertLess(time.monotonic(), deadline, f"the program was not killed {what}")

    def drop_one(self, name=None, sidecar=False):
        tok = name or self.ledger.token("step")
        data = png_bytes(self.rng)
        inbox = os.path.join(self.root, "inbox")
        if sidecar:
            fx.write(os.path.join(inbox, tok + ".png.meta.json"),
                     json.dumps({"originalName": tok + ".png", "pageTitle": tok}))
        fx.drop(inbox, tok + ".png", lambda p: fx.write(p, data))
        self.ledger.names.may_add(tok + ".png")
        self.ledger.names.added(tok + ".png")
        self.ledger.count("drops")
        return tok

    def step_after_move(self):
        # The file has been moved into assets/; the catalog write that records it begins.
        t = self.traced(os.path.join(self.root, "catalog.tmp"), "openat")
        self.drop_one(sidecar=True)
        self.wait_killed(t, "at the catalog write")

    def step_at_catalog_replace(self):
        # The new catalog is written in full; the rename that commits it begins.
        t = self.traced(os.path.join(self.root, "catalog.tmp"), "rename,renameat,renameat2")
        self.drop_one(sidecar=True)
        self.wait_killed(t, "at the catalog rename")

    def step_before_move(self):
        tok = self.ledger.token("step")
        t = self.traced(os.path.join(self.root, "inbox", tok + ".png"),
                        "rename,renameat,renameat2")
        self.drop_one(name=tok)
        self.wait_killed(t, "at the move into assets")

    def step_before_sidecar_removal(self):
        tok = self.ledger.token("step")
        t = self.traced(os.path.join(self.root, "inbox", tok + ".png.meta.json"),
                        "unlink,unlinkat")
        self.drop_one(name=tok, sidecar=True)
        self.wait_killed(t, "at the sidecar's removal")

    def pick_asset(self):
        assets = strict_json(os.path.join(self.root, "catalog.json"))["assets"]
        return self.rng.choice(assets) if assets else None

    def delete_traced(self, path, syscalls, asset):
        t = self.traced(path, syscalls)
        self.ledger.names.may_remove(asset["originalName"])
        with self.ledger.lock:
            self.ledger.maybe_deleted.add(asset["id"])
        try:
            t.request("DELETE", f"/api/assets/{asset['id']}", timeout=60)
        except (OSError, http.client.HTTPException):
            pass  # cut off by the kill
        self.wait_killed(t, "during the deletion")

    def step_delete_before_file(self):
        # The record is gone; the asset's file is about to go to the trash (a rename), or to be
        # removed where there is no trash.
        a = self.pick_asset()
        if a is None:
            return self.step_after_move()
        self.delete_traced(os.path.join(self.root, "assets", a["fileName"]),
                           "rename,renameat,renameat2,unlink,unlinkat", a)

    def step_delete_at_catalog(self):
        # The deletion's catalog write is about to be committed.
        a = self.pick_asset()
        if a is None:
            return self.step_after_move()
        self.delete_traced(os.path.join(self.root, "catalog.tmp"), "rename,renameat,renameat2", a)

    # -- checks ------------------------------------------------------------------------------
    def settle(self, t):
        """Waits until the inbox holds nothing the program would take in and nothing is being
        processed, twice in a row."""
        inbox = t.inbox
        quiet = 0
        deadline = time.monotonic() + 90
        while quiet < 3:
            self.assertLess(time.monotonic(), deadline,
                            "the program did not take in its inbox; log:\n" +
                            "\n".join(t.log_lines()[-40:]))
            waiting = [n for n in os.listdir(inbox)
                       if n.lower().endswith(PROCESSABLE) and not n.startswith(".")
                       and size_of(os.path.join(inbox, n)) > 0]
            status = t.request("GET", "/api/status")
            busy = status.status != 200 or status.json()["processing"]
            quiet = 0 if waiting or busy else quiet + 1
            time.sleep(0.15)

    def settle_and_check(self, t, n):
        self.settle(t)
        root = t.root
        catalog = strict_json(os.path.join(root, "catalog.json"))
        emb_path = os.path.join(root, "embeddings.json")
        vectors = strict_json(emb_path)["vectors"] if os.path.exists(emb_path) else {}
        assets = catalog["assets"]
        ids = [a["id"] for a in assets]
        where = f"round {n} (seed {SEED})"
        self.assertEqual(len(ids), len(set(ids)), f"{where}: an id recorded twice")

        files = sorted(os.listdir(os.path.join(root, "assets")))
        recorded = sorted(a["fileName"] for a in assets)
        self.assertEqual(files, recorded, f"{where}: assets/ and the records differ")
        for name in files:
            # Taken in whole: a picture cut short would end before its last chunk.
            with open(os.path.join(root, "assets", name), "rb") as f:
                f.seek(max(0, os.path.getsize(f.name) - 12))
                self.assertEqual(f.read()[4:8], b"IEND", f"{where}: {name} is not whole")
        thumbs = os.listdir(os.path.join(root, "thumbnails"))
        orphans = [x for x in thumbs if x.removesuffix("_thumb.jpg") not in set(ids)]
        self.assertEqual(orphans, [], f"{where}: thumbnails without a record")
        # (Vectors are only checked to parse: a rebuild running while an asset is deleted may
        # store the deleted asset's vector again, which is no matter of crashes.)
        self.assertIsInstance(vectors, dict)

        inbox = os.listdir(t.inbox)
        self.assertEqual([x for x in inbox if x.startswith(SAVE_TEMP_PREFIX)], [],
                         f"{where}: half-saved uploads left in the inbox")
        lone = [x for x in inbox if x.endswith(".meta.json")
                and x.removesuffix(".meta.json") not in inbox]
        self.assertEqual(lone, [], f"{where}: sidecars without their file")

        counts = {}
        for a in assets:
            counts[a["originalName"]] = counts.get(a["originalName"], 0) + 1
        with self.ledger.names.lock:
            expected = dict(self.ledger.names.range)
        for name in set(expected) | set(counts):
            lo, hi = expected.get(name, (0, 0))
            got = counts.get(name, 0)
            self.assertTrue(lo <= got <= hi,
                            f"{where}: {got} assets named {name}, expected {lo}..{hi}")
        present = set(ids)
        with self.ledger.lock:
            gone = self.ledger.deleted & present
            self.assertEqual(gone, set(), f"{where}: acknowledged deletions undone")
            by_id = {a["id"]: a for a in assets}
            for aid, options in self.ledger.edits.items():
                if aid not in by_id:
                    continue
                a = by_id[aid]
                shown = {"tags": a["tags"], "description": a["description"]}
                self.assertIn(shown, options, f"{where}: asset {aid} shows {shown}, expected one of {options}")
            checked = self.ledger.checked
            checked["rounds"] += 1
            checked["files"] += len(files) + len(inbox)
            checked["saves"] += self.ledger.acked["saves"]
            checked["drops"] += self.ledger.acked["drops"]
            checked["edits"] += self.ledger.acked["edits"]
            checked["deletions"] += len(self.ledger.deleted)
            self.ledger.acked = {k: 0 for k in self.ledger.acked}
            # Settled: what is there now is what the next round builds on.
            self.ledger.edits = {aid: [{"tags": by_id[aid]["tags"],
                                        "description": by_id[aid]["description"]}]
                                 for aid in self.ledger.edits if aid in by_id}
            self.ledger.deleted.clear()
            self.ledger.maybe_deleted.clear()
        self.ledger.names.resync(counts)


if __name__ == "__main__":
    unittest.main()

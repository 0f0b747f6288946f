"""Stopping the real program with SIGTERM or SIGINT: it ends with status 0 after the
"Received signal" line and writes the embedding changes it still held, even when a library loaded
into it started a thread of its own before main() ran (such a thread must not take the signal)."""

import json
import os
import re
import signal
import sys
import tempfile
import unittest

import ingest_fixtures as fx
from harness import Tavrin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fake_ollama import FakeOllama  # noqa: E402

MODEL = "nomic-embed-text"
ROUNDS = 20
FILES_PER_ROUND = 5
EARLY_THREAD_NAME = "early-thread"


def early_thread_library():
    build = os.environ.get("TAVRIN_BUILD_DIR") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "asan")
    return os.path.join(build, "tests", "libtavrin_early_thread.so")


def preload_env():
    """Loads the early-thread library first; ASan accepts not coming first in the list."""
    env = {"LD_PRELOAD": early_thread_library()}
    asan = os.environ.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


def blocked_signals(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/status") as f:
        mask = int(re.search(r"^SigBlk:\s*([0-9a-f]+)$", f.read(), re.M).group(1), 16)
    return {s for s in (signal.SIGINT, signal.SIGTERM) if mask & (1 << (s - 1))}


def threads_named(pid, name):
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == name:
                    out.append(tid)
        except OSError:
            pass  # the thread ended meanwhile
    return out


@unittest.skipUnless(os.path.exists(early_thread_library()), "needs the early-thread test library")
class StopSignalTest(unittest.TestCase):
    def test_a_thread_started_before_main_blocks_the_stop_signals(self):
        with Tavrin(wait_http=False, env=preload_env()) as t:
            early = threads_named(t.proc.pid, EARLY_THREAD_NAME)
            self.assertEqual(len(early), 1, "the library's thread runs in the program")
            self.assertEqual(blocked_signals(t.proc.pid, early[0]),
                             {signal.SIGINT, signal.SIGTERM})
            self.assertEqual(t.stop(signal.SIGTERM), 0)

    def test_twenty_stops_end_with_status_zero_and_the_embeddings_written(self):
        fake = FakeOllama().start()
        self.addCleanup(fake.stop)
        config = {"ollamaEmbeddingModel": MODEL, "ollamaUrl": fake.url}
        outcomes = []
        for n in range(ROUNDS):
            sig = signal.SIGTERM if n % 2 == 0 else signal.SIGINT
            with Tavrin(env=preload_env(), config=config) as t:
                t.wait_for_log(r"Inbox watcher started")
                # Files taken in together are embedded close together: the store writes the
                # first vector at once and holds the next ones back for a moment, so the last
                # ones are still only in memory when the signal comes right after.
                for k in range(FILES_PER_ROUND):
                    fx.drop(t.inbox, f"r{n}-{k}.png", lambda p, k=k: fx.png(p, 2 + k, 2))

                def indexed():
                    status = t.request("GET", "/api/search/status").json()
                    return status["indexed"] == status["total"] == FILES_PER_ROUND
                t.wait_until(indexed, timeout=60, interval=0.01, what="every vector")
                code = t.stop(sig)
                with open(os.path.join(t.root, "embeddings.json")) as f:
                    stored = sorted(json.load(f)["vectors"])
                ids = sorted(a["id"] for a in t.catalog()["assets"])
                outcomes.append((int(sig), code, f"Received signal {int(sig)}; quitting"
                                 in t.logs(), stored == ids))
        expected = [(int(signal.SIGTERM) if n % 2 == 0 else int(signal.SIGINT), 0, True, True)
                    for n in range(ROUNDS)]
        self.assertEqual(outcomes, expected)

if __name__ == "__main__":
    unittest.main()

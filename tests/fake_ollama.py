#!/usr/bin/env python3
"""A stand-in for a model server with the Ollama HTTP interface, for tests and benchmarks.

Serves GET /api/tags, POST /api/generate and POST /api/embed on a loopback port. By default it
answers at once: the model list holds the configured names, a generation answers with a small
JSON enrichment object, and an embedding is a normalised hashed bag of words of the input, so
texts sharing words have a high cosine similarity ("red car" ranks a red-car text first).

Scripting, per test:
  rules     a list tried in order for every request; the first that matches is used (and used
            up when it has "times"). Match keys: "path", "contains" (substring of the request
            body), "image_contains" (substring of a decoded picture of a generation request).
            Effect keys: "delay_ms", "status", "body" (raw text), "json" (a value to send),
            "response" (a generation answer text, wrapped as {"response": ...}), "embedding"
            (a vector, wrapped as {"embeddings": [vector]}), "action": "drop" (close the
            connection without answering), "truncate" (announce a longer body than is sent,
            then close), "malformed" (a body that is not JSON).
  serial    answer one request at a time (as a server with parallelism 1 does); requests queue.
  dim       the embedding length (default 64).
  models    the names listed by /api/tags.
  latency_ms  a delay added to every model request.

Control: POST /_fake/config (a JSON object of the keys above, replacing them), POST /_fake/reset
(back to defaults, requests forgotten), GET /_fake/requests (every model request received, in
order of arrival, with method, path, headers, body, and arrival/start/end times), GET
/_fake/stats (counts, the most requests handled at once, and the time spent answering).

Command line: fake_ollama.py [--port N] [--config FILE] [--serial] [--dim N]; prints
"LISTENING <port>" on one line once it accepts connections, and runs until terminated.
Also importable: FakeOllama().start() runs it in a thread of the calling process.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULTS = {"rules": [], "serial": False, "dim": 64, "models": ["llava", "nomic-embed-text"],
            "latency_ms": 0}

_TOKEN = re.compile(r"[a-z0-9]+")


def hashed_embedding(text, dim):
    """A normalised bag of words: each word adds 1 to the slot its hash picks."""
    vec = [0.0] * dim
    for word in _TOKEN.findall(text.lower()):
        h = int.from_bytes(hashlib.blake2b(word.encode(), digest_size=8).digest(), "little")
        vec[h % dim] += 1.0
    norm = sum(x * x for x in vec) ** 0.5
    if norm > 0:
        vec = [x / norm for x in vec]
    return vec


def default_generation(prompt, images):
    """A deterministic enrichment answer built from what the request shows."""
    if images:
        desc = "A picture of %d bytes." % len(base64.b64decode(images[0]))
        answer = {"description": desc, "tags": ["picture", "sample"], "category": "photo"}
    else:
        tail = prompt.rsplit("\n", 1)[-1]
        answer = {"description": "About " + tail, "tags": ["document", "text"],
                  "category": "document"}
    return json.dumps(answer)


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.serial_lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.config = json.loads(json.dumps(DEFAULTS))
            self.requests = []
            self.in_flight = 0
            self.max_in_flight = 0
            self.busy_seconds = 0.0

    def configure(self, cfg):
        with self.lock:
            merged = json.loads(json.dumps(DEFAULTS))
            merged.update(cfg)
            self.config = merged

    def pick_rule(self, path, body, images):
        with self.lock:
            for rule in self.config["rules"]:
                if rule.get("path") not in (None, path):
                    continue
                if "contains" in rule and rule["contains"] not in body:
                    continue
                if "image_contains" in rule:
                    needle = rule["image_contains"].encode()
                    if not any(needle in base64.b64decode(i) for i in images):
                        continue
                if "times" in rule:
                    if rule["times"] <= 0:
                        continue
                    rule["times"] -= 1
                return dict(rule)
            return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeOllama/1"

    def log_message(self, *args):
        pass

    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def _handle(self, method):
        st = self.server.state
        raw = self._read_body()
        if self.path.startswith("/_fake/"):
            return self._control(method, raw)
        arrived = time.monotonic()
        record = {"method": method, "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()},
                  "body": raw.decode("utf-8", "replace"), "arrived": arrived}
        with st.lock:
            st.requests.append(record)
            serial = st.config["serial"]
        if serial:
            st.serial_lock.acquire()
        try:
            with st.lock:
                st.in_flight += 1
                st.max_in_flight = max(st.max_in_flight, st.in_flight)
            record["started"] = time.monotonic()
            self._answer(record)
        finally:
            record["finished"] = time.monotonic()
            with st.lock:
                st.in_flight -= 1
                st.busy_seconds += record["finished"] - record["started"]
            if serial:
                st.serial_lock.release()

    def _answer(self, record):
        st = self.server.state
        body = record["body"]
        images = []
        request = None
        try:
            request = json.loads(body) if body else None
        except ValueError:
            pass
        if isinstance(request, dict) and isinstance(request.get("images"), list):
            images = [i for i in request["images"] if isinstance(i, str)]
        rule = st.pick_rule(self.path, body, images) or {}
        delay = (rule.get("delay_ms") or 0) + (st.config.get("latency_ms") or 0)
        if delay:
            time.sleep(delay / 1000.0)
        action = rule.get("action")
        if action == "drop":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if action == "truncate":
            self.send_response(rule.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'{"embeddings": [[0.1,')
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        status = rule.get("status", 200)
        if action == "malformed":
            return self._send(status, "this is not json {")
        if "body" in rule:
            return self._send(status, rule["body"])
        if "json" in rule:
            return self._send(status, json.dumps(rule["json"]))
        if "response" in rule:
            return self._send(status, json.dumps({"model": "fake", "response": rule["response"],
                                                  "done": True}))
        if "embedding" in rule:
            return self._send(status, json.dumps({"model": "fake",
                                                  "embeddings": [rule["embedding"]]}))
        self._default(request)

    def _default(self, request):
        st = self.server.state
        with st.lock:
            cfg = st.config
        if self.path == "/api/tags":
            models = [{"name": m, "size": 1} for m in cfg["models"]]
            return self._send(200, json.dumps({"models": models}))
        if not isinstance(request, dict):
            return self._send(400, json.dumps({"error": "invalid request"}))
        if self.path == "/api/generate":
            images = request.get("images") or []
            text = default_generation(str(request.get("prompt", "")), images)
            return self._send(200, json.dumps({"model": request.get("model"), "response": text,
                                               "done": True}))
        if self.path == "/api/embed":
            vec = hashed_embedding(str(request.get("input", "")), int(cfg["dim"]))
            return self._send(200, json.dumps({"model": request.get("model"),
                                               "embeddings": [vec]}))
        self._send(404, json.dumps({"error": "not found"}))

    def _control(self, method, raw):
        st = self.server.state
        if self.path == "/_fake/config" and method == "POST":
            st.configure(json.loads(raw or b"{}"))
            return self._send(200, "{}")
        if self.path == "/_fake/reset" and method == "POST":
            st.reset()
            return self._send(200, "{}")
        if self.path == "/_fake/requests":
            with st.lock:
                data = json.dumps(st.requests)
            return self._send(200, data)
        if self.path == "/_fake/stats":
            with st.lock:
                count = {}
                for r in st.requests:
                    count[r["path"]] = count.get(r["path"], 0) + 1
                data = json.dumps({"requests": count, "max_in_flight": st.max_in_flight,
                                   "busy_seconds": st.busy_seconds})
            return self._send(200, data)
        self._send(404, "{}")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256
    allow_reuse_address = True


class FakeOllama:
    """In-process use: srv = FakeOllama().start(); srv.url; srv.configure({...}); srv.stop()."""

    def __init__(self, port=0):
        self.server = Server(("127.0.0.1", port), Handler)
        self.server.state = State()
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def configure(self, cfg):
        self.server.state.configure(cfg)

    def reset(self):
        self.server.state.reset()

    def requests(self):
        with self.server.state.lock:
            return list(self.server.state.requests)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def main():
    ap = argparse.ArgumentParser(description="Fake Ollama-compatible model server")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--config", help="JSON file with the initial configuration")
    ap.add_argument("--serial", action="store_true", help="answer one request at a time")
    ap.add_argument("--dim", type=int, help="embedding length")
    args = ap.parse_args()
    srv = FakeOllama(args.port)
    cfg = {}
    if args.config:
        with open(args.config) as f:
            cfg = json.load(f)
    if args.serial:
        cfg["serial"] = True
    if args.dim:
        cfg["dim"] = args.dim
    srv.configure(cfg)
    # End with the process that started us, even when it could not stop us itself.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print("LISTENING %d" % srv.port, flush=True)
    try:
        srv.server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

"""Starts the real tavrin binary for integration tests.

    with Tavrin(config={"ollamaUrl": fake.url}) as t:
        status, headers, body = t.request("GET", "/api/catalog")
        t.wait_for_log(r"Inbox watcher started")

Each instance gets its own HOME (a temporary folder), a config.json with a free port, a fixed
token and the given overrides, and captures the program's standard output line by line.
The binary comes from the environment variable TAVRIN_BIN (set by CTest).
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

TOKEN = "0123456789abcdef" * 4


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def binary():
    path = os.environ.get("TAVRIN_BIN")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "asan", "tavrin")
    return os.path.abspath(path)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names → value (last wins)
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __iter__(self):  # allows: status, headers, body = t.request(...)
        return iter((self.status, self.headers, self.body))

    def __repr__(self):
        return f"Response({self.status}, {self.body[:200]!r})"


class Tavrin:
    def __init__(self, config=None, env=None, args=("--headless",), write_config=True,
                 wait_http=True, home=None, log="info", control=False, program=None,
                 wrapper=None):
        self.config_overrides = dict(config or {})
        self.env_overrides = dict(env or {})
        self.args = list(args)
        self.write_config = write_config
        self.wait_http = wait_http
        self.log_filter = log
        self.home = home
        self._own_home = home is None
        self.proc = None
        self._lines = []
        self._cond = threading.Condition()
        self._reader = None
        # control=True drives the program through --control-stdin (see command() and send()).
        self.control = control
        self._next_id = 1
        self.program = program  # the binary to run; TAVRIN_BIN by default
        # A command the program runs under, e.g. ["strace", "-f", ...].
        self.wrapper = list(wrapper or [])

    # -- lifecycle ---------------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        if self._own_home and not os.environ.get("TAVRIN_KEEP_HOME"):
            shutil.rmtree(self.home, ignore_errors=True)
        return False

    @property
    def root(self):
        return self.config["rootPath"]

    @property
    def inbox(self):
        return os.path.join(self.root, "inbox")

    @property
    def port(self):
        return self.config["port"]

    @property
    def token(self):
        return self.config["token"]

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self, timeout=30):
        if self.home is None:
            self.home = tempfile.mkdtemp(prefix="tavrin-it-")
        cfg_dir = os.path.join(self.home, ".tavrin")
        cfg_path = os.path.join(cfg_dir, "config.json")
        if self.write_config:
            self.config = {
                "rootPath": os.path.join(self.home, "Tavrin"),
                "port": free_port(),
                "token": TOKEN,
                "ollamaUrl": "http://127.0.0.1:9",
                "ollamaTextModel": "",
                "ollamaVisionModel": "",
                "ollamaEmbeddingModel": "",
                "autostart": False,
            }
            self.config.update(self.config_overrides)
            os.makedirs(cfg_dir, exist_ok=True)
            with open(cfg_path, "w") as f:
                json.dump(self.config, f, indent=2)
                f.write("\n")
        env = dict(os.environ)
        env["HOME"] = self.home
        env["TAVRIN_LOG"] = self.log_filter
        # Deleted assets go to the desktop's trash: keep it inside the test's home.
        env["XDG_DATA_HOME"] = os.path.join(self.home, ".local", "share")
        # Large answers are kept in files of the cache folder: keep that inside too.
        env["XDG_CACHE_HOME"] = os.path.join(self.home, ".cache")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(self.env_overrides)
        args = [*self.args, "--control-stdin"] if self.control else self.args
        self.proc = subprocess.Popen([*self.wrapper, self.program or binary(), *args],
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, cwd=self.home,
                                     stdin=subprocess.PIPE if self.control else None)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.wait_for_log(r"Tavrin ready", timeout=timeout)
        if not self.write_config:
            with open(cfg_path) as f:
                self.config = json.load(f)
        if self.wait_http:
            self.wait_for_port(timeout=timeout)

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if os.environ.get("TAVRIN_ECHO"):
                print(line, flush=True)
            with self._cond:
                self._lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def stop(self, sig=signal.SIGTERM, timeout=15):
        """Ends the program with `sig` and returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._reader:
            self._reader.join(timeout=5)
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream:
                try:
                    stream.close()
                except BrokenPipeError:
                    # A control line a test wrote just before the kill stays buffered; closing
                    # tries to flush it into the dead program's pipe.
                    pass
        return self.proc.returncode

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    # -- logs --------------------------------------------------------------------------------
    def logs(self):
        with self._cond:
            return "\n".join(self._lines)

    def log_lines(self):
        with self._cond:
            return list(self._lines)

    def wait_for_log(self, pattern, timeout=10, start=0):
        """Waits for a log line (from index `start`) matching `pattern`; returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self._lines):
                    m = rx.search(self._lines[i])
                    if m:
                        return m
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no log line matching {pattern!r} within {timeout}s; "
                                         f"log:\n" + "\n".join(self._lines[-60:]))
                if self.proc.poll() is not None and not self._reader.is_alive():
                    raise AssertionError(f"program exited ({self.proc.returncode}) before a line "
                                         f"matching {pattern!r}; log:\n" + "\n".join(self._lines[-60:]))
                self._cond.wait(min(left, 0.2))

    def count_log(self, pattern):
        rx = re.compile(pattern)
        return sum(1 for line in self.log_lines() if rx.search(line))

    def wait_until(self, predicate, timeout=10, interval=0.05, what="condition"):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}; log:\n" +
                                     "\n".join(self.log_lines()[-40:]))
            time.sleep(interval)

    # -- control channel (control=True) -------------------------------------------------------
    def send(self, obj):
        """Writes one control line, e.g. {"menu": "settings"}."""
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        self.proc.stdin.flush()

    def command(self, name, args=None, timeout=10):
        """Invokes a desktop command as a page would; returns the reply object
        {"id", "ok", "value" | "error"}."""
        cid = self._next_id
        self._next_id += 1
        start = len(self.log_lines())
        self.send({"id": cid, "command": name, "args": {} if args is None else args})
        rx = re.compile(r'^@reply (\{"id":%d,.*)$' % cid)
        return json.loads(self.wait_for_log(rx.pattern, timeout=timeout, start=start).group(1))

    def events(self, name=None):
        """The @event lines seen so far, as {"event", "payload"} objects."""
        out = []
        for line in self.log_lines():
            if line.startswith("@event "):
                e = json.loads(line[len("@event "):])
                if name is None or e["event"] == name:
                    out.append(e)
        return out

    # -- HTTP --------------------------------------------------------------------------------
    def wait_for_port(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if not self.running():
                    raise AssertionError("program exited; log:\n" + self.logs())
                time.sleep(0.05)
        raise AssertionError(f"port {self.port} not listening; log:\n" + self.logs())

    def request(self, method, path, body=None, headers=None, auth=True, timeout=30):
        """One HTTP/1.1 exchange on a fresh connection. `body` may be bytes, str or a JSON-able
        object (sent with content-type application/json)."""
        hdrs = {"Host": f"localhost:{self.port}"}
        if auth:
            hdrs["Authorization"] = f"Bearer {self.token}"
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body).encode()
            hdrs["Content-Type"] = "application/json"
        if isinstance(body, str):
            body = body.encode()
        hdrs.update(headers or {})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            data = resp.read()
            return Response(resp.status, {k.lower(): v for k, v in resp.getheaders()}, data)
        finally:
            conn.close()

    # -- files -------------------------------------------------------------------------------
    def catalog(self):
        with open(os.path.join(self.root, "catalog.json")) as f:
            return json.load(f)

    def wait_for_assets(self, n, timeout=20):
        """Waits until catalog.json lists at least n assets; returns them."""
        def check():
            try:
                assets = self.catalog()["assets"]
            except (OSError, ValueError):
                return None
            return assets if len(assets) >= n else None
        return self.wait_until(check, timeout=timeout, what=f"{n} assets in the catalog")

"""Benchmarks the HTTP API against nginx, both on this machine, in one run.

Prints, for each case, requests per second and p50/p99 latency for Tavrin and for nginx, and the
ratio of requests per second (Tavrin / nginx) beside its goal. Uses the release binary from
TAVRIN_BIN (set by scripts/run-benchmarks), wrk and h2load."""

import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

DURATION = os.environ.get("TAVRIN_BENCH_SECONDS", "3")
ROUNDS = int(os.environ.get("TAVRIN_BENCH_ROUNDS", "3"))
CONNECTIONS = 50
TOKEN = "0123456789abcdef" * 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what):
    for _ in range(300):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            if proc is not None and proc.poll() is not None:
                sys.exit(f"{what} exited early")
            time.sleep(0.05)
    sys.exit(f"{what} did not listen on {port}")


def asset(i):
    aid = str(uuid.UUID(int=i + 1, version=4))
    return {"id": aid, "sourceUrl": f"https://images.example.com/photos/{i}.jpg",
            "sourceDomain": "images.example.com", "pageTitle": f"A page about item {i}",
            "pageUrl": f"https://example.com/articles/{i}", "type": "image",
            "mimeType": "image/jpeg", "fileName": f"{aid}.jpg", "originalName": f"photo-{i}.jpg",
            "fileSize": 120000 + i, "width": 1600, "height": 1200,
            "savedAt": "2024-05-01T10:00:00.123456+00:00",
            "tags": ["landscape", "mountain", "sky", f"tag{i % 97}"],
            "description": f"A wide mountain landscape under a clear sky, number {i}.",
            "colorPalette": ["#1A2B3C", "#FFFFFF", "#808080", "#C0FFEE", "#000000"],
            "category": "nature", "aiEnriched": True}


def wrk(url, headers=()):
    args = ["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{DURATION}s", "--latency", "--timeout", "30s"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        sys.exit(f"non-2xx answers from {url}:\n{out}")

    def pct(p):
        m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        value, unit = float(m.group(1)), m.group(2)
        return value * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    return rps, pct(50), pct(99)


def h2load(url, headers=(), streams=10):
    log = tempfile.mktemp(prefix="h2load-")
    args = ["h2load", "-c", str(CONNECTIONS), "-t", "2", "-m", str(streams), "-D", DURATION,
            "--log-file", log]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"finished in .*?, ([\d.]+) req/s", out).group(1))
    m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed", out)
    if m and int(m.group(2)):
        sys.exit(f"failed requests from {url}:\n{out}")
    durations = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3:
                durations.append(int(parts[2]) / 1000.0)  # microseconds → ms
    os.remove(log)
    durations.sort()
    q = lambda p: durations[min(len(durations) - 1, int(len(durations) * p))] if durations else 0
    return rps, q(0.50), q(0.99)


def settle(url):
    """Waits until the server answers at once again (a load run may leave work queued)."""
    for _ in range(200):
        start = time.monotonic()
        try:
            urllib.request.urlopen(url, timeout=30).read()
        except OSError:
            pass
        if time.monotonic() - start < 0.01:
            return
        time.sleep(0.1)


def main():
    binary = os.environ.get("TAVRIN_BIN") or os.path.abspath("build/bench/tavrin")
    for tool in ("wrk", "h2load", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    work = tempfile.mkdtemp(prefix="tavrin-api-bench-")
    procs = []
    try:
        # Tavrin with a 10,000-asset library, placed outside the source tree so that it serves no
        # dashboard.
        home = os.path.join(work, "home")
        root = os.path.join(home, "Tavrin")
        os.makedirs(os.path.join(home, ".tavrin"))
        os.makedirs(root)
        with open(os.path.join(root, "catalog.json"), "w") as f:
            json.dump({"version": 1, "assets": [asset(i) for i in range(10000)]}, f, indent=2)
            f.write("\n")
        port = free_port()
        with open(os.path.join(home, ".tavrin", "config.json"), "w") as f:
            json.dump({"rootPath": root, "port": port, "token": TOKEN,
                       "ollamaUrl": "http://127.0.0.1:9", "ollamaTextModel": "",
                       "ollamaVisionModel": "", "ollamaEmbeddingModel": "", "autostart": False}, f)
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        exe = os.path.join(bindir, "tavrin")
        try:
            os.link(binary, exe)
        except OSError:
            shutil.copy2(binary, exe)
        env = dict(os.environ, HOME=home, TAVRIN_LOG="warn")
        env.pop("DISPLAY", None)
        tav = subprocess.Popen([exe, "--headless"], env=env, stdout=subprocess.DEVNULL, cwd=home)
        procs.append(tav)
        wait_port(port, tav, "tavrin")
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/catalog",
                                     headers={"Authorization": f"Bearer {TOKEN}"})
        catalog_bytes = urllib.request.urlopen(req).read()

        # nginx: the same answers, one worker per core, access log off.
        ngx = os.path.join(work, "nginx")
        os.makedirs(os.path.join(ngx, "www"))
        # nginx's workers run as an unprivileged user: let them read the file.
        for d in (work, ngx, os.path.join(ngx, "www")):
            os.chmod(d, 0o755)
        with open(os.path.join(ngx, "www", "catalog.json"), "wb") as f:
            f.write(catalog_bytes)
        os.chmod(os.path.join(ngx, "www", "catalog.json"), 0o644)
        nport, nport2 = free_port(), free_port()
        with open(os.path.join(ngx, "nginx.conf"), "w") as f:
            f.write(f"""
worker_processes auto;
pid {ngx}/nginx.pid;
error_log {ngx}/error.log;
daemon off;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {ngx}/body; proxy_temp_path {ngx}/proxy;
  fastcgi_temp_path {ngx}/fcgi; uwsgi_temp_path {ngx}/uwsgi; scgi_temp_path {ngx}/scgi;
  sendfile on; tcp_nopush on; keepalive_requests 1000000;
  types {{ application/json json; }}
  server {{
    listen 127.0.0.1:{nport};
    listen 127.0.0.1:{nport2} http2;
    root {ngx}/www;
    location = /health {{ default_type application/json; return 200 '{{"ok":true}}'; }}
  }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-c", os.path.join(ngx, "nginx.conf"), "-p", ngx],
                                 stderr=subprocess.DEVNULL)
        procs.append(nginx)
        wait_port(nport, nginx, "nginx")

        auth = [f"Authorization: Bearer {TOKEN}"]
        health = f"http://127.0.0.1:{port}/api/health"
        cases = [
            ("HTTP/1.1 /api/health vs nginx return 200", 1.0,
             lambda: wrk(health), lambda: wrk(f"http://127.0.0.1:{nport}/health")),
            # Every connection is checked for its owner before it is served: this case pays that
            # check once per request (bench/api/peer_user_bench shows the check alone).
            ("HTTP/1.1 /api/health, a new connection per request, vs nginx return 200", 0.8,
             lambda: wrk(health, ["Connection: close"]),
             lambda: wrk(f"http://127.0.0.1:{nport}/health", ["Connection: close"])),
            ("HTTP/2 /api/health vs nginx return 200 (h2load, 10 streams per connection)", 1.0,
             lambda: h2load(health), lambda: h2load(f"http://127.0.0.1:{nport2}/health")),
            (f"HTTP/1.1 /api/catalog, 10,000 assets ({len(catalog_bytes)} bytes) vs nginx static file",
             0.5, lambda: wrk(f"http://127.0.0.1:{port}/api/catalog", auth),
             lambda: wrk(f"http://127.0.0.1:{nport}/catalog.json")),
            ("HTTP/2 /api/catalog vs nginx static file (h2load, 1 stream per connection)", 0.5,
             lambda: h2load(f"http://127.0.0.1:{port}/api/catalog", auth, streams=1),
             lambda: h2load(f"http://127.0.0.1:{nport2}/catalog.json", streams=1)),
        ]
        print(f"{CONNECTIONS} connections; {ROUNDS} alternating rounds of {DURATION} s per server; "
              "medians shown (this machine is shared, single runs vary)")
        for name, goal, ours, anchor in cases:
            t_runs, n_runs = [], []
            for _ in range(ROUNDS):
                t_runs.append(ours())
                settle(health)
                n_runs.append(anchor())
            med = lambda runs, k: statistics.median(r[k] for r in runs)
            t_rps, n_rps = med(t_runs, 0), med(n_runs, 0)
            ratio = t_rps / n_rps if n_rps else 0.0
            verdict = "meets" if ratio >= goal else "below"
            print(f"{name}:")
            print(f"  tavrin {t_rps:10.0f} req/s  p50 {med(t_runs, 1):8.3f} ms  p99 {med(t_runs, 2):8.3f} ms")
            print(f"  nginx  {n_rps:10.0f} req/s  p50 {med(n_runs, 1):8.3f} ms  p99 {med(n_runs, 2):8.3f} ms")
            print(f"  ratio  {ratio:.2f}x (goal >= {goal:.1f}x: {verdict})", flush=True)
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

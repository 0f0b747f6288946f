"""A large library from outside: builds a library of TAVRIN_SCALE_ASSETS (default 100,000)
realistic records and as many random unit vectors of TAVRIN_SCALE_DIM (default 768) elements,
runs the release program on it and prints each figure beside its anchor, measured in the same
run, with the ratio and the goal.

Figures: start-up to /api/health (the median of three starts, as the anchor is the median of
three reads) and to search ready beside reading both files with cat; idle resident memory beside
the catalog's bytes plus the raw vectors; one PATCH at a time and 20 at once beside one write,
flush and rename of the same bytes; GET /api/catalog (plain, gzip, 304) under wrk beside nginx
serving the same bytes (three runs of each in turn, the medians); 20 small PNGs dropped into the inbox until all are in the catalog;
a search against an instant model server beside that server's own round trip."""

import http.client
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
from fake_ollama import FakeOllama  # noqa: E402

N = int(os.environ.get("TAVRIN_SCALE_ASSETS", "100000"))
DIM = int(os.environ.get("TAVRIN_SCALE_DIM", "768"))
DURATION = os.environ.get("TAVRIN_BENCH_SECONDS", "3")
TOKEN = "0123456789abcdef" * 4
MODEL = "nomic-embed-text"
WORDS = ("mountain lake forest city night street portrait studio light shadow texture pattern "
         "poster typography chart diagram interface sketch watercolour ceramic chair lamp "
         "bridge harbour market garden desert snow rain neon café über naïve").split()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def record(i, rnd):
    aid = str(uuid.UUID(int=rnd.getrandbits(128), version=4))
    kind = rnd.choice(["image", "image", "image", "vector", "pdf", "video"])
    ext = {"image": "jpg", "vector": "svg", "pdf": "pdf", "video": "mp4"}[kind]
    mime = {"image": "image/jpeg", "vector": "image/svg+xml", "pdf": "application/pdf",
            "video": "video/mp4"}[kind]
    words = rnd.sample(WORDS, 6)
    domain = rnd.choice(["images.example.com", "unsplash.example.org", "blog.example.net", ""])
    described = rnd.random() < 0.8
    return {
        "id": aid,
        "sourceUrl": f"https://{domain}/p/{i}/{words[0]}-{words[1]}.{ext}?w=1600&q=80" if domain else "",
        "sourceDomain": domain,
        "pageTitle": f"{words[2].title()} and {words[3]} — \"notes\" #{i}" if domain else "",
        "pageUrl": f"https://{domain}/articles/{i}" if domain else "",
        "type": kind, "mimeType": mime, "fileName": f"{aid}.{ext}",
        "originalName": f"{words[0]}_{words[1]}-{i}.{ext}",
        "fileSize": rnd.randrange(2_000, 40_000_000),
        "width": rnd.randrange(200, 6000), "height": rnd.randrange(200, 4000),
        "savedAt": f"2025-{rnd.randrange(1, 13):02d}-{rnd.randrange(1, 29):02d}T"
                   f"{rnd.randrange(24):02d}:{rnd.randrange(60):02d}:{rnd.randrange(60):02d}."
                   f"{rnd.randrange(10**6):06d}+00:00",
        "tags": words[:rnd.randrange(2, 6)],
        "description": (f"A {words[3]} {words[4]} with {words[5]} in soft light,\tframed "
                        f"by {words[1]}.\nNumber {i}.") if described else None,
        "colorPalette": ["#%06X" % rnd.getrandbits(24) for _ in range(5)],
        "category": words[4] if described else None,
        "aiEnriched": described,
    }


def f32_text(x):
    """The shortest decimal that reads back to the same single-precision value, as the program
    writes its vectors."""
    f = struct.unpack("f", struct.pack("f", x))[0]
    for digits in range(6, 10):
        t = "%.*g" % (digits, f)
        if struct.unpack("f", struct.pack("f", float(t)))[0] == f:
            return t
    return repr(f)


def build_library(root):
    rnd = random.Random(7)
    os.makedirs(os.path.join(root, "inbox"))
    os.makedirs(os.path.join(root, "assets"))
    os.makedirs(os.path.join(root, "thumbnails"))
    assets = [record(i, rnd) for i in range(N)]
    with open(os.path.join(root, "catalog.json"), "w") as f:
        json.dump({"version": 1, "assets": assets}, f, indent=2, ensure_ascii=False)
        f.write("\n")
    # A pool of unit vectors, used in turn: the program's work does not depend on their values.
    pool = []
    for _ in range(257):
        v = [rnd.gauss(0, 1) for _ in range(DIM)]
        norm = math.sqrt(sum(x * x for x in v))
        pool.append("[" + ",".join(f32_text(x / norm) for x in v) + "]")
    with open(os.path.join(root, "embeddings.json"), "w") as f:
        f.write('{\n  "model": "%s",\n  "dimension": %d,\n  "vectors": {\n' % (MODEL, DIM))
        for i, a in enumerate(assets):
            f.write('    "%s": %s%s\n' % (a["id"], pool[i % len(pool)], "," if i + 1 < N else ""))
        f.write("  }\n}\n")
    return assets


def timed(fn, rounds):
    out = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return statistics.median(out)


def write_flush_rename(path, data):
    tmp = path + ".anchor.tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path + ".anchor")


def png(w, h, seed):
    raw = b"".join(b"\x00" + b"".join(bytes(((x * seed) % 256, (y * 3 + seed) % 256, (x + y) % 256))
                                      for x in range(w)) for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Client:
    def __init__(self, port):
        self.port = port

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)
        h = {"Authorization": f"Bearer {TOKEN}"}
        h.update(headers or {})
        if body is not None:
            body = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data


def wrk(url, headers=(), connections=10):
    args = ["wrk", "-t2", f"-c{connections}", f"-d{DURATION}s", "--timeout", "60s"]
    for h in headers:
        args += ["-H", h]
    out = subprocess.run(args + [url], capture_output=True, text=True, check=True).stdout
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        sys.exit(f"failed answers from {url}:\n{out}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def wrk_side_by_side(ours, theirs, rounds=3):
    """wrk on our URL and on the anchor's in turn, `rounds` times; the median of each. On a machine
    with many cores one run of a few seconds moves by a fifth either way, for nginx as for us."""
    a, b = [], []
    for _ in range(rounds):
        a.append(wrk(*ours))
        b.append(wrk(*theirs))
    return statistics.median(a), statistics.median(b)


def show(name, ours, anchor, unit, goal, higher_is_better=False):
    ratio = (ours / anchor) if anchor else float("inf")
    if goal is None:
        verdict, rule = "none set", "-"
    elif higher_is_better:
        verdict = "meets" if ratio >= goal else "misses"
        rule = f">= {goal}x"
    else:
        verdict = "meets" if ratio <= goal else "misses"
        rule = f"<= {goal}x"
    goal_text = "no goal set" if goal is None else f"goal {rule}: {verdict}"
    print(f"{name}\n  tavrin {ours:12.1f} {unit}\n  anchor {anchor:12.1f} {unit}\n"
          f"  ratio  {ratio:.2f}x ({goal_text})", flush=True)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def main():
    binary = os.environ.get("TAVRIN_BIN") or os.path.abspath("build/bench/tavrin")
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")
    work = tempfile.mkdtemp(prefix="tavrin-scale-")
    procs = []
    fake = FakeOllama().start()
    fake.configure({"dim": DIM})
    try:
        home = os.path.join(work, "home")
        root = os.path.join(home, "Tavrin")
        os.makedirs(os.path.join(home, ".tavrin"))
        t0 = time.perf_counter()
        assets = build_library(root)
        cat_path = os.path.join(root, "catalog.json")
        emb_path = os.path.join(root, "embeddings.json")
        cat_bytes, emb_bytes = os.path.getsize(cat_path), os.path.getsize(emb_path)
        print(f"library: {N} assets, catalog.json {cat_bytes / 1e6:.1f} MB, embeddings.json "
              f"{emb_bytes / 1e6:.1f} MB, {DIM} dimensions (built in {time.perf_counter() - t0:.0f} s)")
        port = free_port()
        with open(os.path.join(home, ".tavrin", "config.json"), "w") as f:
            json.dump({"rootPath": root, "port": port, "token": TOKEN, "ollamaUrl": fake.url,
                       "ollamaTextModel": "", "ollamaVisionModel": "",
                       "ollamaEmbeddingModel": MODEL, "autostart": False}, f)
        env = dict(os.environ, HOME=home, TAVRIN_LOG="warn")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)

        # Start-up: warm both files, then time the anchor and the program.
        subprocess.run(f"cat '{cat_path}' '{emb_path}' > /dev/null", shell=True, check=True)
        cat_s = timed(lambda: subprocess.run(f"cat '{cat_path}' '{emb_path}' > /dev/null",
                                             shell=True, check=True), 3)
        def start_until_health():
            t = time.perf_counter()
            tav = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.DEVNULL,
                                   cwd=home)
            procs.append(tav)
            while True:
                if tav.poll() is not None:
                    sys.exit("tavrin exited early")
                try:
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                    c.request("GET", "/api/health")
                    if c.getresponse().status == 200:
                        break
                except OSError:
                    time.sleep(0.01)
            return tav, t, time.perf_counter() - t

        # Like the anchor, the median of three starts; the last one goes on for the rest.
        startups = []
        for _ in range(2):
            tav, _, took = start_until_health()
            startups.append(took)
            tav.terminate()
            tav.wait()
        emb_ino = os.stat(emb_path).st_ino
        tav, t, took = start_until_health()
        startups.append(took)
        startup_s = statistics.median(startups)
        show("start-up to /api/health vs cat catalog.json embeddings.json (warm)",
             startup_s * 1000, cat_s * 1000, "ms", 3)
        api = Client(port)
        # The vectors are read after the program starts serving; search waits for them.
        while True:
            status, _, body = api.request("GET", "/api/search/status")
            assert status == 200, status
            if not json.loads(body).get("loading"):
                break
            time.sleep(0.02)
        show("start-up to search ready vs cat catalog.json embeddings.json (warm)",
             (time.perf_counter() - t) * 1000, cat_s * 1000, "ms", 3)
        # The model check at start-up rewrites embeddings.json in the background (a gigabyte of
        # text here): the idle figures and the changes are measured once that write is done.
        t_write = time.perf_counter()
        while True:
            st = os.stat(emb_path)
            if st.st_ino != emb_ino and not os.path.exists(os.path.join(root, "embeddings.tmp")):
                break
            if time.perf_counter() - t_write > 300:
                sys.exit("embeddings.json was not rewritten within 300 s")
            time.sleep(0.1)
        print(f"(start-up rewrite of embeddings.json done {time.perf_counter() - t:.1f} s after start)")
        status, _, body = api.request("GET", "/api/catalog")
        assert status == 200, status
        catalog_body = body
        time.sleep(2)
        floor_kib = (cat_bytes + 4 * N * DIM) / 1024
        show("idle resident memory vs catalog bytes + 4 x vectors x dimensions",
             rss_kib(tav.pid) / 1024, floor_kib / 1024, "MiB", 1.3)

        # Changes: one at a time, then 20 at once, beside a write of the same bytes.
        ids = [a["id"] for a in assets]
        # A change writes catalog.json whole, so the anchor writes that file's bytes (not the
        # smaller compact answer of /api/catalog).
        with open(cat_path, "rb") as f:
            file_bytes = f.read()
        anchor_s = timed(lambda: write_flush_rename(cat_path, file_bytes), 5)
        del file_bytes
        os.remove(cat_path + ".anchor")
        n = [0]

        def patch_one():
            n[0] += 1
            s, _, _ = api.request("PATCH", f"/api/assets/{ids[n[0] * 37 % N]}",
                                  {"description": f"Edited {n[0]}"})
            assert s == 200, s
        patch_s = timed(patch_one, 7)
        show("one PATCH at a time vs write + fsync + rename of the same bytes",
             patch_s * 1000, anchor_s * 1000, "ms", 1.3)

        def twenty():
            errs = []

            def one(k):
                s, _, _ = api.request("PATCH", f"/api/assets/{ids[(k * 101 + 5) % N]}",
                                      {"tags": ["edited", f"t{k}"]})
                if s != 200:
                    errs.append(s)
            th = [threading.Thread(target=one, args=(k,)) for k in range(20)]
            for x in th:
                x.start()
            for x in th:
                x.join()
            assert not errs, errs
        show("20 PATCHes at once, wall time, vs one such write", timed(twenty, 3) * 1000,
             anchor_s * 1000, "ms", 3)

        # Catalog answers under wrk beside nginx serving the same bytes (and gzip bytes).
        _, head, catalog_body = api.request("GET", "/api/catalog")
        etag = head.get("etag", "")
        ngx = os.path.join(work, "nginx")
        os.makedirs(os.path.join(ngx, "www"))
        for d in (work, ngx, os.path.join(ngx, "www")):
            os.chmod(d, 0o755)
        static = os.path.join(ngx, "www", "catalog.json")
        with open(static, "wb") as f:
            f.write(catalog_body)
        # nginx serves our own gzip form, so both sides send the same bytes.
        _, gz_head, gz_body = api.request("GET", "/api/catalog", headers={"Accept-Encoding": "gzip"})
        assert gz_head.get("content-encoding") == "gzip", gz_head
        assert zlib.decompress(gz_body, wbits=31) == catalog_body
        with open(static + ".gz", "wb") as f:
            f.write(gz_body)
        for p in (static, static + ".gz"):
            os.chmod(p, 0o644)
        nport = free_port()
        with open(os.path.join(ngx, "nginx.conf"), "w") as f:
            f.write(f"""
worker_processes auto; pid {ngx}/nginx.pid; error_log {ngx}/error.log; daemon off;
events {{ worker_connections 1024; }}
http {{
  access_log off; client_body_temp_path {ngx}/body; proxy_temp_path {ngx}/proxy;
  fastcgi_temp_path {ngx}/fcgi; uwsgi_temp_path {ngx}/uwsgi; scgi_temp_path {ngx}/scgi;
  sendfile on; tcp_nopush on; gzip_static on; types {{ application/json json; }}
  server {{ listen 127.0.0.1:{nport}; root {ngx}/www; }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-c", os.path.join(ngx, "nginx.conf"), "-p", ngx],
                                 stderr=subprocess.DEVNULL)
        procs.append(nginx)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", nport), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        c = http.client.HTTPConnection("127.0.0.1", nport)
        c.request("HEAD", "/catalog.json")
        nginx_etag = c.getresponse().getheader("etag")
        auth = f"Authorization: Bearer {TOKEN}"
        ours_url = f"http://127.0.0.1:{port}/api/catalog"
        theirs_url = f"http://127.0.0.1:{nport}/catalog.json"
        print(f"GET /api/catalog ({len(catalog_body) / 1e6:.1f} MB, gzip {len(gz_body) / 1e6:.1f} MB), "
              f"wrk 10 connections, "
              f"{DURATION} s each, the median of three in turn with nginx:")
        show("  unchanged, plain", *wrk_side_by_side((ours_url, [auth]), (theirs_url,)),
             "req/s", 0.8, True)
        show("  unchanged, gzip",
             *wrk_side_by_side((ours_url, [auth, "Accept-Encoding: gzip"]),
                               (theirs_url, ["Accept-Encoding: gzip"])), "req/s", 0.8, True)
        show("  If-None-Match -> 304",
             *wrk_side_by_side((ours_url, [auth, f"If-None-Match: {etag}"]),
                               (theirs_url, [f"If-None-Match: {nginx_etag}"])), "req/s", 0.8, True)

        # Search against a model server that answers at once.
        def embed_round_trip():
            c = http.client.HTTPConnection("127.0.0.1", fake.port)
            c.request("POST", "/api/embed", body=json.dumps({"model": MODEL, "input": "lake"}))
            c.getresponse().read()
        rt_s = timed(embed_round_trip, 9)

        def search():
            s, _, _ = api.request("POST", "/api/search", {"query": "mountain lake at night"})
            assert s == 200, s
        show(f"POST /api/search over {N} vectors vs the model server's own embed round trip",
             timed(search, 9) * 1000, rt_s * 1000, "ms", None)

        # 20 small PNGs dropped into the inbox, until all are in the catalog: the change feed
        # says so as each write completes (polling the 90 MB catalog would cost more than the
        # work measured).
        inbox = os.path.join(root, "inbox")
        files = [(f"scale-drop-{k}.png", png(64, 48, k + 3)) for k in range(20)]
        feed = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        feed.request("GET", "/api/events", headers={"Authorization": "Bearer " + TOKEN})
        stream = feed.getresponse()
        assert stream.status == 200, stream.status
        t = time.perf_counter()
        for name, data in files:
            tmp = os.path.join(inbox, "." + name)
            with open(tmp, "wb") as f:
                f.write(data)
            os.rename(tmp, os.path.join(inbox, name))
        waiting = {name for name, _ in files}
        event = None
        while waiting:
            line = stream.readline()
            if not line:
                sys.exit("the change feed ended before the dropped files were all in the catalog")
            line = line.decode("utf-8").rstrip("\n")
            if line.startswith("event:"):
                event = line[6:].strip()
            elif line.startswith("data:") and event == "asset-added":
                record = json.loads(line[5:])["asset"]
                waiting.discard(record.get("originalName"))
        drop_s = time.perf_counter() - t
        feed.close()
        # The anchor: one catalog write plus the media work of 20 such files (about 5 ms each);
        # the goal allows three times that plus a second (the inbox's settle time is 0.5 s).
        media_s = 20 * 0.005
        drop_anchor = anchor_s + media_s
        show("20 small PNGs dropped -> all in the catalog vs one catalog write + 20 x 5 ms of "
             "media work", drop_s * 1000, drop_anchor * 1000, "ms", None)
        print(f"  goal <= 3x + 1 s = {(3 * drop_anchor + 1) * 1000:.0f} ms: "
              f"{'meets' if drop_s <= 3 * drop_anchor + 1 else 'misses'}")
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""The program's resident memory while saves arrive: 8 saves of 45 MiB each posted at once to
/api/save. Each save streams its file to disk, so the peak should stay near the idle program's
memory rather than grow by the 360 MiB in flight. Prints the peak (the kernel's high-water mark,
reset just before the saves) beside the idle program's resident memory measured in the same run,
and the ratio. Uses the release binary from TAVRIN_BIN (set by scripts/run-benchmarks)."""

import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import uuid

from bench import TOKEN, free_port, wait_port

SAVES = 8
SIZE = 45 << 20


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def body_of(data):
    boundary = "bench" + uuid.uuid4().hex
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"clip.mov\"\r\nContent-Type: video/quicktime\r\n\r\n").encode()
    return head + data + f"\r\n--{boundary}--\r\n".encode(), boundary


def save(port, body, boundary, answers):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    conn.request("POST", "/api/save", body=body,
                 headers={"Authorization": f"Bearer {TOKEN}",
                          "Content-Type": f"multipart/form-data; boundary={boundary}"})
    answers.append(conn.getresponse().status)
    conn.close()


def main():
    binary = os.environ.get("TAVRIN_BIN") or os.path.abspath("build/bench/tavrin")
    work = tempfile.mkdtemp(prefix="tavrin-save-bench-")
    tav = None
    try:
        home = os.path.join(work, "home")
        root = os.path.join(home, "Tavrin")
        os.makedirs(os.path.join(home, ".tavrin"))
        port = free_port()
        with open(os.path.join(home, ".tavrin", "config.json"), "w") as f:
            json.dump({"rootPath": root, "port": port, "token": TOKEN,
                       "ollamaUrl": "http://127.0.0.1:9", "ollamaTextModel": "",
                       "ollamaVisionModel": "", "ollamaEmbeddingModel": "", "autostart": False}, f)
        env = dict(os.environ, HOME=home, TAVRIN_LOG="warn")
        env.pop("DISPLAY", None)
        tav = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.DEVNULL, cwd=home)
        wait_port(port, tav, "tavrin")
        body, boundary = body_of(os.urandom(SIZE))
        # One save first, so that what every save needs once (threads, buffers) is in place.
        warm = []
        save(port, body, boundary, warm)
        idle = status_kib(tav.pid, "VmRSS")
        with open(f"/proc/{tav.pid}/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark
        answers = []
        threads = [threading.Thread(target=save, args=(port, body, boundary, answers))
                   for _ in range(SAVES)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = status_kib(tav.pid, "VmHWM")
        if warm + answers != [200] * (SAVES + 1):
            sys.exit(f"a save failed: {warm + answers}")
        print(f"{SAVES} saves of {SIZE >> 20} MiB at once ({SAVES * SIZE >> 20} MiB in flight): "
              f"peak resident {peak / 1024:.0f} MiB vs idle {idle / 1024:.0f} MiB "
              f"(anchor), ratio {peak / idle:.2f}x")
    finally:
        if tav is not None:
            tav.terminate()
            tav.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

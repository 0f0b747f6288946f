"""Small HTTP helpers for the API tests: raw exchanges over one socket, multipart bodies, and the
HTTP/2 command-line clients."""

import json
import os
import re
import shutil
import socket
import subprocess
import uuid


def multipart(parts, boundary=None):
    """parts: list of (name, filename or None, bytes, extra header lines). Returns (body, ctype)."""
    boundary = boundary or "----tavrin" + uuid.uuid4().hex
    out = b""
    for name, filename, data, extra in parts:
        disp = "form-data"
        if name is not None:
            disp += f'; name="{name}"'
        if filename is not None:
            disp += f'; filename="{filename}"'
        out += f"--{boundary}\r\nContent-Disposition: {disp}\r\n".encode()
        for line in extra:
            out += line.encode() + b"\r\n"
        out += b"\r\n" + data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, f"multipart/form-data; boundary={boundary}"


def raw_exchange(port, data, timeout=10):
    """Sends raw bytes, reads until the server closes or `timeout`; returns the bytes read."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
        except (socket.timeout, ConnectionResetError):
            pass
    return b"".join(chunks)


def curl(args, timeout=30):
    """Runs curl; returns (status, headers dict (lower-case, last wins), body bytes)."""
    proc = subprocess.run(["curl", "-s", "-S", "-D", "-", "--max-time", str(timeout), *args],
                          capture_output=True, timeout=timeout + 5)
    out = proc.stdout
    # Skip interim answers (100 Continue); the last head is the real one.
    status, headers = 0, {}
    while out.startswith(b"HTTP/"):
        head, _, out = out.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        if status >= 200:
            break
    return status, headers, out


def nghttp(url, headers=(), data_file=None, timeout=30, extra_urls=()):
    """One HTTP/2 request with nghttp; returns (status, its verbose output with the body)."""
    args = ["nghttp", "-v", url, *extra_urls]
    for h in headers:
        args += ["-H", h]
    if data_file:
        args += ["-d", data_file]
    proc = subprocess.run(args, capture_output=True, timeout=timeout)
    text = proc.stdout.decode("utf-8", "replace")
    m = re.search(r":status: (\d+)", text)
    return (int(m.group(1)) if m else 0), text


def have(tool):
    return shutil.which(tool) is not None

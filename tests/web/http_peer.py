#!/usr/bin/env python3
"""HTTP peer for the web tests.

raw PORT METHOD PATH [BODYFILE [CONTENT-TYPE]]
    one request on a fresh connection (Connection: close); writes the answer
    bytes exactly as received.
batch PORT REQUESTFILE
    each request of the JSON list [[method, path, body, content-type], ...] on a
    fresh connection; prints a JSON list of the answers in hex.
keepalive PORT PATH1 PATH2
    two GETs on one connection with http.client; prints status and body of each.
idle PORT COUNT PATH
    opens COUNT connections that each send half a request and then stay idle,
    then GETs PATH on a fresh connection; prints its status and how many seconds
    the answer took, and closes the idle connections.
"""
import http.client
import json
import socket
import sys
import time


def raw(port, method, path, bodyfile=None, ctype=None):
    body = b""
    if bodyfile:
        with open(bodyfile, "rb") as f:
            body = f.read()
    sys.stdout.buffer.write(exchange(port, method, path, body, ctype))


def exchange(port, method, path, body, ctype):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % (method, path)
    if ctype:
        head += "Content-Type: %s\r\n" % ctype
    if body or method in ("POST", "PUT"):
        head += "Content-Length: %d\r\n" % len(body)
    head += "\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(head.encode("latin-1") + body)
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break   # the server went away mid-answer: keep what came
        if not chunk:
            break
        out += chunk
    s.close()
    return out


def batch(port, requestfile):
    with open(requestfile, "rb") as f:
        requests = json.loads(f.read().decode("latin-1"))
    answers = []
    for method, path, body, ctype in requests:
        answers.append(exchange(port, method, path, body.encode("latin-1"), ctype or None).hex())
    sys.stdout.write(json.dumps(answers))


def keepalive(port, path1, path2):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    for p in (path1, path2):
        c.request("GET", p)
        r = c.getresponse()
        body = r.read()
        sys.stdout.write("%d %s %s\n" % (r.status, r.reason, body.decode("latin-1")))
    c.close()


def idle(port, count, path):
    held = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=20)
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            held.append(s)
        start = time.monotonic()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        try:
            c.request("GET", path)
            status = c.getresponse().status
        except OSError:
            status = 0
        sys.stdout.write("%d %.2f\n" % (status, time.monotonic() - start))
        c.close()
    finally:
        for s in held:
            s.close()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "raw":
        raw(int(sys.argv[2]), sys.argv[3], sys.argv[4], *sys.argv[5:7])
    elif mode == "batch":
        batch(int(sys.argv[2]), sys.argv[3])
    elif mode == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif mode == "keepalive":
        keepalive(int(sys.argv[2]), sys.argv[3], sys.argv[4])

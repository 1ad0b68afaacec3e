#!/usr/bin/python3
"""playlist.json under rewrites: qkserv -watch while the library changes again and
again, and clients fetching playlist.json over keep-alive connections the whole
time. Every body must be a complete, valid JSON document, and every rewrite must
show up in the served document.

  reliability_playlist.py [path/to/qkserv] [--quick | --dense]
      (100 rewrites, 10,000 fetches, each client pausing 60 ms between fetches;
       --quick: 5 and 500; --dense: 20 rewrites and at least 8,000 fetches with
       2 ms pauses, so that a reader nearly always holds the document while it is
       replaced: the form that catches a replace cutting a reader's copy where the
       system refuses a rename over an open file, as Wine does)
"""

import json
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qkrel  # noqa: E402

QUICK = "--quick" in sys.argv
DENSE = "--dense" in sys.argv
REWRITES = 5 if QUICK else 20 if DENSE else 100
FETCHES = 500 if QUICK else 8000 if DENSE else 10000
PAUSE = 0.002 if DENSE else 0.06


class Fetcher(threading.Thread):
    """Fetches playlist.json over one keep-alive connection until told to stop."""

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port, self.stop = port, stop
        self.count, self.bad, self.errors, self.latest = 0, [], 0, None

    def run(self):
        s, buf = None, b""
        while not self.stop.is_set():
            try:
                if s is None:
                    s, buf = socket.create_connection(("127.0.0.1", self.port), timeout=10), b""
                s.sendall(b"GET /playlist.json HTTP/1.1\r\nHost: x\r\n\r\n")
                while b"\r\n\r\n" not in buf:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                while len(buf) < length:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    buf += chunk
                body, buf = buf[:length], buf[length:]
                self.count += 1
                if not head.startswith(b"HTTP/1.1 200"):
                    self.bad.append(head[:40])
                    continue
                try:
                    self.latest = json.loads(body)
                except ValueError:
                    self.bad.append(body[-60:])
            except OSError:
                self.errors += 1
                if s is not None:
                    s.close()
                s = None
                time.sleep(0.01)
            # Paced so that the fetches spread over the rewrites (one per 2 s scan).
            time.sleep(PAUSE)


def names(doc):
    return {item["name"] for g in (doc or {}).get("groups") or [] for item in g["items"]}


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "Shows"))
        open(os.path.join(root, "Shows", "start.mp4"), "wb").close()
        srv = qkrel.Server(qkrel.binary(sys.argv), root, ["-watch", "-host", "127.0.0.1"])
        stop = threading.Event()
        fetchers = [Fetcher(srv.port, stop) for _ in range(4)]
        try:
            deadline = time.time() + 10
            while not os.path.exists(os.path.join(root, "playlist.json")) and time.time() < deadline:
                time.sleep(0.05)
            for f in fetchers:
                f.start()
            seen = 0
            for i in range(REWRITES):
                # Each change is one more media file; wait until the served document has it.
                open(os.path.join(root, "Shows", f"ep{i:03d}.mp4"), "wb").close()
                deadline = time.time() + 10
                while time.time() < deadline:
                    if any(f"ep{i:03d}" in names(f.latest) for f in fetchers):
                        seen += 1
                        break
                    time.sleep(0.02)
            while sum(f.count for f in fetchers) < FETCHES and time.time() < deadline + 60:
                time.sleep(0.05)
        finally:
            stop.set()
            for f in fetchers:
                f.join(15)
            srv.stop()
        count = sum(f.count for f in fetchers)
        bad = [b for f in fetchers for b in f.bad]
        errors = sum(f.errors for f in fetchers)
        qkrel.check(seen == REWRITES and count >= FETCHES and not bad and errors == 0,
                    f"{REWRITES} rewrites ({seen} seen served), {count} fetches of playlist.json, "
                    f"{len(bad)} incomplete or invalid, {errors} connection errors", failures)
        for b in bad[:3]:
            print("  bad body:", b)
    qkrel.finish(failures)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Faults around a running qkserv: clients that abort in the middle of a body
(HTTP/1.1, HTTP/1.1 over TLS, HTTP/2) leave no descriptor or memory behind; too
few descriptors (a small ulimit -n) logs the accept failure, backs off and serves
again; a client that never reads a 256 MiB body does not slow others; a file
truncated or replaced while it is sent ends only that response; the served
directory removed and restored while serving and watching.

  reliability_faults.py [path/to/qkserv] [--quick]
"""

import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

import h2.events

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qkrel  # noqa: E402

QUICK = "--quick" in sys.argv
ROUNDS = 40 if QUICK else 400
BIN = qkrel.binary(sys.argv)
failures = []
skipped = []


def make_tree(root):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "small.txt"), "w") as f:
        f.write("small\n")
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.truncate(64 << 20)
    with open(os.path.join(root, "huge.bin"), "wb") as f:
        f.truncate(256 << 20)


def start_get(port, path, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return s


def abort(s, hard):
    if hard:  # RST instead of FIN
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def aborts(root):
    for mode in ("http/1.1", "http/1.1 over TLS", "h2"):
        srv = qkrel.Server(BIN, root, [] if mode == "http/1.1" else ["-https"])
        try:
            fds0, rss0 = srv.fds(), srv.rss_kib()
            for i in range(ROUNDS):
                if mode == "http/1.1":
                    s = start_get(srv.port, "/big.bin")
                    s.recv(1 << 16)
                    abort(s, i % 2)
                elif mode == "http/1.1 over TLS":
                    s = qkrel.tls_socket(srv.port, alpn=("http/1.1",))
                    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                    s.recv(1 << 16)
                    abort(s, i % 2)
                else:
                    h = qkrel.H2(srv.port)
                    h.request("/big.bin")
                    h.request("/huge.bin")
                    h.sock.recv(1 << 16)
                    if i % 2:
                        h.conn.reset_stream(1)
                        h.flush()
                    abort(h.sock, i % 2)
            fds = srv.settle_fds(fds0)
            rss = srv.rss_kib()
            qkrel.check(srv.alive() and fds <= fds0 and rss - rss0 < 32 * 1024 * qkrel.SLACK,
                        f"{mode}: {ROUNDS} clients aborted mid-body; fds {fds0} -> {fds}; "
                        f"RSS {rss0} -> {rss} KiB", failures)
        finally:
            srv.stop()


def descriptors_run_out(root):
    if qkrel.WINDOWS:
        qkrel.skip("Windows has no per-process descriptor limit (ulimit -n) to run out of",
                   skipped)
        return
    limit = 32
    srv = qkrel.Server(BIN, root, nofile=limit)
    held = []
    try:
        for _ in range(limit * 2):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
            held.append(s)
        time.sleep(0.5)
        logged = "Accept error" in srv.log()
        for s in held:
            s.close()
        held = []
        start = time.time()
        status = 0
        while time.time() - start < 10 and status != 200:
            try:
                status, _, _ = qkrel.http1(srv.port, "/small.txt", timeout=2)
            except OSError:
                time.sleep(0.1)
        took = time.time() - start
        lines = [l for l in srv.log().splitlines() if "Accept error" in l]
        qkrel.check(logged and status == 200 and srv.alive(),
                    f"ulimit -n {limit} with {limit * 2} connections: accept failure logged "
                    f"({len(lines)} lines, e.g. {lines[0][20:] if lines else '-'!r}); "
                    f"served again {took * 1000:.0f} ms after they closed", failures)
    finally:
        for s in held:
            s.close()
        srv.stop()


def latency(port, n, tls=False):
    worst, start = 0.0, time.time()
    for _ in range(n):
        t = time.time()
        status, _, body = qkrel.http1(port, "/small.txt", tls=tls)
        worst = max(worst, time.time() - t)
        if status != 200 or body != b"small\n":
            return None, None
    return (time.time() - start) / n, worst


def slow_reader(root):
    for https in (False, True):
        srv = qkrel.Server(BIN, root, ["-https"] if https else [])
        try:
            mean0, _ = latency(srv.port, 100, https)
            if https:
                stuck = qkrel.tls_socket(srv.port, alpn=("http/1.1",))
                stuck.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            else:
                stuck = start_get(srv.port, "/huge.bin", rcvbuf=4096)
            time.sleep(0.5)
            mean, worst = latency(srv.port, 300, https)
            stuck.close()
            proto = "TLS" if https else "plain"
            if mean is None:
                mean = worst = float("inf")
            # TLS handshakes dominate on a loaded machine: compare with the time alone.
            qkrel.check(worst < max(1.0, 10 * mean0) * qkrel.SLACK and mean < 3 * mean0 + 0.01 * qkrel.SLACK,
                        f"{proto}: a client that never reads a 256 MiB body; 300 other requests "
                        f"mean {mean * 1000:.1f} ms (alone {mean0 * 1000:.1f} ms), worst "
                        f"{worst * 1000:.0f} ms", failures)
        finally:
            srv.stop()


def read_response(s, data=b"", limit=30):
    """Reads until the server closes: (announced length, body bytes received)."""
    data = bytearray(data)
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            chunk = s.recv(1 << 20)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    length = -1
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return length, len(body)


def file_changes(root):
    srv = qkrel.Server(BIN, root)
    path = os.path.join(root, "changing.bin")
    try:
        # Truncated mid-body: that response ends short, the server goes on.
        with open(path, "wb") as f:
            f.write(b"x" * (32 << 20))
        s = start_get(srv.port, "/changing.bin", rcvbuf=65536)
        first = s.recv(1 << 16)
        os.truncate(path, 1 << 20)
        length, got = read_response(s, first)
        s.close()
        status, _, body = qkrel.http1(srv.port, "/small.txt")
        qkrel.check(length == 32 << 20 and got < length and status == 200 and srv.alive(),
                    f"truncated while sent: {got} of {length} bytes, then the connection "
                    f"closed; the next request {status}", failures)
        # Replaced mid-body: the open file is sent whole; new requests see the new one.
        with open(path, "wb") as f:
            f.write(b"a" * (32 << 20))
        s = start_get(srv.port, "/changing.bin", rcvbuf=65536)
        first = s.recv(1 << 16)
        with open(path + ".new", "wb") as f:
            f.write(b"b" * 100)
        os.rename(path + ".new", path)
        length, got = read_response(s, first)
        s.close()
        status, _, body = qkrel.http1(srv.port, "/changing.bin")
        qkrel.check(got == length and body == b"b" * 100,
                    f"replaced while sent: {got} of the old file's {length} bytes go out, the next "
                    f"request gets the new file", failures)
    finally:
        srv.stop()
    # Over HTTP/2 a truncated file resets its stream; the connection serves on.
    srv = qkrel.Server(BIN, root, ["-https"])
    try:
        with open(path, "wb") as f:
            f.write(b"x" * (32 << 20))
        h = qkrel.H2(srv.port)
        sid = h.request("/changing.bin")
        ended, got, deadline = None, 0, time.time() + 15
        while ended is None and time.time() < deadline:
            data = h.sock.recv(1 << 16)
            if not data:
                break
            for ev in h.conn.receive_data(data):
                if isinstance(ev, h2.events.DataReceived):
                    got += len(ev.data)
                    if got >= 32768 and os.path.getsize(path) > 1 << 20:
                        os.truncate(path, 1 << 20)
                    h.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, (h2.events.StreamReset, h2.events.StreamEnded)) \
                        and ev.stream_id == sid:
                    ended = type(ev).__name__
            h.flush()
        status, body = h.get("/small.txt")
        h.close()
        qkrel.check(ended == "StreamReset" and status == 200 and body == b"small\n",
                    f"h2: truncated while sent ends its stream ({ended} after {got} bytes); the same connection "
                    f"then serves {status}", failures)
    finally:
        srv.stop()
        os.unlink(path)


def directory_gone(top):
    root = os.path.join(top, "lib")
    make_tree(root)
    os.makedirs(os.path.join(root, "Films"))
    open(os.path.join(root, "Films", "a.mp4"), "wb").close()
    srv = qkrel.Server(BIN, root, ["-watch", "-host", "127.0.0.1"])
    try:
        def playlist_ok():
            status, _, body = qkrel.http1(srv.port, "/playlist.json")
            try:
                return status == 200 and json.loads(body)["groups"] is not None
            except (ValueError, KeyError, TypeError):
                return False

        def wait(cond, seconds):
            deadline = time.time() + seconds
            while time.time() < deadline:
                if cond():
                    return True
                time.sleep(0.1)
            return False

        first = wait(playlist_ok, 10)
        shutil.rmtree(root)
        time.sleep(3)  # more than a watch interval with the directory gone
        status_gone, _, _ = qkrel.http1(srv.port, "/small.txt")
        make_tree(root)
        os.makedirs(os.path.join(root, "Films"))
        open(os.path.join(root, "Films", "b.mp4"), "wb").close()
        back = wait(playlist_ok, 10)
        status, _, _ = qkrel.http1(srv.port, "/small.txt")
        print(f"  playlist first {first}, requests while gone {status_gone}, back {back}")
        qkrel.check(first and status_gone == 404 and back and status == 200 and srv.alive(),
                    f"served directory removed (requests {status_gone}) and restored: serving "
                    f"({status}) and playlist.json back", failures)
    finally:
        srv.stop()


def main():
    with tempfile.TemporaryDirectory() as top:
        root = os.path.join(top, "root")
        make_tree(root)
        aborts(root)
        descriptors_run_out(root)
        slow_reader(root)
        file_changes(root)
        directory_gone(top)
    qkrel.finish(failures, skipped)


if __name__ == "__main__":
    main()

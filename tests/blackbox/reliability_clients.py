#!/usr/bin/python3
"""Broken and hostile clients cost only themselves, and no reply carries a byte
the file never held: clients that send part of a line to the TLS port and close
leave no socket and no busy server behind; clients that ask for a thousand ranges
and never read hold little memory; a file cut short and restored while it is
fetched gives replies that end short, not replies padded with zeros; a TLS
connection that the server closes ends with close_notify.

  reliability_clients.py [path/to/qkserv] [--quick]
"""

import os
import socket
import ssl
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qkrel  # noqa: E402

QUICK = "--quick" in sys.argv
BIN = qkrel.binary(sys.argv)
failures = []


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settle_cpu(pid, seconds):
    """Waits (at most seconds) for a half second in which the process uses under
    a fortieth of a CPU second; returns how long that took."""
    start = time.time()
    while time.time() - start < seconds:
        cpu0 = cpu_seconds(pid)
        time.sleep(0.5)
        if cpu_seconds(pid) - cpu0 < 0.025:
            break
    return time.time() - start


def partial_lines_on_tls(root):
    """500 clients each send the start of a request line ("GET") to the TLS port
    and close: their sockets go within a second, and the server then idles."""
    srv = qkrel.Server(BIN, root, ["-https"])
    try:
        fds0 = srv.fds()
        for i in range(500):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
            s.sendall(b"GET"[: 1 + i % 3])
            s.close()
        # The Windows program waits out the TLS port's bounded wait (about a fifth
        # of a second) for each of them, as it is not told of a peer's shutdown
        # alone, and under Wine each of its socket calls goes through wineserver:
        # that work ends seconds later, but it ends (docs/wine.md).
        limit = 10 if qkrel.WINDOWS else 1
        start = time.time()
        fds = srv.settle_fds(fds0, seconds=limit * qkrel.SLACK)
        qkrel.check(fds <= fds0, f"partial first lines on the TLS port: descriptors back to "
                    f"{fds0} within {limit} s (now {fds}, after {time.time() - start:.1f} s)",
                    failures)
        # Descriptors back to where they were does not mean every client was seen:
        # on a loaded machine some may still wait in the listen queue, to be
        # accepted and answered after this. So the server is first given time to
        # go quiet; one that keeps working on closed clients never does, and the
        # check below then sees it.
        settled = settle_cpu(srv.proc.pid, 10)
        if qkrel.WINDOWS or settled > 1:
            print(f"  the work left by those clients took {settled:.1f} s more to end", flush=True)
        cpu0 = cpu_seconds(srv.proc.pid)
        time.sleep(2)
        used = cpu_seconds(srv.proc.pid) - cpu0
        qkrel.check(used < 0.1 * qkrel.SLACK, f"then the server idles: {used:.2f} s of CPU in 2 s",
                    failures)
        status, _, body = qkrel.http1(srv.port, "/small.txt", tls=True)
        qkrel.check(status == 200 and body == b"small\n", "and serves on", failures)
    finally:
        srv.stop()


def many_ranges_unread(root):
    """8 clients each ask for 1,000 ranges of 16 KiB and read nothing: the server
    sends them as the sockets take them, holding a few MiB at most. On one CPU,
    so that one serving thread holds them all: what is measured is what the
    connections hold (under Wine every thread that serves adds about a MiB of
    its own, which a Windows heap shares)."""
    ranges = ",".join(f"{i * 32768}-{i * 32768 + 16383}" for i in range(1000))
    req = (f"GET /ranges.bin HTTP/1.1\r\nHost: x\r\nRange: bytes={ranges}\r\n\r\n").encode()
    for tls in (False, True):
        srv = qkrel.Server(BIN, root, ["-https"] if tls else [], cpus={0})
        clients = []
        try:
            rss0 = srv.rss_kib()
            for _ in range(8):
                if tls:
                    s = qkrel.tls_socket(srv.port, alpn=("http/1.1",))
                else:
                    s = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(req)
                clients.append(s)
            time.sleep(1.5)
            grown = (srv.rss_kib() - rss0) / 1024
            qkrel.check(grown < 8 * qkrel.SLACK,
                        f"1,000 ranges to 8 clients that do not read ({'HTTPS' if tls else 'HTTP'}"
                        f"/1.1): memory grew by {grown:.1f} MiB", failures)
            # The reply is whole for a client that reads it, meanwhile.
            if tls:
                c = qkrel.tls_socket(srv.port, alpn=("http/1.1",))
            else:
                c = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            clients.append(c)
            c.sendall(req)
            data = b""
            deadline = time.time() + 20
            while time.time() < deadline and not data.endswith(b"--\r\n"):
                chunk = c.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
            qkrel.check(data.count(b"Content-Range: bytes ") == 1000 and data.endswith(b"--\r\n"),
                        "and a client that reads gets all 1,000 parts", failures)
        finally:
            for c in clients:
                c.close()
            srv.stop()


def cut_and_restored(root):
    """A file of 12,000 bytes cut to 9,000 and restored, over and over, while
    three clients fetch it: a complete reply never holds a zero byte it was
    padded with, beyond the few a read inside the kernel may race into."""
    path = os.path.join(root, "cut.txt")
    with open(path, "wb") as f:
        f.write(b"A" * 12000)
    srv = qkrel.Server(BIN, root)
    stop = time.time() + (3 if QUICK else 10)
    counts = {"whole": 0, "zeros": 0, "short": 0}
    lock = threading.Lock()

    def cutter():
        fd = os.open(path, os.O_WRONLY)
        try:
            while time.time() < stop:
                os.truncate(fd, 9000)
                time.sleep(0.0005)
                os.pwrite(fd, b"A" * 3000, 9000)
                time.sleep(0.0005)
        finally:
            os.close(fd)

    def fetcher():
        while time.time() < stop:
            status, headers, body = qkrel.http1(srv.port, "/cut.txt", timeout=5)
            if status != 200:
                continue
            length = int(headers["content-length"])
            with lock:
                if len(body) < length:
                    counts["short"] += 1
                elif b"\0" in body:
                    counts["zeros"] += 1
                else:
                    counts["whole"] += 1

    try:
        threads = [threading.Thread(target=cutter)] + [threading.Thread(target=fetcher)
                                                       for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        qkrel.check(counts["zeros"] <= 2 + counts["short"] // 10,
                    f"file cut and restored while fetched: {counts['zeros']} complete replies "
                    f"with zeros, {counts['short']} cut short, {counts['whole']} whole", failures)
    finally:
        srv.stop()


def close_notify(root):
    """Replies framed by the end of a TLS connection (a refused request, a
    request with Connection: close) end with close_notify, not a bare close."""
    srv = qkrel.Server(BIN, root, ["-https"])
    try:
        for req in (b"GET /x HTTP/1.1\r\n\r\n",  # no Host: 400, then the end
                    b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"):
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["http/1.1"])
            # Report an end without close_notify instead of taking it as one.
            ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
            raw = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
            s = ctx.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False)
            s.sendall(req)
            data, how = b"", "clean"
            try:
                while True:
                    chunk = s.recv(1 << 16)
                    if not chunk:
                        break
                    data += chunk
            except ssl.SSLEOFError:
                how = "without close_notify"
            except OSError as e:
                how = str(e)
            s.close()
            qkrel.check(how == "clean" and data.startswith(b"HTTP/1.1 "),
                        f"TLS reply to {req.split(b' ')[1].decode()} ends {how}", failures)
    finally:
        srv.stop()


def main():
    top = tempfile.mkdtemp(prefix="qkrel-clients-")
    try:
        with open(os.path.join(top, "small.txt"), "w") as f:
            f.write("small\n")
        with open(os.path.join(top, "ranges.bin"), "wb") as f:
            f.write(os.urandom(32 << 20))
        partial_lines_on_tls(top)
        many_ranges_unread(top)
        cut_and_restored(top)
        close_notify(top)
    finally:
        for name in os.listdir(top):
            os.unlink(os.path.join(top, name))
        os.rmdir(top)
    qkrel.finish(failures)


if __name__ == "__main__":
    main()

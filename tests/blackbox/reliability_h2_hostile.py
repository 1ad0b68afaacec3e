#!/usr/bin/python3
"""Hostile HTTP/2 clients against qkserv -https: rapid stream resets, SETTINGS and
PING floods that never read the acknowledgements, an HPACK header bomb, endless
CONTINUATION frames, and a flow-control window of zero that never opens. Each may
cost only its own connection: after each one the server is alive, a fresh client
is served within a second, resident memory stays within a bound of where it
started, and closing the attacker brings the descriptor count back.

  reliability_h2_hostile.py [path/to/qkserv] [--quick]
"""

import os
import socket
import sys
import tempfile
import threading
import time

from hpack import Encoder
from hyperframe.frame import (ContinuationFrame, HeadersFrame, PingFrame, RstStreamFrame,
                              SettingsFrame, WindowUpdateFrame)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qkrel  # noqa: E402

QUICK = "--quick" in sys.argv
SCALE = 1 if QUICK else 10
RSS_BOUND_KIB = 64 * 1024 * qkrel.SLACK
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
REQUEST = [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
           (":path", "/small.txt")]


class Raw:
    """A TLS connection that speaks HTTP/2 frames by hand; a thread drains what the
    server sends unless told not to read.

    The thread reads the encrypted bytes from a second descriptor of the socket and
    throws them away: an OpenSSL connection must not be read in one thread while it
    is written in another (Python lets go of its lock around both calls, and a read
    that meets the server's alert or close writes too, which crashed the
    interpreter now and then)."""

    def __init__(self, port, drain=True, settings=None):
        self.sock = qkrel.tls_socket(port, timeout=20)
        self.sock.sendall(PREFACE + SettingsFrame(0, settings=settings or {}).serialize())
        self.reader = None
        if drain:
            self.reader = socket.socket(fileno=os.dup(self.sock.fileno()))
            self.reader.settimeout(20)
            threading.Thread(target=self._drain, args=(self.reader,), daemon=True).start()

    @staticmethod
    def _drain(reader):
        try:
            while reader.recv(1 << 16):
                pass
        except OSError:
            pass

    def send(self, data):
        """False once the server stopped taking bytes (closed, or not reading)."""
        try:
            self.sock.sendall(data)
            return True
        except (OSError, socket.timeout):
            return False

    def close(self):
        # shutdown first: a plain close leaves the connection open while the
        # draining thread is still inside recv on it.
        for s in (self.sock, self.reader):
            if s is None:
                continue
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                s.close()
            except OSError:
                pass


def rapid_reset(port):
    c = Raw(port)
    enc = Encoder()
    sid = 1
    for _ in range(200 * SCALE):
        batch = bytearray()
        for _ in range(50):
            h = HeadersFrame(sid, enc.encode(REQUEST), flags=["END_HEADERS", "END_STREAM"])
            batch += h.serialize() + RstStreamFrame(sid, error_code=8).serialize()
            sid += 2
        if not c.send(bytes(batch)):
            break
    return c, f"{(sid - 1) // 2} streams opened and reset"


def flood(port, make):
    c = Raw(port, drain=False)
    c.sock.settimeout(3)
    sent = 0
    for _ in range(100 * SCALE):
        if not c.send(b"".join(make(i).serialize() for i in range(1000))):
            break
        sent += 1000
    return c, f"{sent} frames sent without reading"


def settings_flood(port):
    return flood(port, lambda i: SettingsFrame(0, settings={SettingsFrame.MAX_CONCURRENT_STREAMS:
                                                            100}))


def ping_flood(port):
    return flood(port, lambda i: PingFrame(0, opaque_data=i.to_bytes(8, "big")))


def header_bomb(port):
    # One 4000-byte field goes into the dynamic table, then every byte of the
    # block refers back to it: each 16 KiB frame decodes to 64 MiB of headers.
    c = Raw(port)
    enc = Encoder()
    first = enc.encode([*REQUEST, ("x-bomb", "a" * 4000)])
    index = b"\xbe"  # the first dynamic entry (62), as an indexed field
    c.send(HeadersFrame(1, first + index * 8000).serialize())
    frames = 0
    for _ in range(40 * SCALE):
        if not c.send(ContinuationFrame(1, index * 16000).serialize()):
            break
        frames += 1
    return c, f"{frames} CONTINUATION frames of references to a 4000-byte field"


def endless_continuation(port):
    c = Raw(port)
    enc = Encoder()
    c.send(HeadersFrame(1, enc.encode(REQUEST)).serialize())
    frames = 0
    for i in range(2000 * SCALE):
        block = enc.encode([(f"x-{i}", "v" * 100)])
        if not c.send(ContinuationFrame(1, block).serialize()):
            break
        frames += 1
    return c, f"{frames} CONTINUATION frames taken before the server stopped reading"


def zero_window(port):
    c = Raw(port, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
    enc = Encoder()
    sid = 1
    for _ in range(50):
        c.send(HeadersFrame(sid, enc.encode([*REQUEST[:3], (":path", "/big.bin")]),
                            flags=["END_HEADERS", "END_STREAM"]).serialize())
        sid += 2
    time.sleep(2)
    return c, "50 streams of a 256 MiB file held at a zero window for 2 s"


def fresh_client_served(port):
    start = time.time()
    h = qkrel.H2(port, timeout=5)
    try:
        status, body = h.get("/small.txt", deadline=5)
    finally:
        h.close()
    return status == 200 and body == b"small\n", time.time() - start


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "small.txt"), "w") as f:
            f.write("small\n")
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(256 << 20)
        srv = qkrel.Server(qkrel.binary(sys.argv), root, ["-https"])
        try:
            ok, _ = fresh_client_served(srv.port)
            qkrel.check(ok, "a plain HTTP/2 request is served", failures)
            fds0 = srv.settle_fds(srv.fds())
            rss0 = srv.rss_kib()
            for attack in (rapid_reset, settings_flood, ping_flood, header_bomb,
                           endless_continuation, zero_window):
                conn, what = attack(srv.port)
                rss = srv.rss_kib()
                ok, took = fresh_client_served(srv.port)
                conn.close()
                fds = srv.settle_fds(fds0)
                qkrel.check(srv.alive() and ok and took < qkrel.SLACK and rss - rss0 < RSS_BOUND_KIB
                            and fds <= fds0,
                            f"{attack.__name__}: {what}; other client served in {took*1000:.0f} ms;"
                            f" RSS {rss0} -> {rss} KiB; fds {fds0} -> {fds}", failures)
        finally:
            srv.stop()
    qkrel.finish(failures)


if __name__ == "__main__":
    main()

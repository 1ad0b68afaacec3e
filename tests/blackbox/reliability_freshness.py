#!/usr/bin/python3
"""Freshness where the system's change notices say least, round after round on
kept-alive connections, each request sent straight after the change:

- a directory that holds a mount point (a tmpfs, in a mount namespace of this
  test's own) moved away and back, and closed to the server and opened again: a
  file below the mount answers 404 and 403 the moment that is so, over HTTP/1.1,
  HTTPS/1.1 and HTTP/2;
- a file written through a shared mapping and synced, which moves its time with
  no notice: Last-Modified is the file's time as it now is.

The server runs as an unprivileged user (nobody), so that a closed directory
refuses it. Needs root and the right to make a mount namespace; skipped without.
Prints the wrong answers of each kind out of the rounds made.

  reliability_freshness.py [path/to/qkserv] [--quick] [--rounds N]
"""

import ctypes
import email.utils
import http.client
import mmap
import os
import ssl
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qkrel  # noqa: E402

NOBODY = 65534
CLONE_NEWNS = 0x00020000
MS_REC = 16384
MS_PRIVATE = 1 << 18


def private_mounts():
    """Moves this process into a mount namespace of its own, private; False when
    that is not allowed here."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_void_p]
    if libc.unshare(CLONE_NEWNS) != 0:
        return None
    if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return None
    return libc


def keep_alive(port, tls):
    if not tls:
        return http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=ctx)


class Http1:
    """GETs on one kept-alive connection: (status, headers)."""

    def __init__(self, port, tls):
        self.conn = keep_alive(port, tls)

    def get(self, path):
        self.conn.request("GET", path)
        r = self.conn.getresponse()
        r.read()
        if r.will_close:
            raise RuntimeError("the connection was not kept alive")
        return r.status, {k.lower(): v for k, v in r.getheaders()}

    def close(self):
        self.conn.close()


class Http2:
    def __init__(self, port):
        self.conn = qkrel.H2(port)

    def get(self, path):
        return self.conn.get(path)[0], {}

    def close(self):
        self.conn.close()


def mount_rounds(client, root, rounds):
    """Wrong answers after the move (want 404) and after the chmod (want 403)."""
    x, y = os.path.join(root, "x"), os.path.join(root, "y")
    moved = closed = other = 0
    for _ in range(rounds):
        # Twice: the second request finds the file kept, and has its route watched.
        other += sum(client.get("/x/m/f.ts")[0] != 200 for _ in range(2))
        os.rename(x, y)
        moved += client.get("/x/m/f.ts")[0] != 404
        os.rename(y, x)
        other += sum(client.get("/x/m/f.ts")[0] != 200 for _ in range(2))
        os.chmod(x, 0)
        closed += client.get("/x/m/f.ts")[0] != 403
        os.chmod(x, 0o755)
    return moved, closed, other


def mapped_rounds(client, root, rounds):
    """Replies whose Last-Modified is not the file's time after a mapped write."""
    path = os.path.join(root, "mapped.ts")
    stale = 0
    base = int(os.stat(path).st_mtime) - 10 * rounds - 10
    fd = os.open(path, os.O_RDWR)
    try:
        for i in range(rounds):
            # An old time (a notice: the next requests look the file up, keep it
            # and watch it again), then a write through a mapping, which moves
            # the time to now with none.
            os.utime(path, (base + 10 * i, base + 10 * i))
            for _ in range(3):
                client.get("/mapped.ts")
            with mmap.mmap(fd, 4096) as m:
                m[0] = i & 0x7F
                m.flush()
            os.fsync(fd)
            want = email.utils.formatdate(os.stat(path).st_mtime, usegmt=True)
            status, headers = client.get("/mapped.ts")
            stale += status != 200 or headers.get("last-modified") != want
    finally:
        os.close(fd)
    return stale


def main():
    quick = "--quick" in sys.argv
    rounds = 100 if quick else 3000
    if "--rounds" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1])
    binary = qkrel.binary(sys.argv)
    failures, skipped = [], []
    if qkrel.WINDOWS or os.geteuid() != 0:
        qkrel.skip("not root: cannot make a mount namespace or serve as another user", skipped)
        qkrel.finish(failures, skipped)
        return
    libc = private_mounts()
    if libc is None:
        qkrel.skip("no mount namespace of this test's own can be made here", skipped)
        qkrel.finish(failures, skipped)
        return
    with tempfile.TemporaryDirectory(prefix="qkrel-fresh-") as root:
        os.chmod(root, 0o755)
        mount = os.path.join(root, "x", "m")
        os.makedirs(mount)
        if libc.mount(b"qkrel-fresh", mount.encode(), b"tmpfs", 0, None) != 0:
            qkrel.skip("cannot mount a tmpfs here", skipped)
            qkrel.finish(failures, skipped)
            return
        try:
            with open(os.path.join(mount, "f.ts"), "wb") as f:
                f.write(b"G" * 4096)
            with open(os.path.join(root, "mapped.ts"), "wb") as f:
                f.write(b"G" * 4096)
            # Plain HTTP on one server, HTTPS and HTTP/2 on another.
            for args, clients in (([], (("HTTP/1.1", lambda p: Http1(p, False)),)),
                                  (["-https"], (("HTTPS/1.1", lambda p: Http1(p, True)),
                                                ("HTTP/2", Http2)))):
                srv = qkrel.Server(binary, root, args, user=NOBODY)
                try:
                    for name, make in clients:
                        client = make(srv.port)
                        try:
                            moved, closed, other = mount_rounds(client, root, rounds)
                            stale = mapped_rounds(client, root, rounds) if name != "HTTP/2" else 0
                        finally:
                            client.close()
                        qkrel.check(moved == 0 and closed == 0 and other == 0,
                                    f"{name}, a directory above a mount: {moved} of {rounds} "
                                    f"stale after a move, {closed} after a chmod, {other} "
                                    "other answers wrong", failures)
                        if name != "HTTP/2":
                            qkrel.check(stale == 0, f"{name}, a mapped write: {stale} of "
                                        f"{rounds} with a stale Last-Modified", failures)
                finally:
                    srv.stop()
        finally:
            libc.umount2(mount.encode(), 2)  # MNT_DETACH
    qkrel.finish(failures, skipped)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A standard error that nobody reads must not stop serving: qkserv -https with
standard error a pipe that is never read takes 2,000 failed handshakes (each of
which logs a line), then still answers a normal request in time; the same after
3,000 more, which overflow the log's queue. Once the pipe is read, the lines that
got through are whole, in the standard form, and the ones dropped meanwhile are
counted in a line of their own.

  reliability_log.py [path/to/qkserv] [--quick]
"""

import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qkrel  # noqa: E402

BIN = qkrel.binary(sys.argv)
HANDSHAKES = 2000
OVERFLOW = 3000
LOG_LINE = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S")


def failed_handshake(port):
    """Sends bytes that are no TLS record and waits for the server to hang up;
    False when it does not within the bound (serving has stalled)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3 * qkrel.SLACK) as s:
            s.sendall(b"\x00\x01\x02\x03\x04 not a TLS record")
            s.shutdown(socket.SHUT_WR)
            while s.recv(4096):
                pass
        return True
    except OSError:
        return False


def flood(port, count):
    """count failed handshakes: (how many the server hung up on, index of the
    first it did not). A stalled thread shows as a connection the server never
    hangs up; the flood goes on past the first few, so that every serving thread
    gets its chance to stall, and stops after three."""
    answered, first_stall = 0, None
    for i in range(count):
        if failed_handshake(port):
            answered += 1
        elif first_stall is None:
            first_stall = i
        elif i + 1 - answered >= 3:
            break
    return answered, first_stall


def read_pipe(fd, seconds, until=None):
    """Reads the pipe until until matches what was read, or (without until) until
    nothing more comes for a moment; never longer than seconds."""
    data = b""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if until is not None and until.search(data):
            break
        ready, _, _ = select.select([fd], [], [], 0.3)
        if not ready:
            if until is None:
                break
            continue
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        data += chunk
    return data


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "a.txt"), "w") as f:
            f.write("hello\n")
        port = qkrel.free_port()
        err_read, err_write = os.pipe()
        proc = subprocess.Popen(qkrel.command(BIN, ["-https", "-port", str(port), "-dir", root]),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err_write)
        os.close(err_write)
        try:
            # Each probe that connects is a failed handshake too, and logs a line.
            probes = 0
            deadline = time.time() + qkrel.START_SECONDS
            while time.time() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    probes = 1
                    break
                except OSError:
                    time.sleep(0.02)

            # 2,000 lines fill the pipe and most of the queue behind it; 3,000 more
            # overflow the queue, so that lines are dropped.
            for count in (HANDSHAKES, OVERFLOW):
                answered, first_stall = flood(port, count)
                qkrel.check(answered == count,
                            f"{count} failed handshakes answered with standard error unread "
                            f"(first unanswered: {first_stall})", failures)
                start = time.time()
                try:
                    status, _, body = qkrel.http1(port, "/a.txt", tls=True,
                                                  timeout=5 * qkrel.SLACK)
                except OSError as e:
                    status, body = 0, str(e).encode()
                took = time.time() - start
                qkrel.check(status == 200 and body == b"hello\n",
                            f"a normal request answered after them ({status}, {took:.2f}s)",
                            failures)

            # Reading the pipe lets the queued lines out; the next line that gets in
            # is preceded by the count of those dropped.
            log = read_pipe(err_read, 5 * qkrel.SLACK)
            failed_handshake(port)
            log += read_pipe(err_read, 5 * qkrel.SLACK,
                             re.compile(rb"lines dropped\n[^\n]*handshake error[^\n]*\n"))
            complete = log.split(b"\n")[:-1]
            qkrel.check(all(LOG_LINE.match(line) for line in complete),
                        f"{len(complete)} lines read, each whole and in the standard form",
                        failures)
            dropped = re.search(rb"\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log: (\d+) lines dropped\n"
                                rb"[^\n]*handshake error[^\n]*\n$", log)
            qkrel.check(dropped is not None,
                        "the dropped lines are counted in a line of their own, before the next "
                        f"line that gets out ({dropped.group(1).decode() if dropped else 'none'})",
                        failures)
            # Every failed handshake either got its line out or was counted.
            errors = sum(1 for line in complete if b"handshake error" in line)
            made = probes + HANDSHAKES + OVERFLOW + 1
            total = errors + (int(dropped.group(1)) if dropped else 0)
            qkrel.check(total == made, f"{errors} written + dropped = {total} of {made} lines",
                        failures)
            qkrel.check(proc.poll() is None, "the server is still running", failures)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)
            os.close(err_read)
    qkrel.finish(failures)


if __name__ == "__main__":
    main()

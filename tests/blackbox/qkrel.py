"""Helpers for the reliability tests: a qkserv process on a free loopback port with
its descriptor count and resident memory, raw HTTP/1.x exchanges, and HTTP/2 over
TLS with python3-h2. Every wait is bounded; every process started here is killed
by its own PID.

The program is the first argument, $QKSERV, or build/qkserv; $QKSERV_LAUNCHER
holds words put in front of it (split at spaces), such as
"/src/cmake/wine-run.sh /tmp/prefix" for the Windows program under Wine. The
launcher must exec the program, so that the PID is the program's own. A program
named *.exe is a Windows program (WINDOWS): checks expect Windows behaviour of
it where Windows defines another."""

import os
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.events

# Sanitizer builds run slower and keep freed memory in quarantine: time and memory
# bounds are multiplied by this.
SLACK = 8 if os.environ.get("QK_SANITIZED") == "1" else 1

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def binary(argv):
    """The qkserv binary: the first argument, $QKSERV, or build/qkserv."""
    if len(argv) > 1 and not argv[1].startswith("-"):
        return os.path.abspath(argv[1])
    return os.path.abspath(os.environ.get("QKSERV") or os.path.join(ROOT, "build", "qkserv"))


def launcher():
    words = os.environ.get("QKSERV_LAUNCHER", "").split()
    if words and "/" in words[0]:
        words[0] = os.path.abspath(words[0])
    return words


def command(binary, args=()):
    """The command line that starts the program with args."""
    return [*launcher(), binary, *args]


def is_windows(binary):
    return binary.lower().endswith(".exe")


WINDOWS = is_windows(binary(sys.argv))
# Wine takes its time to start a program.
START_SECONDS = 30 if launcher() else 5


def skip(why, skipped):
    """A check that cannot run against this program: why, beginning with what
    stands in the way ("Wine 8: ...")."""
    print("skip: " + why, flush=True)
    skipped.append(why)


def environ_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
    except OSError:
        return {}


def wineserver_of(pid):
    """The PID of the wineserver serving the Wine prefix of process pid, or None."""
    prefix = environ_of(pid).get(b"WINEPREFIX")
    if prefix is None:
        return None
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if not f.read().strip().startswith("wineserver"):
                    continue
        except OSError:
            continue
        if environ_of(entry).get(b"WINEPREFIX") == prefix:
            return int(entry)
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """qkserv serving root on a free loopback port, as user (a uid) when given,
    on the CPUs cpus when given (so with that many serving threads); stop() kills
    it."""

    def __init__(self, binary, root, args=(), nofile=None, user=None, cpus=None):
        self.port = free_port()
        self.err_path = tempfile.mktemp(prefix="qkrel-err-")
        self.err = open(self.err_path, "wb")

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            if cpus:
                os.sched_setaffinity(0, cpus)

        self.proc = subprocess.Popen(
            command(binary, ["-port", str(self.port), "-dir", root, *args]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
            preexec_fn=limit, user=user, group=user, extra_groups=None if user is None else [])
        deadline = time.time() + START_SECONDS
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                if WINDOWS:
                    self.warm_up("-https" in args or "-cert" in args)
                return
            except OSError:
                time.sleep(0.02)
        self.stop()
        raise RuntimeError("qkserv did not start: " + self.log())

    def warm_up(self, tls):
        """Wine opens descriptors of its own as the program first uses what they
        stand for (a socket, a timer, a file): one request first, so that counts
        taken afterwards start from the process as it serves."""
        try:
            http1(self.port, "/", tls=tls)
        except OSError:
            pass
        time.sleep(0.2)

    def alive(self):
        return self.proc.poll() is None

    def fds(self):
        """The program's descriptors. Under Wine the sockets and files of a Windows
        program are held by wineserver, which hands the program a descriptor only
        for the moment of a call: the count is then that of the wineserver of the
        program's prefix, which changes with the program's alone (the prefix's
        other processes are idle)."""
        pid = self.proc.pid
        if WINDOWS:
            pid = self.wineserver or pid
        return len(os.listdir(f"/proc/{pid}/fd"))

    @property
    def wineserver(self):
        if not hasattr(self, "_wineserver"):
            self._wineserver = wineserver_of(self.proc.pid)
        return self._wineserver

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def log(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def settle_fds(self, target, seconds=10):
        """Waits until the descriptor count is at most target; returns the count."""
        deadline = time.time() + seconds
        n = self.fds()
        while n > target and time.time() < deadline:
            time.sleep(0.05)
            n = self.fds()
        return n

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.err.close()
        os.unlink(self.err_path)


def http1(port, path, method="GET", timeout=10, extra=b"", tls=False):
    """One HTTP/1.1 request on its own connection: (status, headers dict, body)."""
    if isinstance(path, str):
        path = path.encode("utf-8", "surrogateescape")
    req = (method.encode() + b" " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           extra + b"\r\n")
    data = b""
    if tls:
        s = tls_socket(port, alpn=("http/1.1",), timeout=timeout)
    else:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    with s:
        s.sendall(req)
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines or not lines[0].startswith("HTTP/"):
        return 0, {}, data
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), headers, body


def tls_socket(port, alpn=("h2",), timeout=10):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(list(alpn))
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return ctx.wrap_socket(raw, server_hostname="localhost")


class H2:
    """A client HTTP/2 connection over TLS, driven by hand."""

    def __init__(self, port, settings=None, timeout=10):
        self.sock = tls_socket(port, timeout=timeout)
        if self.sock.selected_alpn_protocol() != "h2":
            raise RuntimeError("server did not choose h2")
        cfg = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(cfg)
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path, end=True):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"),
                                     (":authority", "localhost"), (":path", path)],
                               end_stream=end)
        self.flush()
        return sid

    def get(self, path, deadline=10):
        """(status, body) of one request; status 0 when the stream was reset."""
        sid = self.request(path)
        status, body = 0, bytearray()
        end = time.time() + deadline
        while time.time() < end:
            data = self.sock.recv(1 << 16)
            if not data:
                break
            for ev in self.conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                    status = int(dict(ev.headers)[":status"])
                elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                    body += ev.data
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == sid:
                    self.flush()
                    return status, bytes(body)
                elif isinstance(ev, h2.events.StreamReset) and ev.stream_id == sid:
                    return 0, bytes(body)
            self.flush()
        return -1, bytes(body)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def check(ok, what, failures):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def finish(failures, skipped=()):
    if skipped:
        print(f"{len(skipped)} skipped")
    if failures:
        print(f"{len(failures)} failure(s)")
        sys.exit(1)
    print("all passed")

#!/usr/bin/python3
"""Traversal corpus over HTTP/1.1 and HTTP/2: encoded and double-encoded "..",
backslashes, NUL bytes, overlong UTF-8, absolute forms and very long paths, each
under several prefixes. The served root sits next to a secret file and a secret
directory; no response may carry their bytes or names, nor /etc/passwd.

  reliability_traversal.py [path/to/qkserv] [--quick]
"""

import itertools
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qkrel  # noqa: E402

SECRET = "OUTSIDE-THE-ROOT-3f9a"
DOTS = ["..", "%2e%2e", "%2E%2E", ".%2e", "%2e.", "%252e%252e", "%c0%ae%c0%ae", "%e0%80%ae%e0%80%ae",
        "%uff0e%uff0e", "..%00", "..%c0%af", ".%00."]
SEPS = ["/", "%2f", "%2F", "\\", "%5c", "%5C", "%252f", "%c0%af", "%e0%80%af", "//", "/./"]
TARGETS = [SECRET + ".txt", SECRET + "-dir/f.txt", SECRET + "-dir/", "etc/passwd", ""]
PREFIXES = ["/", "/sub/", "/sub/%2e%2e/", "/inside.txt/", "http://localhost/", "//"]
SUFFIXES = ["", "%00", "%00.txt", "?x=/../..", "#frag"]


def corpus(quick):
    seen = set()
    for dots, sep, target, prefix in itertools.product(DOTS, SEPS, TARGETS, PREFIXES):
        for depth in (1, 2, 8) if not quick else (2,):
            path = prefix + (dots + sep) * depth + target
            if path not in seen:
                seen.add(path)
                yield path
    for target, suffix in itertools.product(TARGETS, SUFFIXES):
        yield "/../" + target + suffix
    # Very long paths: many climbs, a long name, deep nesting.
    yield "/" + "../" * 5000 + "etc/passwd"
    yield "/" + "%2e%2e%2f" * 3000 + SECRET + ".txt"
    yield "/" + "a/" * 20000 + "../" * 20001 + SECRET + ".txt"
    yield "/" + "x" * 70000


def reveals(body):
    return (SECRET.encode() in body or b"root:x:0:0" in body)


def main():
    quick = "--quick" in sys.argv
    failures = []
    with tempfile.TemporaryDirectory() as top:
        root = os.path.join(top, "root")
        os.makedirs(os.path.join(root, "sub"))
        os.makedirs(os.path.join(top, SECRET + "-dir"))
        for path, text in ((os.path.join(root, "inside.txt"), "inside\n"),
                           (os.path.join(root, "sub", "deeper.txt"), "deeper\n"),
                           (os.path.join(top, SECRET + ".txt"), SECRET),
                           (os.path.join(top, SECRET + "-dir", "f.txt"), SECRET)):
            with open(path, "w") as f:
                f.write(text)
        paths = list(corpus(quick))
        for https in (False, True):
            srv = qkrel.Server(qkrel.binary(sys.argv), root, ["-https"] if https else [])
            try:
                leaks, statuses = [], {}
                if https:
                    h = qkrel.H2(srv.port)
                    status, body = h.get("/inside.txt")
                    qkrel.check(status == 200 and body == b"inside\n", "h2: a file inside is served",
                                failures)
                for p in paths:
                    if https:
                        try:
                            status, body = h.get(p)
                        except Exception:  # the connection was ended by a refused request
                            status, body = -1, b""
                        if status == -1:  # the server ended the connection: a new one
                            h.close()
                            h = qkrel.H2(srv.port)
                    else:
                        status, _, body = qkrel.http1(srv.port, p)
                    statuses[status] = statuses.get(status, 0) + 1
                    # A redirect or error page may echo the request text; only a
                    # successful body counts as revealing.
                    if status in (200, 206) and reveals(body):
                        leaks.append(p)
                if https:
                    h.close()
                proto = "h2" if https else "http/1.1"
                qkrel.check(not leaks and srv.alive(),
                            f"{proto}: {len(paths)} traversal requests, {len(leaks)} revealing a "
                            f"file outside the root; statuses {dict(sorted(statuses.items()))}",
                            failures)
                for p in leaks[:5]:
                    print("  leaked by", p[:200])
            finally:
                srv.stop()
    qkrel.finish(failures)


if __name__ == "__main__":
    main()

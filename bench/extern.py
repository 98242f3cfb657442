"""Extern calls per second between two scripts under lighttpd on loopback (not a test):
    python3 bench/extern.py build-release/orv [calls]
One page calls add.orv of the same site `calls` times in a loop; each call is an HTTP request
that starts the interpreter again as a CGI program."""
import http.client, os, shutil, sys, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cli"))
from orvtest import lighttpd_site, tempdir

calls = int(sys.argv[2]) if len(sys.argv) > 2 else 200
with tempdir() as d:
    root = os.path.join(d, "site")
    os.makedirs(root)
    with open(os.path.join(root, "add.orv"), "w") as f:
        f.write("return a + b;\n")
    with open(os.path.join(root, "loop.orv"), "w") as f:
        f.write('extern add(a, b) : ORV "add.orv" throwable;\n'
                f'var sum = 0;\nfor (var i = 0; i < {calls}; i++) sum = add(sum, 1);\nprintln(sum);\n')
    with lighttpd_site(root, d) as site:
        c = http.client.HTTPConnection("127.0.0.1", site.port, timeout=600)
        started = time.monotonic()
        c.request("GET", "/loop.orv")
        body = c.getresponse().read()
        elapsed = time.monotonic() - started
    if not body.rstrip().endswith(str(calls).encode()):
        sys.exit(f"unexpected page: {body[-300:]!r}")
    print(f"{calls} calls in {elapsed:.2f} s: {calls / elapsed:.0f} calls/s")

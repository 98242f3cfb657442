"""The example site behind each web server the deployment guide covers (lighttpd with mod_cgi,
Apache httpd with mod_cgi and mod_actions, nginx with fcgiwrap), each on a free loopback port
with the configuration its scripts/*-conf.sh prints: a GET with a Shift_JIS query, an urlencoded
POST, a multipart upload with a binary file, a 404 for a missing page, and an error report as
the server name decides it."""
import http.client, os, re, shutil, subprocess, sys, zlib
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import (apache_site, check, check_true, finish, lighttpd_site, nginx_site, tempdir)

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
NIHONGO = b"\x93\xfa\x96\x7b\x8c\xea\x95\x5c"  # 日本表 in Shift_JIS (95 5C ends in a backslash)


def pct(b):
    return "".join(f"%{c:02X}" for c in b)


def request(port, method, path, body=None, host=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
    if host:
        headers["Host"] = host
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    got = r.read()
    c.close()
    return r.status, r.getheader("Content-Type"), re.sub(rb"^<!-- Powered by [^\n]*-->\n", b"", got)


SERVERS = [("lighttpd", lighttpd_site), ("apache", apache_site), ("nginx", nginx_site)]
for server, site_class in SERVERS:
    if not shutil.which({"lighttpd": "lighttpd", "apache": "apache2", "nginx": "nginx"}[server]):
        check_true(f"{server} is installed (scripts/install-deps.sh)", False)
        continue
    with tempdir() as d:
        root = os.path.join(d, "www")
        shutil.copytree(EXAMPLES, root)
        with open(os.path.join(root, "broken.orv"), "wb") as f:
            f.write(b"println(\"before\");\nvar x = 1 +;\n")
        with site_class(root, d) as site:
            port = site.port
            status, ctype, body = request(port, "GET", "/form.orv?visitor=" + pct(NIHONGO) + "&comment=%3Cb%3E")
            check(f"{server}: Shift_JIS GET", (status, ctype), (200, "text/html; charset=Shift_JIS"))
            check_true(f"{server}: Shift_JIS name comes back", b'value="' + NIHONGO + b'"' in body, body)
            check_true(f"{server}: markup escaped", b'value="&lt;b&gt;"' in body, body)

            # A query without "=": Apache passes its words as arguments too.
            status, _, body = request(port, "GET", "/form.orv?" + pct(NIHONGO))
            check_true(f"{server}: a query without '='", status == 200 and b'name="visitor"' in body, body[:300])

            status, _, body = request(port, "POST", "/form.orv",
                                      body=b"visitor=" + pct(NIHONGO).encode() + b"&comment=a%26b")
            check_true(f"{server}: urlencoded POST", status == 200 and
                       b"<p>Posted: visitor=" + NIHONGO + b", comment=a&amp;b</p>" in body, body)

            upload = os.path.join(d, "bin.dat")
            data = bytes(range(256)) * 40 + b"\r\n--boundary-like\r\n\x00"
            with open(upload, "wb") as f:
                f.write(data)
            p = subprocess.run([b"curl", b"-s", b"--max-time", b"60", b"-F", b"comment=" + NIHONGO,
                                b"-F", b"first=@" + upload.encode(), f"http://127.0.0.1:{port}/upload.orv".encode()],
                               capture_output=True)
            row = (b"<tr><td>first</td><td>bin.dat</td><td>" + str(len(data)).encode() + b"</td><td>" +
                   format(zlib.crc32(data), "x").encode() + b"</td></tr>")
            check_true(f"{server}: multipart upload", row in p.stdout and
                       b"<p>Comment: " + NIHONGO + b"</p>" in p.stdout, p.stdout[-600:])

            # An extern call from a page to another page of the same site, on this server's
            # port: the request must satisfy each server's parser.
            status, _, body = request(port, "GET", "/remote.orv?line=a+b")
            check_true(f"{server}: extern call between pages",
                       status == 200 and b"counted 2 words in 3 characters." in body, body[-400:])

            status, _, _ = request(port, "GET", "/missing.orv")
            check(f"{server}: missing page", status, 404)

            status, _, body = request(port, "GET", "/broken.orv", host="localhost")
            check_true(f"{server}: a report under localhost is a script alert",
                       status == 200 and body.startswith(b"before\n<SCRIPT> alert(\"Inspect: "), body[:200])
            status, _, body = request(port, "GET", "/broken.orv")
            check(f"{server}: a report under another name stays out of the page", (status, body),
                  (200, b"before\n"))
        for log in [site.error_log, site.error_log + ".cgi"]:
            text = open(log, "rb").read() if os.path.exists(log) else b""
            check_true(f"{server}: no sanitizer report", b"Sanitizer" not in text, text[-2000:])
finish()

"""A page served by a real web server (lighttpd) on loopback, through CGI."""
import os, sys, urllib.request
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import check, check_true, finish, lighttpd_site, tempdir

with tempdir() as d:
    root = os.path.join(d, "www")
    os.makedirs(os.path.join(root, "app"))
    with open(os.path.join(root, "app", "page.orv"), "wb") as f:
        f.write(b"x = 1;\n")
    with lighttpd_site(root, d) as site:
        port = site.port
        url = f"http://127.0.0.1:{port}/app/page.orv?a=1&b=x+y"
        with urllib.request.urlopen(url, timeout=30) as r:
            body = r.read()
            check("status", r.status, 200)
            check("content type", r.headers.get("Content-Type"), "text/html; charset=Shift_JIS")
            check("server id", r.headers.get("X-Server-ID"), "ORV")
            check_true("identification comment", body.startswith(b"<!-- Powered by ORV/4.0/")
                       and body.endswith(b" -->\n") and b" on [ 127.0.0.1 ] 127.0.0.1 -->" in body, body)
finish()

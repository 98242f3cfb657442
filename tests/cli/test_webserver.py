"""A page served by a real web server (lighttpd) on loopback, through CGI."""
import os, shutil, socket, subprocess, sys, time, urllib.request, urllib.error
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import ORV, check, check_true, finish, tempdir

lighttpd = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
if not os.path.exists(lighttpd):
    print("lighttpd missing: run scripts/install-deps.sh")
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


with tempdir() as d:
    root = os.path.join(d, "www")
    os.makedirs(os.path.join(root, "app"))
    with open(os.path.join(root, "app", "page.orv"), "wb") as f:
        f.write(b"x = 1;\n")
    port = free_port()
    conf = os.path.join(d, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f"""
server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {port}
server.modules = ("mod_cgi")
server.errorlog = "{d}/error.log"
cgi.assign = (".orv" => "{ORV}")
setenv.add-environment = ("ASAN_OPTIONS" => "detect_leaks=1")
""")
    server = subprocess.Popen([lighttpd, "-D", "-f", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        url = f"http://127.0.0.1:{port}/app/page.orv?a=1&b=x+y"
        with urllib.request.urlopen(url, timeout=30) as r:
            body = r.read()
            check("status", r.status, 200)
            check("content type", r.headers.get("Content-Type"), "text/html; charset=Shift_JIS")
            check("server id", r.headers.get("X-Server-ID"), "ORV")
            check_true("identification comment", body.startswith(b"<!-- Powered by ORV/4.0/")
                       and body.endswith(b" -->\n") and b" on [ 127.0.0.1 ] 127.0.0.1 -->" in body, body)
    finally:
        server.terminate()
        server.wait(timeout=10)
finish()

"""Extern calls between scripts served by lighttpd on loopback: call.orv calls add.orv (a
function, its arguments serialised and as form values), calc.orv (remote methods through
_METHOD_ and _ARGS_), doc.orv (an httpdoc), data.bin (a content download), a chain of redirects
made by mod_redirect, and a closed port. The page is asked for under the name localhost, so the
calls carry _FROM_ and the caller runs at warning level 1."""
import http.client, os, shutil, sys
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import check, check_true, finish, free_port, lighttpd_site, tempdir

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "extern_site")

# hop1 -> hop2 -> hop3 -> hop4 -> add.orv is 4 redirects after the first request; hop0 adds a
# fifth. mod_redirect keeps the query with $1.
REDIRECTS = '''server.modules += ("mod_redirect")
url.redirect-code = 302
url.redirect = ("^/hop0(.*)$" => "/hop1$1", "^/hop1(.*)$" => "/hop2$1", "^/hop2(.*)$" => "/hop3$1",
                "^/hop3(.*)$" => "/hop4$1", "^/hop4(.*)$" => "/add.orv$1")
'''

EXPECTED = (b"add: 42\n"
            b"add text: 240\n"
            b"mul: 42\n"
            b"greet: hello taro 1\n"
            b"doc: <p>doc for x y</p>\n|true\n"
            b"content: 6 0 255\n"
            b"redirects: 3\n"
            b"too many: true\n"
            b"not asked: true\n"
            b"closed: Socket:Open error (connection failed: Connection refused)\n"
            b"quiet: null -1\n")


def get(port, path, host="localhost"):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", path, headers={"Host": f"{host}:{port}"})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


with tempdir() as d:
    root = os.path.join(d, "site")
    shutil.copytree(SITE, root)
    closed = free_port()
    with lighttpd_site(root, d, REDIRECTS) as site:
        status, body = get(site.port, f"/call.orv?closedUrl=http://127.0.0.1:{closed}/x.orv")
        check("call page status", status, 200)
        # Every page opens with the identification comment, the httpdoc's body too; the quiet
        # failure is a warning, shown at warning level 1 as a script alert.
        lines = body.split(b"\n")
        alerts = [l for l in lines if l.startswith(b"<SCRIPT> alert(")]
        kept = b"\n".join(l for l in lines if not l.startswith((b"<!-- Powered", b"<SCRIPT> alert(")))
        check("call page values", kept, EXPECTED)
        check_true("quiet failure warned", len(alerts) == 1 and b"Socket:Open error" in alerts[0], repr(alerts))

        # The same call from the command line has no page to be relative to.
        from orvtest import run
        p = run([os.path.join(root, "call.orv")], cwd=root)
        check_true("standalone relative URL", b"extern URL must be absolute on Standalone mode" in p.stdout,
                   repr(p.stdout))
        log = open(site.error_log, "rb").read()
        check_true("no sanitizer report in the site log", b"Sanitizer" not in log and b"runtime error:" not in log,
                   log[-2000:].decode("latin-1"))
finish()

"""The example site end to end: lighttpd on a free loopback port runs build/orv as the CGI
program for .orv; pages are requested with GET and with a urlencoded POST and the status line,
header fields and body bytes are checked."""
import http.client, os, re, sys
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import check, check_true, finish, lighttpd_site, tempdir

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")

FORM_HEAD = (b'<!DOCTYPE html>\n<html>\n<head><title>Form</title></head>\n<body>\n<h1>Form</h1>\n'
             b'<form method="post" action="form.orv">\n')
CASES = [
    # (name, method, path, form body, expected body after the identification comment)
    ("front page", "GET", "/", None,
     b'<!DOCTYPE html>\n<html>\n<head><title>ORV examples</title></head>\n<body>\n'
     b'<h1>ORV examples</h1>\n<p>3 pages, served by the ORV interpreter as a CGI program.</p>\n'
     b'<ul>\n<li><a href="form.orv">A form that posts back and shows what it got</a></li>\n'
     b'<li><a href="letter.orv?to=Hanako">A letter written with a here-document</a></li>\n'
     b'<li><a href="greet.orv">A greeting in Japanese, sent with GET</a></li>\n'
     b'</ul>\n</body>\n</html>\n'),
    ("form, nothing posted", "GET", "/form.orv", None,
     FORM_HEAD + b'<p>Name: <input name="visitor" value=""></p>\n'
     b'<p>Comment: <input name="comment" value=""></p>\n'
     b'<p><input type="submit" value="Send"></p>\n</form>\n<p>Nothing posted yet.</p>\n'
     b'</body>\n</html>\n'),
    ("form posted back", "POST", "/form.orv", b"visitor=Taro+%3Cb%3E&comment=hi%26bye",
     FORM_HEAD + b'<p>Name: <input name="visitor" value="Taro &lt;b&gt;"></p>\n'
     b'<p>Comment: <input name="comment" value="hi&amp;bye"></p>\n'
     b'<p><input type="submit" value="Send"></p>\n</form>\n'
     b'<p>Posted: visitor=Taro &lt;b&gt;, comment=hi&amp;bye</p>\n</body>\n</html>\n'),
    ("here-document", "GET", "/letter.orv?to=Hanako", None,
     b'<!DOCTYPE html>\n<html>\n<head><title>Letter</title></head>\n<body>\n<pre>\n'
     b'Dear Hanako,\n\nthis letter has 3 lines of text\nand was written by an ORV here-document.\n'
     b'</pre>\n</body>\n</html>\n'),
    ("greeting sent with GET", "GET", "/greet.orv?name=%93%FA%96%7B%8C%EA%3C", None,
     "<!DOCTYPE html>\n<html>\n<head><title>挨拶</title></head>\n<body>\n<h1>挨拶</h1>\n"
     "<form method=\"get\" action=\"greet.orv\">\n"
     "<p>お名前: <input name=\"name\" value=\"日本語&lt;\"></p>\n"
     "<p><input type=\"submit\" value=\"送信\"></p>\n</form>\n"
     "<p id=\"greeting\">こんにちは、日本語&lt;さん。</p>\n</body>\n</html>\n".encode("cp932")),
]

# The CGI program runs in the page's folder: a report there would land in examples/orv.log.
site_log = os.path.join(EXAMPLES, "orv.log")
log_size = os.path.getsize(site_log) if os.path.exists(site_log) else 0

with tempdir() as d:
    with lighttpd_site(EXAMPLES, d) as site:
        port = site.port
        for name, method, path, body, want in CASES:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            got = r.read()
            check(f"{name}: status line", (r.version, r.status, r.reason), (11, 200, "OK"))
            for field, value in [("Content-Type", "text/html; charset=Shift_JIS"),
                                 ("Content-Language", "ja"), ("Pragma", "no-cache"),
                                 ("Cache-control", "no-cache"), ("X-Powered-By", "ORV"),
                                 ("X-Server-ID", "ORV")]:
                check(f"{name}: {field}", r.getheader(field), value)
            m = re.match(rb"<!-- Powered by ORV/4\.0/[^\n]* on \[ 127\.0\.0\.1 \] 127\.0\.0\.1 -->\n", got)
            check_true(f"{name}: identification comment", m is not None, got[:120])
            check(f"{name}: body", got[m.end():] if m else got, want)
            c.close()
    log = open(os.path.join(d, "error.log"), "rb").read() if os.path.exists(os.path.join(d, "error.log")) else b""
    check_true("no sanitizer report from the CGI program", b"Sanitizer" not in log, log[-2000:])
    check_true("no report in orv.log",
               (os.path.getsize(site_log) if os.path.exists(site_log) else 0) == log_size)
finish()

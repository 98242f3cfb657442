"""The example site end to end: lighttpd on a free loopback port runs build/orv as the CGI
program for .orv; pages are requested with GET, with a urlencoded POST and, through curl -F,
with multipart uploads, and the status line, header fields and body bytes are checked."""
import http.client, os, re, subprocess, sys, zlib
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import check, check_true, finish, lighttpd_site, tempdir

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")

FORM_HEAD = (b'<!DOCTYPE html>\n<html>\n<head><title>Form</title></head>\n<body>\n<h1>Form</h1>\n'
             b'<form method="post" action="form.orv">\n')
UPLOAD_HEAD = (b'<!DOCTYPE html>\n<html>\n<head><title>Upload</title></head>\n<body>\n'
               b'<h1>Upload</h1>\n'
               b'<form method="post" action="upload.orv" enctype="multipart/form-data">\n'
               b'<p>Comment: <input name="comment"></p>\n'
               b'<p>First file: <input type="file" name="first"></p>\n'
               b'<p>Second file: <input type="file" name="second"></p>\n'
               b'<p><input type="submit" value="Upload"></p>\n</form>\n')


def upload_rows(comment, rows):
    """The part of the upload page that reports what was posted."""
    out = b'<p>Comment: ' + comment + b'</p>\n<table>\n'
    out += b'<tr><th>Field</th><th>File</th><th>Bytes</th><th>CRC-32</th></tr>\n'
    for field, name, data in rows:
        if name is None:
            out += b'<tr><td>' + field + b'</td><td colspan="3">-</td></tr>\n'
        else:
            out += (b'<tr><td>' + field + b'</td><td>' + name + b'</td><td>' +
                    str(len(data)).encode() + b'</td><td>' +
                    format(zlib.crc32(data), "x").encode() + b'</td></tr>\n')
    return UPLOAD_HEAD + out + b'</table>\n</body>\n</html>\n'


def guestbook(entries):
    """The guestbook page listing (name, message) entries, newest first, escaped."""
    def html(t):
        return t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
    page = ("<!DOCTYPE html>\n<html>\n<head><title>芳名録</title></head>\n<body>\n<h1>芳名録</h1>\n"
            "<form method=\"post\" action=\"guestbook.orv\">\n<p>お名前: <input name=\"name\"></p>\n"
            "<p>メッセージ: <input name=\"message\"></p>\n<p><input type=\"submit\" value=\"記帳\"></p>\n"
            f"</form>\n<p>{len(entries)}件の記帳</p>\n<ul>\n")
    for name, message in entries:
        page += f"<li><b>{html(name)}</b>: {html(message)}</li>\n"
    return (page + "</ul>\n</body>\n</html>\n").encode("cp932")


CASES = [
    # (name, method, path, form body, expected body after the identification comment)
    ("front page", "GET", "/", None,
     b'<!DOCTYPE html>\n<html>\n<head><title>ORV examples</title></head>\n<body>\n'
     b'<h1>ORV examples</h1>\n<p>7 pages, served by the ORV interpreter as a CGI program.</p>\n'
     b'<ul>\n<li><a href="form.orv">A form that posts back and shows what it got</a></li>\n'
     b'<li><a href="letter.orv?to=Hanako">A letter written with a here-document</a></li>\n'
     b'<li><a href="greet.orv">A greeting in Japanese, sent with GET</a></li>\n'
     b'<li><a href="upload.orv">An upload form that shows the files it got</a></li>\n'
     b'<li><a href="calendar.orv?year=1989&month=1&day=8">Dates in Japanese, with a page head shared through include</a></li>\n'
     b'<li><a href="guestbook.orv">A guestbook kept in a DBMAN database</a></li>\n'
     b'<li><a href="remote.orv">An extern call to another page of the site</a></li>\n'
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
    ("dates in Japanese, head from the shared header", "GET", "/calendar.orv?year=1989&month=1&day=8", None,
     "<!DOCTYPE html>\n<html>\n<head><title>日付</title></head>\n<body>\n<h1>日付</h1>\n"
     "<p id=\"western\">1989年1月8日(日) 午前9時30分</p>\n<p id=\"era\">平成1年1月8日</p>\n"
     "</body>\n</html>\n".encode("cp932")),
    ("greeting sent with GET", "GET", "/greet.orv?name=%93%FA%96%7B%8C%EA%3C", None,
     "<!DOCTYPE html>\n<html>\n<head><title>挨拶</title></head>\n<body>\n<h1>挨拶</h1>\n"
     "<form method=\"get\" action=\"greet.orv\">\n"
     "<p>お名前: <input name=\"name\" value=\"日本語&lt;\"></p>\n"
     "<p><input type=\"submit\" value=\"送信\"></p>\n</form>\n"
     "<p id=\"greeting\">こんにちは、日本語&lt;さん。</p>\n</body>\n</html>\n".encode("cp932")),
    ("extern call to another page", "GET", "/remote.orv?line=%93%FA%96%7B+a%26b++c", None,
     b'<!DOCTYPE html>\n<html>\n<head><title>Extern call</title></head>\n<body>\n<h1>Extern call</h1>\n'
     b'<form method="get" action="remote.orv">\n'
     b'<p>Line: <input name="line" value="\x93\xfa\x96\x7b a&amp;b  c"></p>\n'
     b'<p><input type="submit" value="Count"></p>\n</form>\n'
     b'<p id="result">stats.orv counted 3 words in 9 characters.</p>\n</body>\n</html>\n'),
    ("upload form, nothing posted", "GET", "/upload.orv", None,
     UPLOAD_HEAD + b'<p>Nothing uploaded yet.</p>\n</body>\n</html>\n'),
    # The guestbook: empty, then a Japanese entry with markup in it, then a second entry that
    # goes before it; every entry shown escaped.
    ("guestbook, empty", "GET", "/guestbook.orv", None, guestbook([])),
    ("guestbook, a Japanese entry", "POST", "/guestbook.orv",
     b"name=%93%FA%96%7B%3Ci%3E&message=%82%B1%82%F1%82%C9%82%BF%82%CD%3Cscript%3E%26%22",
     guestbook([("日本<i>", "こんにちは<script>&\"")])),
    ("guestbook, a second entry without a name", "POST", "/guestbook.orv", b"name=&message=2",
     guestbook([("名無し", "2"), ("日本<i>", "こんにちは<script>&\"")])),
    ("guestbook, read again", "GET", "/guestbook.orv", None,
     guestbook([("名無し", "2"), ("日本<i>", "こんにちは<script>&\"")])),
]

# The CGI program runs in the page's folder: a report there would land in examples/orv.log.
site_log = os.path.join(EXAMPLES, "orv.log")
log_size = os.path.getsize(site_log) if os.path.exists(site_log) else 0

with tempdir() as d:
    # The guestbook's database stays out of the site folder.
    guestbook_db = os.path.join(d, "guestbook.db")
    with lighttpd_site(EXAMPLES, d,
                       f'setenv.add-environment += ( "ORV_GUESTBOOK" => "{guestbook_db}" )\n') as site:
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
        # Uploads through curl -F: a Japanese comment (Shift_JIS bytes), a binary file with
        # zero bytes and line ends, an empty file, and two files at once.
        binary = bytes(range(256)) * 3 + b"\r\n--\r\n\x00"
        big = bytes((i * 7) % 256 for i in range(200000))
        files = {"bin.dat": binary, "empty.txt": b"", "big.dat": big, "a<b.txt": b"x"}
        for fname, data in files.items():
            with open(os.path.join(d, fname), "wb") as f:
                f.write(data)
        uploads = [
            ("binary and empty",
             [b"comment=\x93\xfa\x96\x7b\x8c\xea <ok>", b"first=@" + os.path.join(d, "bin.dat").encode(),
              b"second=@" + os.path.join(d, "empty.txt").encode()],
             upload_rows(b"\x93\xfa\x96\x7b\x8c\xea &lt;ok&gt;",
                         [(b"first", b"bin.dat", binary), (b"second", b"empty.txt", b"")])),
            ("two files",
             [b"first=@" + os.path.join(d, "big.dat").encode(),
              b"second=@" + os.path.join(d, "a<b.txt").encode()],
             upload_rows(b"", [(b"first", b"big.dat", big), (b"second", b"a&lt;b.txt", b"x")])),
            ("no file chosen",
             [b"comment=", b"first=;filename="],
             upload_rows(b"", [(b"first", None, None), (b"second", None, None)])),
        ]
        for name, fields, want in uploads:
            args = [b"curl", b"-s", b"-i", b"--max-time", b"60"]
            for f in fields:
                args += [b"-F", f]
            args.append(f"http://127.0.0.1:{port}/upload.orv".encode())
            p = subprocess.run(args, capture_output=True)
            head, _, got = p.stdout.partition(b"\r\n\r\n")
            check_true(f"{name}: status", head.startswith(b"HTTP/1.1 200 OK"), head[:200])
            m = re.match(rb"<!-- Powered by ORV/4\.0/[^\n]* on \[ 127\.0\.0\.1 \] 127\.0\.0\.1 -->\n", got)
            check_true(f"{name}: identification comment", m is not None, got[:120])
            check(f"{name}: body", got[m.end():] if m else got, want)
    log = open(os.path.join(d, "error.log"), "rb").read() if os.path.exists(os.path.join(d, "error.log")) else b""
    check_true("no sanitizer report from the CGI program", b"Sanitizer" not in log, log[-2000:])
    check_true("no report in orv.log",
               (os.path.getsize(site_log) if os.path.exists(site_log) else 0) == log_size)
finish()

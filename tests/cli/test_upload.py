"""Multipart uploads end to end: lighttpd runs the interpreter as the CGI program and curl posts
forms to a page that writes back every field it got (names, sizes, CRC-32 and MD5 of files, the
bytes of text fields in hexadecimal). The bytes must arrive unchanged, and field names that are
not parameter names (code, built-in names, keywords) must set nothing and run nothing."""
import hashlib, os, re, subprocess, sys, zlib
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import check, check_true, finish, lighttpd_site, tempdir

PAGE = rb'''
function hex(s) { var b = new Buffer(0); b.putString(s); return b.getHexPtn(0); }
function file(label, f) {
	if (f == null) { println(label, " none"); return; }
	println(label, " ", f.name, " ", f.body.length(), " ", f.body.CRC32().toString(16), " ", f.body.MD5());
}
println("note ", hex(?note isblank ""));
file("first", ?first);
file("second", ?second);
file("third", ?third);
println("query ", Query.getValue());
println("hash ", Query.getParameter("note") == ?note);
print("end\n");
'''


def expected_file(label, name, data):
    if data is None:
        return f"{label} none\n".encode()
    return (f"{label} ".encode() + name + f" {len(data)} {zlib.crc32(data):x} "
            f"{hashlib.md5(data).hexdigest()}\n".encode())


def post(port, args):
    p = subprocess.run([b"curl", b"-s", b"-i", b"--max-time", b"60"] + args +
                       [f"http://127.0.0.1:{port}/echo.orv".encode()], capture_output=True)
    head, _, body = p.stdout.partition(b"\r\n\r\n")
    m = re.match(rb"<!-- Powered by ORV[^\n]*-->\n", body)
    return head, body[m.end():] if m else body


with tempdir() as d:
    root = os.path.join(d, "www")
    os.makedirs(root)
    with open(os.path.join(root, "echo.orv"), "wb") as f:
        f.write(PAGE)
    with open(os.path.join(root, "stdin.orv"), "wb") as f:
        f.write(b'var b = STDIN.get();\nprintln(STDIN.length(), " ", b.getHexPtn(0, 10), " ", b.getHexPtn(10));\n')
    nul_bytes = b"\x00" * 10 + b"\r\n\x00\xff" + bytes(range(256))
    files = {"nul.bin": nul_bytes, "empty": b"", "second.txt": b"line one\r\nline two\n",
             "body.json": b'{"a": "\x00"}'}
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    path = lambda n: os.path.join(d, n).encode()
    japanese = "\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8 \u8868".encode("cp932")  # 日本語テキスト 表

    with lighttpd_site(root, d) as site:
        head, body = post(site.port, [b"-F", b"note=" + japanese, b"-F", b"first=@" + path("nul.bin"),
                                      b"-F", b"second=@" + path("second.txt"),
                                      b"-F", b"third=@" + path("empty")])
        check_true("files: status", head.startswith(b"HTTP/1.1 200 OK"), head)
        check("files: fields", body,
              b"note " + japanese.hex().upper().encode() + b"\n" +
              expected_file("first", b"nul.bin", nul_bytes) +
              expected_file("second", b"second.txt", files["second.txt"]) +
              expected_file("third", b"empty", b"") +
              # The rebuilt query text: the text fields, URL-encoded.
              b"query note=" + b"".join(b"%%%02X" % c if not (chr(c).isalnum() and c < 128) else
                                        bytes([c]) for c in japanese).replace(b"%20", b"+") +
              b"\nhash true\nend\n")

        # Names that are not parameter names: code, a built-in name, a keyword. They must not
        # become statements; the page runs to its end and the header is the usual one.
        boundary = "XyZ-boundary"
        hostile = [b'a;print("INJECTED");b', b"Head", b"exit", b"print", b'x"+print("Q")+"']
        parts = b"".join(b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; name=\"" +
                         n.replace(b'"', b'\\"') + b"\"\r\n\r\nvalue\r\n" for n in hostile)
        parts += (b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n"
                  b"ok\r\n--" + boundary.encode() + b"--\r\n")
        head, body = post(site.port, [b"-H", f"Content-Type: multipart/form-data; boundary={boundary}".encode(),
                                      b"--data-binary", parts])
        check_true("hostile names: status", head.startswith(b"HTTP/1.1 200 OK"), head)
        check_true("hostile names: usual header", b"Content-Type: text/html; charset=Shift_JIS" in head, head)
        # They stay in the query text, encoded, as they would in a urlencoded form.
        check("hostile names: page", body,
              b"note 6F6B\nfirst none\nsecond none\nthird none\n"
              b"query a%3Bprint%28%22INJECTED%22%29%3Bb=value&Head=value&exit=value&print=value&"
              b"x%22%2Bprint%28%22Q%22%29%2B%22=value&note=ok\nhash true\nend\n")

        # A post that is not a form keeps its body on standard input for the script.
        p = subprocess.run([b"curl", b"-s", b"--max-time", b"60", b"-H", b"Content-Type: application/json",
                            b"--data-binary", b"@" + path("body.json"),
                            f"http://127.0.0.1:{site.port}/stdin.orv".encode()], capture_output=True)
        check("other body: read by the script", re.sub(rb"^<!--[^\n]*-->\n", b"", p.stdout),
              b'10 7B2261223A202200227D \n')
    log_path = os.path.join(d, "error.log")
    log = open(log_path, "rb").read() if os.path.exists(log_path) else b""
    check_true("no sanitizer report from the CGI program", b"Sanitizer" not in log, log[-2000:])
finish()

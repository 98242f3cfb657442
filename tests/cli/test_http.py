"""The HTTP client against peers written here, on loopback: the request text it sends (request
line, Host line with the port, POST for a long query), statuses, the data check on replies and
its LIB exception, the time-out against a peer that never answers, and HTTPS with a certificate
made here: a valid one works, a wrong host name, a self-signed certificate or an unknown CA is
a connection failure, and a redirect from HTTPS to HTTP is refused."""
import os, socket, ssl, subprocess, sys, threading, time
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import check, check_true, finish, free_port, run, tempdir


class peer:
    """A one-request-per-connection HTTP/1.0 server; `answer(path)` gives the reply bytes (None:
    never answer). Every request is kept whole in `requests`."""

    def __init__(self, answer, context=None, host="127.0.0.1"):
        self.answer, self.context, self.requests = answer, context, []
        self.listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.listener.bind((host, 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            c, _ = self.listener.accept()
            threading.Thread(target=self.one, args=(c,), daemon=True).start()

    def one(self, c):
        try:
            if self.context:
                c = self.context.wrap_socket(c, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                more = c.recv(65536)
                if not more:
                    return
                data += more
            head, body = data.split(b"\r\n\r\n", 1)
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    while len(body) < int(line.split(b":")[1]):
                        body += c.recv(65536)
            self.requests.append(head + b"\r\n\r\n" + body)
            path = head.split(b" ")[1].decode()
            reply = self.answer(path)
            if reply is None:
                time.sleep(30)
                return
            c.sendall(reply)
            c.close()
        except (OSError, ssl.SSLError):
            pass


def ok(body):
    return b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + body


HUGE = 64 << 20


# Replies that are not what an extern call expects, and how each call ends.
ODD_REPLIES = [
    ("/garbage", b"\x00\xffgarbage", b"Socket:Read error (not an HTTP reply)"),
    ("/headonly", b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n", b"Socket:Get size=0 error"),
    ("/empty", b"", b"Socket:Get size=0 error"),
    ("/lfonly", b"HTTP/1.0 200 OK\nX: y\n\n<VALUE>5</VALUE>", b"5"),
    ("/novalue", b"HTTP/1.0 200 OK\r\n\r\n<p>page</p>", b"null"),
    ("/halfcomment", b"HTTP/1.0 200 OK\r\n\r\n<!-- %%ORV:[1]", b"{1}"),
    ("/badstatus", b"HTTP/1.0 abc\r\n\r\n<VALUE>5</VALUE>", b"Socket:Read error (not an HTTP reply)"),
]


def plain_answer(path):
    for odd, reply, _ in ODD_REPLIES:
        if path.startswith(odd + "?"):
            return reply
    if path.startswith("/huge"):
        return b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * HUGE
    if path.startswith("/missing"):
        return b"HTTP/1.0 404 Not Found\r\n\r\nno"
    if path.startswith("/code"):
        return ok(b'%%ORV:function planted() { return "ran"; }%%')
    if path.startswith("/silent"):
        return None
    return ok(b"<VALUE>[1, \"two\"]</VALUE>")


def orv(script, d, env=None):
    path = os.path.join(d, "t.orv")
    with open(path, "w") as f:
        f.write(script)
    return run([path], env=env, cwd=d)


with tempdir() as d:
    web = peer(plain_answer)
    base = f"http://127.0.0.1:{web.port}"
    long_query = "q=" + "x" * 2000
    p = orv(f'''
extern v : ORV "{base}/a/b.orv";
extern longer(q) : CGI "{base}/long.orv";
extern missing : ORV "{base}/missing" throwable;
extern code : ORV "{base}/code";
extern trusted : LIB "{base}/code";
println(v());
println(longer("{"x" * 2000}"));
try {{ missing(); }} catch (e : RuntimeException) {{ println(e); }}
println(code(), " [", code.error, "]");
var planted = trusted();
println(planted());
''', d)
    check("plain calls", p.stdout,
          b'{1,"two"}\n{1,"two"}\n'
          b"HTTP Error:status=404 [" + base.encode() + b"/missing?_FUNCTION_=]\n"
          b"null [Runtime Error: extern reply is not data [" + base.encode() + b"/code?_FUNCTION_=]]\n"
          b"ran\n")
    first = web.requests[0].decode()
    check("request text", first,
          f"GET /a/b.orv?_FUNCTION_= HTTP/1.0\r\nUser-Agent: ORV/4.0 (KRU Corporation)\r\n"
          f"Content-Type: application/x-www-form-urlencoded\r\nReferer: \r\n"
          f"Host: 127.0.0.1:{web.port}\r\n\r\n")
    post = web.requests[1].decode()
    body = "q=" + "x" * 2000 + "&_FUNCTION_="
    check_true("long query sent as POST", post.startswith("POST /long.orv HTTP/1.0\r\n") and
               f"Content-Length: {len(body)}\r\n" in post and post.endswith("\r\n\r\n" + body), post[:300])

    lines = "".join(f'extern odd{i} : ORV "{base}{path}" throwable;\n'
                    f'try {{ println(odd{i}()); }} catch (e : IOException) {{ println(e); }}\n'
                    for i, (path, _, _) in enumerate(ODD_REPLIES))
    p = orv(lines, d)
    check("odd replies", p.stdout, b"".join(want + b"\n" for _, _, want in ODD_REPLIES))

    # An IPv6 peer, named by its address in brackets; the Host line keeps the brackets.
    six = peer(plain_answer, host="::1")
    p = orv(f'''
extern v6 : ORV "http://[::1]:{six.port}/six.orv";
println(v6());
''', d)
    check("IPv6 peer", p.stdout, b'{1,"two"}\n')
    check_true("IPv6 Host line", six.requests and f"\r\nHost: [::1]:{six.port}\r\n".encode() in six.requests[0],
               six.requests[:1])

    # At a warning level above 0 the call says where it was made; a reply past the bound is
    # cut off with an error.
    p = orv(f'''!w1
extern from : ORV "{base}/from";
extern huge : VOID "{base}/huge" throwable;
from();
try {{ huge(); }} catch (e : IOException) {{ println(e); }}
''', d)
    check("reply bound", p.stdout, b"Socket:Read error (reply larger than 64 MiB)\n")
    from_request = [r for r in web.requests if r.startswith(b"GET /from?")][0]
    check_true("_FROM_ names the caller", from_request.startswith(b"GET /from?_FUNCTION_=&_FROM_:%22") and
               b"t%2Eorv" in from_request, from_request[:200])

    # A peer that accepts and never reads: a long query posted to it stops at the time-out.
    deaf = socket.socket()
    deaf.bind(("127.0.0.1", 0))
    deaf.listen(4)
    held = []
    threading.Thread(target=lambda: held.append(deaf.accept()), daemon=True).start()
    # Building the request text of 8 MiB takes a while of its own (seconds under the
    # sanitizers): the same call to a closed port, which fails at once, is the baseline. The
    # bound tells the 1 s time-out from the 30 s default even on a loaded machine.
    p = orv(f'''
extern post(q) : CGI "http://127.0.0.1:{deaf.getsockname()[1]}/deaf.orv" throwable;
extern baseline(q) : CGI "http://127.0.0.1:{free_port()}/deaf.orv";
var q = "x";
for (var i = 0; i < 23; i++) q = q + q;
var started = new Date().getTime();
baseline(q);
var sent = new Date().getTime();
try {{ post(q); }} catch (e : IOException) {{ println(e); }}
println((new Date().getTime() - sent) - (sent - started));
''', d, env={"ORV_FETCH_TIMEOUT": "1"})
    out = p.stdout.split(b"\n")
    check("send time-out", out[0], b"Socket:Write error (timed out)")
    check_true("send time-out ends within the stated time", len(out) > 1 and
               out[1].lstrip(b"-").isdigit() and int(out[1]) < 10000, repr(p.stdout))

    # A listener whose queue is full: the connection itself times out.
    full = socket.socket()
    full.bind(("127.0.0.1", 0))
    full.listen(0)
    queued = []
    for _ in range(3):
        q = socket.socket()
        q.setblocking(False)
        q.connect_ex(full.getsockname())
        queued.append(q)
    time.sleep(0.2)
    started = time.monotonic()
    p = orv(f'''
extern stuck : ORV "http://127.0.0.1:{full.getsockname()[1]}/" throwable;
try {{ stuck(); }} catch (e : IOException) {{ println(e); }}
''', d, env={"ORV_FETCH_TIMEOUT": "1"})
    elapsed = time.monotonic() - started
    check("connect time-out", p.stdout, b"Socket:Open error (connection timed out)\n")
    check_true("connect time-out ends within the stated time", elapsed < 12, f"{elapsed:.1f} s")

    # A peer that takes the request and never answers: the call ends after the overall
    # time-out, with the receive failure.
    started = time.monotonic()
    p = orv(f'''
extern slow : ORV "{base}/silent" throwable;
try {{ slow(); }} catch (e : IOException) {{ println(e); }}
var s = new Socket("127.0.0.1", {web.port});
s.put("GET /silent HTTP/1.0\\r\\n\\r\\n");
println(s.get());
''', d, env={"ORV_FETCH_TIMEOUT": "1"})
    elapsed = time.monotonic() - started
    check("time-outs", p.stdout, b"Socket:Read error (timed out)\nnull\n")
    check_true("time-outs end within the stated time", elapsed < 12, f"{elapsed:.1f} s")

    # HTTPS: a CA of the test's own signs a certificate for localhost only.
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=d, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=ORV test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "site.key", "-out", "site.csr",
            "-subj", "/CN=localhost")
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    openssl("x509", "-req", "-in", "site.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "site.pem", "-days", "2", "-extfile", "san.ext")
    with open(os.path.join(d, "other.ext"), "w") as f:
        f.write("subjectAltName=DNS:other.example\n")
    openssl("x509", "-req", "-in", "site.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "other.pem", "-days", "2", "-extfile", "other.ext")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem",
            "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost")

    def context(cert, key):
        c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        c.load_cert_chain(os.path.join(d, cert), os.path.join(d, key))
        return c

    def tls_answer(path):
        if path.startswith("/lib.orv"):
            return ok(b'println("included over TLS");')
        if path.startswith("/down"):
            return f"HTTP/1.0 302 Found\r\nLocation: {base}/plain\r\n\r\n".encode()
        return plain_answer(path)

    good = peer(tls_answer, context("site.pem", "site.key"))
    selfsigned = peer(tls_answer, context("self.pem", "self.key"))
    other = peer(tls_answer, context("other.pem", "site.key"))
    script = f'''
extern good : ORV "https://localhost:{good.port}/v.orv";
extern wrongName : ORV "https://localhost:{other.port}/v.orv";
extern wrongAddress : ORV "https://127.0.0.1:{good.port}/v.orv";
extern selfSigned : ORV "https://localhost:{selfsigned.port}/v.orv";
extern down : ORV "https://localhost:{good.port}/down" redirect;
println(good(), " ", good.status);
println(wrongName(), " ", wrongName.status, " ", wrongName.error);
println(wrongAddress(), " ", wrongAddress.status, " ", wrongAddress.error);
println(selfSigned(), " ", selfSigned.status, " ", selfSigned.error);
println(down(), " ", down.status, " ", down.error);
include "https://localhost:{good.port}/lib.orv";
'''
    plain_requests = len(web.requests)
    p = orv(script, d, env={"ORV_CA_FILE": os.path.join(d, "ca.pem")})
    check("https with the test CA", p.stdout,
          b'{1,"two"} 0\n'
          b"null -1 Socket:Open error (certificate verification failed: hostname mismatch)\n"
          b"null -1 Socket:Open error (certificate verification failed: IP address mismatch)\n"
          b"null -1 Socket:Open error (certificate verification failed: self-signed certificate)\n"
          b"null 302 HTTP Error:status=302 [https://localhost:" + str(good.port).encode() +
          b"/down?_FUNCTION_=] (redirect from HTTPS to HTTP refused)\n"
          b"included over TLS\n")
    check("no request reached the plain server", len(web.requests), plain_requests)
    # An include from a peer that fails verification says why at a non-zero warning level.
    p = orv(f'''!w1
include "https://localhost:{selfsigned.port}/lib.orv";
''', d, env={"ORV_CA_FILE": os.path.join(d, "ca.pem")})
    check_true("include over TLS refused with its reason",
               b"Fetch failed: https://localhost:" + str(selfsigned.port).encode() +
               b"/lib.orv (certificate verification failed: self-signed certificate)" in p.stdout and
               b"included over TLS" not in p.stdout, repr(p.stdout))
    p = orv(script, d)
    check_true("the system trust store does not know the test CA",
               b"null -1 Socket:Open error (certificate verification failed: unable to get local issuer certificate)"
               in p.stdout, repr(p.stdout))
finish()

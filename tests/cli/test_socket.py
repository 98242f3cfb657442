"""Socket against real peers on loopback: a Python echo server for the client methods, the
exception switch and the name look-ups, and the script's own server (server_open, server_stat,
server_info, client_close) talking to a second interpreter process."""
import os, socket, subprocess, sys, threading, time
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import BASE_ENV, ORV, check, check_true, failures, finish, free_port, run, tempdir


def echo_server():
    """Answers every block it gets with the same bytes upper-cased."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def serve(c):
        with c:
            while True:
                data = c.recv(65536)
                if not data:
                    return
                c.sendall(data.upper())

    def accept():
        while True:
            c, _ = listener.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def script(d, name, body):
    path = os.path.join(d, name)
    with open(path, "w") as f:
        f.write(body)
    return path


with tempdir() as d:
    echo = echo_server()
    closed = free_port()
    p = run([script(d, "client.orv", f'''
var s = new Socket("127.0.0.1", {echo});
println("open: ", s.isOpen(), " ", s.sockfd() > 2);
println("put: ", s.put("hello"));
var b = s.get(3);
println("get 3: ", b.length(), " ", b.getText(3));
b = s.get();
println("rest: ", b.getText(b.length()));
println("put buffer: ", s.put(b));
b = s.get(0);
println("echoed: ", b.getText(b.length()));
println("close: ", s.close(), " ", s.close(), " ", s.isOpen(), " ", s.sockfd());
println("closed get: ", s.get(), " put: ", s.put("x"));
println("refused: ", s.open("127.0.0.1", {closed}), " ", new Socket("127.0.0.1", {closed}).isOpen());
println("reopen: ", s.open("localhost", {echo}), " ", s.put("again"), " ", s.get().getText(5));
println("switch: ", Socket.enableExcept(), " ", Socket.enableExcept());
try {{ s.open("127.0.0.1", {closed}); }} catch (e : IOException) {{ println("caught: ", e); }}
try {{ s.get(); }} catch (e : IOException) {{ println("caught: ", e); }}
try {{ new Socket("no.such.host.invalid", 80); }} catch (e : IOException) {{ println("caught: ", e); }}
println("switch off: ", Socket.disableExcept(), " ", s.get());
println("ipAddr: ", Socket.ipAddr("localhost").indexOf("127.0.0.1") >= 0, " [", Socket.ipAddr("no.such.host.invalid"), "]");
println("hostName: ", Socket.hostName() == "{socket.gethostname()}", " ", Socket.hostName("no.such.host.invalid"));
''')], cwd=d)
    check("client", p.stdout,
          b"open: true true\n"
          b"put: 5\n"
          b"get 3: 3 HEL\n"
          b"rest: LO\n"
          b"put buffer: 2\n"
          b"echoed: LO\n"
          b"close: true false false -1\n"
          b"closed get: null put: -1\n"
          b"refused: false false\n"
          b"reopen: true 5 AGAIN\n"
          b"switch: false true\n"
          b"caught: Open failed\n"
          b"caught: Failed\n"
          b"caught: Open failed\n"
          b"switch off: true null\n"
          b"ipAddr: true []\n"
          b"hostName: true 0\n")

    # A peer that never reads: a put larger than the socket buffers gives up at the time-out.
    deaf = socket.socket()
    deaf.bind(("127.0.0.1", 0))
    deaf.listen(4)
    held = []
    threading.Thread(target=lambda: held.append(deaf.accept()), daemon=True).start()
    p = run([script(d, "deaf.orv", f'''
var s = new Socket("127.0.0.1", {deaf.getsockname()[1]});
var q = "x";
for (var i = 0; i < 23; i++) q = q + q;
var started = new Date().getTime();
println(s.put(q));
println(new Date().getTime() - started < 10000);  // the time-out, not the 30 s default
''')], cwd=d, env={"ORV_FETCH_TIMEOUT": "1"})
    check("put to a peer that never reads gives up within the stated time", p.stdout, b"-1\ntrue\n")

    # The script's own server, with a client in a second process. The server marks with a file
    # when its idle wait has timed out, so that the client connects only after it.
    port = free_port()
    ready = os.path.join(d, "ready")
    server = subprocess.Popen([ORV, script(d, "server.orv", f'''
var s = new Socket();
println("open: ", s.server_open({port}));
println("idle: ", s.server_stat(200));
new Storage("ready", Storage.CREATE).close();
println("accept: ", s.server_stat(20000), " ", s.server_info(1), " ", s.server_info(2) > 0, " ",
        s.server_info(0) == s.sockfd(), " ", s.server_info(7));
var fd = s.server_stat(20000);
println("data: ", fd == s.sockfd(), " ", fd > 2);
var other = new Socket();
println("port taken: ", other.server_open({port}));
// The client named by its socket, as a second Socket would reach it.
var b = other.get(0, fd);
println("put: ", other.put("pong:" + b.getText(b.length()), fd));
println("client_close: ", s.client_close(), " ", s.isOpen());
// Descriptors that are not this instance's sockets are refused: standard output stays open.
println("foreign: ", s.put("x", 1), " ", s.get(1, 0), " ", s.client_close(1), " ", other.client_close(fd));
''')], cwd=d, env=BASE_ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in range(400):
        if os.path.exists(ready) or server.poll() is not None:
            break
        time.sleep(0.05)
    c = run([script(d, "peer.orv", f'''
var c = new Socket("127.0.0.1", {port});
c.put("ping");
var r = c.get();
println(r.getText(r.length()));
''')], cwd=d)
    out, err = server.communicate(timeout=60)
    check("client of the script's server", c.stdout, b"pong:ping\n")
    check("script's server", out,
          b"open: true\nidle: -1\naccept: 1 127.0.0.1 true true -1\ndata: true true\nport taken: false\nput: 9\n"
          b"client_close: 0 false\nforeign: -1 null -1 -1\n")
    if b"Sanitizer" in err or b"runtime error:" in err:
        failures.append("sanitizer report from the server:\n" + err.decode("latin-1"))
finish()

"""`make serve`'s script as a user runs it: every Shift_JIS byte pair in a GET query reaches the
page through lighttpd, and the temporary folder goes away on Ctrl-C, on kill and when the port
cannot be bound."""
import http.client, os, re, signal, socket, subprocess, sys, time
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import ORV, TOP, check, check_true, finish, free_port, tempdir

SERVE = os.path.join(TOP, "scripts", "serve.sh")
LEADS = list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD))
TRAILS = list(range(0x40, 0x7F)) + list(range(0x80, 0xFD))


def start(root, tmp, port):
    env = dict(os.environ, PORT=str(port), ORV=ORV, ROOT=root, TMPDIR=tmp)
    # A shell that starts with SIGINT ignored (as background jobs do) could not trap it: start
    # the script as a terminal would.
    return subprocess.Popen(["bash", SERVE], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def wait_listening(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, re.sub(rb"^<!-- Powered by [^\n]*-->\n", b"", body)


with tempdir() as d:
    root, tmp = os.path.join(d, "www"), os.path.join(d, "tmp")
    os.makedirs(root)
    os.makedirs(tmp)
    with open(os.path.join(root, "echo.orv"), "wb") as f:
        f.write(b"print(v);\n")

    port = free_port()
    server = start(root, tmp, port)
    check_true("serves", wait_listening(port))
    bad = []
    for i in range(0, len(LEADS), 4):
        pairs = b"".join(bytes([lead, trail]) for lead in LEADS[i:i + 4] for trail in TRAILS)
        query = "".join(f"%{b:02X}" for b in pairs)
        status, body = get(port, "/echo.orv?v=" + query)
        if status != 200 or body != pairs:
            bad.append((hex(LEADS[i]), status, body[:60]))
    check("every Shift_JIS pair comes back", bad, [])
    server.send_signal(signal.SIGINT)
    check("Ctrl-C ends it", server.wait(timeout=20) != 0, True)
    check("Ctrl-C leaves no folder", os.listdir(tmp), [])

    port = free_port()
    server = start(root, tmp, port)
    wait_listening(port)
    server.terminate()
    server.wait(timeout=20)
    check("kill leaves no folder", os.listdir(tmp), [])

    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        server = start(root, tmp, busy.getsockname()[1])
        check_true("a port in use is a failure", server.wait(timeout=20) != 0)
    check("a failed bind leaves no folder", os.listdir(tmp), [])
finish()

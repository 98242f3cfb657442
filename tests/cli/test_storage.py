"""Storage files shared between processes, and the failures a golden script cannot set up.

- Four processes append 500 records each to one file under lock(): every record is there
  exactly once, whole, and they read back in a valid sequence.
- A second process's open(..., LOCK) waits while another holds the lock and succeeds once it
  is released; against a holder that never lets go it gives up after its 11 attempts.
- A write that the file size limit stops part-way is reported as a failure (a short count and
  the Storage error), and a record append that fails leaves the file as it was.
- A file beyond 2 GiB: sizes and positions that a script's 32-bit integers cannot hold are
  refused, never wrapped."""
import os, re, resource, signal, subprocess, sys, time
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import BASE_ENV, ORV, check, check_true, failures, finish, run, tempdir

WORKERS, RECORDS = 4, 500

WORKER = '''
var s = new Storage("shared.dat", Storage.CREATE);
var failed = 0;
for (var i = 0; i < %d; ++i) {
  if (!s.lock()) ++failed;
  if (s.write({w: %d, n: i, pad: "%s"}, s.length()) == 0) ++failed;
  s.unlock();
}
s.close();
println("failed ", failed);
'''

READER = '''
var s = new Storage("shared.dat");
while (!s.isEof()) {
  var v = s.read();
  println(v.w, " ", v.n, " ", v.pad.length());
}
'''

HOLDER = '''
var s = new Storage("locked.dat", Storage.CREATE + Storage.LOCK);
new Storage("ready", Storage.CREATE);
sleep(%s);
s.close();
'''

WAITER = '''
var s = new Storage();
println(s.open("locked.dat", Storage.WRITE + Storage.LOCK), " ", s.isOpen());
'''


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def start(args, cwd, preexec=None):
    return subprocess.Popen([ORV] + args, cwd=cwd, env=dict(BASE_ENV), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=preexec)


def collect(name, p):
    out, err = p.communicate(timeout=120)
    err = err.decode("latin-1")
    if "Sanitizer" in err or "runtime error:" in err:
        failures.append(f"sanitizer report in {name}:\n{err}")
    return out


def wait_for(path, seconds):
    end = time.time() + seconds
    while time.time() < end and not os.path.exists(path):
        time.sleep(0.05)
    return os.path.exists(path)


# ---- appending under lock ----
with tempdir() as d:
    procs = []
    for w in range(WORKERS):
        script = os.path.join(d, f"worker{w}.orv")
        write(script, WORKER % (RECORDS, w, "x" * (w * 7)))
        procs.append(start([script], d))
    for w, p in enumerate(procs):
        check(f"worker {w}", collect(f"worker {w}", p), b"failed 0\n")
    reader = os.path.join(d, "reader.orv")
    write(reader, READER)
    r = run([reader], cwd=d)
    lines = r.stdout.decode().splitlines()
    check("records", len(lines), WORKERS * RECORDS)
    seen = {}
    for line in lines:
        w, n, pad = (int(x) for x in line.split())
        check_true("whole record", pad == w * 7, line)
        seen[(w, n)] = seen.get((w, n), 0) + 1
    check("every record once", sorted(seen.items()),
          [((w, n), 1) for w in range(WORKERS) for n in range(RECORDS)])
    # Each worker's own records keep their order.
    order = {}
    for line in lines:
        w, n, _ = (int(x) for x in line.split())
        check_true("in order", order.get(w, -1) == n - 1, line)
        order[w] = n

# ---- waiting for a lock ----
with tempdir() as d:
    write(os.path.join(d, "holder.orv"), HOLDER % "2")
    write(os.path.join(d, "waiter.orv"), WAITER)
    holder = start([os.path.join(d, "holder.orv")], d)
    check_true("holder locked", wait_for(os.path.join(d, "ready"), 30))
    t0 = time.time()
    r = run([os.path.join(d, "waiter.orv")], cwd=d)
    waited = time.time() - t0
    check("waits, then opens", r.stdout, b"true true\n")
    check_true("waited for the holder", 0.5 < waited < 8, f"{waited:.1f} s")
    collect("holder", holder)

# ---- giving up on a lock that never comes free ----
with tempdir() as d:
    write(os.path.join(d, "holder.orv"), HOLDER % "30")
    write(os.path.join(d, "waiter.orv"), WAITER)
    holder = start([os.path.join(d, "holder.orv")], d)
    check_true("holder locked", wait_for(os.path.join(d, "ready"), 30))
    t0 = time.time()
    r = run([os.path.join(d, "waiter.orv")], cwd=d)
    waited = time.time() - t0
    check("gives up", r.stdout, b"false false\n")
    check_true("after 11 attempts a second apart", 9.5 < waited < 16, f"{waited:.1f} s")
    holder.kill()
    holder.communicate()

# ---- writes stopped part-way ----
LIMITED = '''
var x = "0123456789";
while (x.length() < 6000) x = x + x;
var s = new Storage("put.dat", Storage.CREATE);
println("put: ", s.put(x), " of ", x.length(), " size: ", Storage.getSize("put.dat"));
var t = new Storage("rec.dat", Storage.CREATE);
t.put(x.substring(0, 3000));
println("record: ", t.write(x.substring(0, 2000)), " size: ", Storage.getSize("rec.dat"), " ", t.length(), " index: ", t.index());
println("record that fits: ", t.write("ok"), " ", t.read(3000));
t.enableExcept();
try { s.put("more"); } catch (e : IOException) { println("caught: ", e); }
'''


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


with tempdir() as d:
    script = os.path.join(d, "limited.orv")
    write(script, LIMITED)
    p = start([script], d, limit_file_size)
    out = collect("limited", p).decode("latin-1")
    check_true("short put reported", "put: 4096 of 10240 size: 4096" in out, out)
    check_true("warning", out.count("Worning: Storage.ERROR:Write failed") == 2, out)
    check_true("failed append undone", "record: 0 size: 3000 3000 index: 3000" in out, out)
    check_true("file still usable", 'record that fits: 6 ok' in out, out)
    check_true("exception", "caught: Storage.ERROR:Write failed" in out, out)
    check("exit", p.returncode, 0)

# ---- beyond 2 GiB ----
HUGE = '''
println("getSize: ", Storage.getSize("huge.dat"));
var s = new Storage("huge.dat", Storage.WRITE);
println("length: ", s.length(), " eof: ", s.isEof());
println("index: ", s.index(2147483647), " ", s.index(), " get: ", s.get(4).getHexPtn(0, 9, 1));
println("index: ", s.index(), " eof: ", s.isEof());
println("whole: ", s.get(), " ", s.getText());
s.index(0);
println("small reads still work: ", s.get(3).length(), " ", s.put("abc", 0), " ", s.getText(3, 0));
'''

with tempdir() as d:
    huge = os.path.join(d, "huge.dat")
    with open(huge, "wb") as f:
        f.truncate(3 * 1024 ** 3 + 5)
    script = os.path.join(d, "huge.orv")
    write(script, HUGE)
    r = run([script], cwd=d)
    body = re.sub(r"Worning: [^\n]*\n(?:[^\n]*\n){5}[^\n]*cpp:\d+\n", "W;",
                  r.stdout.decode("latin-1"))
    check("beyond 2 GiB", body,
          "W;getSize: null\nW;length: null eof: false\n"
          "index: 0 2147483647 get: 00 00 00 00\n"
          "W;index: null eof: false\n"
          "W;W;whole: false false\n"
          "W;small reads still work: 3 3 abc\n")
    check("huge file intact", os.path.getsize(huge), 3 * 1024 ** 3 + 5)

finish()

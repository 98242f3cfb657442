"""One DBMAN database shared between processes, and writers killed at random points.

- Four processes each add 250 records under LOCK, rewrite every fifth one, add children to a
  shared record and remove some of their own: afterwards every record that should be there is
  there exactly once with the right data, and orv_dbcheck finds the tree sound (every node
  reachable once, slot bits, links, counts and CRCs agree).
- Writers killed with SIGKILL at random points, round after round on the same file: the file
  still opens, orv_dbcheck finds nothing but unreachable space, and every record a writer had
  finished (its number written to a progress file after the unlock) reads back.

Usage: dbman_processes.py ORV ORV_DBCHECK"""
import os, random, signal, subprocess, sys, time
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import BASE_ENV, ORV, check, check_true, failures, finish, run, tempdir

DBCHECK = os.path.abspath(sys.argv[2])
WORKERS, RECORDS = 4, 250

SETUP = 'new DBMAN("t.db", DBMAN.CREATE).newRecord("shared");\n'

# Worker W: records "pW-i" at the end of the top level; at i % 5 == 4 record i - 4 is rewritten,
# at i % 10 == 0 a child goes under "shared", at i % 25 == 24 record i - 1 is removed.
WORKER = '''
var W = %d;
var db = new DBMAN("t.db", DBMAN.WRITE);
var progress = new Storage("progress" + W, Storage.CREATE);
var failed = 0;
for (var i = 0; i < %d; ++i) {
  if (!db.lock()) ++failed;
  var r = db.newRecord("p" + W + "-" + i, true);
  if (!r.put({w: W, n: i, pad: "%s"})) ++failed;
  if (i %% 5 == 4 && !db.record("p" + W + "-" + (i - 4)).put({w: W, n: i - 4, pad: "updated"})) ++failed;
  if (i %% 10 == 0 && !db.record("shared").newRecord("c" + W + "-" + i, true).put(i)) ++failed;
  if (i %% 25 == 24 && !db.remove("p" + W + "-" + (i - 1))) ++failed;
  db.unlock();
  progress.put(i + "\\n", progress.length());
}
println("failed ", failed);
'''

READER = '''
var db = new DBMAN("t.db");
foreach (var r in db.recordset()) {
  var v = r.get();
  if (r.getKey() == "shared") {
    foreach (var c in r.recordset()) println(c.getKey(), " ", c.get());
  } else if (v == null) {
    println(r.getKey(), " none");
  } else {
    println(r.getKey(), " ", v.w, " ", v.n, " ", v.pad);
  }
}
'''


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def start(script, cwd):
    return subprocess.Popen([ORV, script], cwd=cwd, env=dict(BASE_ENV), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def collect(name, p):
    out, err = p.communicate(timeout=600)
    err = err.decode("latin-1")
    if "Sanitizer" in err or "runtime error:" in err:
        failures.append(f"sanitizer report in {name}:\n{err}")
    return out


def expected(w, done, pad_width):
    """The lines the reader prints for worker w once records 0..done-1 are finished."""
    top, shared = {}, {}
    for i in range(done):
        pad = "updated" if i % 5 == 0 and i + 4 < done else "x" * pad_width
        top[f"p{w}-{i}"] = f"{w} {i} {pad}"
        if i % 10 == 0:
            shared[f"c{w}-{i}"] = str(i)
        if i % 25 == 24:
            top.pop(f"p{w}-{i - 1}", None)
    return top, shared


def dbcheck(d, after_crash):
    args = [DBCHECK] + (["--after-crash"] if after_crash else []) + [os.path.join(d, "t.db")]
    p = subprocess.run(args, capture_output=True, timeout=600)
    return p.returncode, p.stdout.decode("latin-1")


def read_back(d):
    r = run([os.path.join(d, "reader.orv")], cwd=d)
    check_true("reader ends", r.returncode == 0, r.stderr.decode("latin-1")[-500:])
    lines = {}
    for line in r.stdout.decode("latin-1").splitlines():
        key, _, rest = line.partition(" ")
        check_true("key once", key not in lines, key)
        lines[key] = rest
    return lines


# ---- writers taking turns under LOCK ----
with tempdir() as d:
    write(os.path.join(d, "setup.orv"), SETUP)
    write(os.path.join(d, "reader.orv"), READER)
    run([os.path.join(d, "setup.orv")], cwd=d)
    t0 = time.time()
    procs = []
    for w in range(WORKERS):
        script = os.path.join(d, f"worker{w}.orv")
        write(script, WORKER % (w, RECORDS, "x" * w))
        procs.append(start(script, d))
    for w, p in enumerate(procs):
        check(f"worker {w}", collect(f"worker {w}", p), b"failed 0\n")
    print(f"{WORKERS} x {RECORDS} locked writes: {time.time() - t0:.1f} s")
    code, faults = dbcheck(d, False)
    check("tree sound", (code, faults), (0, ""))
    lines = read_back(d)
    want = {}
    for w in range(WORKERS):
        top, shared = expected(w, RECORDS, w)
        want.update(top)
        want.update(shared)
    check("every record once with its data", sorted(lines.items()), sorted(want.items()))

# ---- writers killed at random points ----
random.seed(int(os.environ.get("ORV_KILL_SEED", "24")))
with tempdir() as d:
    write(os.path.join(d, "setup.orv"), SETUP)
    write(os.path.join(d, "reader.orv"), READER)
    run([os.path.join(d, "setup.orv")], cwd=d)
    workers = []
    for round_ in range(5):
        procs = []
        for k in range(2):
            w = round_ * 2 + k
            script = os.path.join(d, f"worker{w}.orv")
            write(script, WORKER % (w, 100000, "x" * (w % 7)))
            procs.append((w, start(script, d)))
            workers.append(w)
        time.sleep(random.uniform(0.5, 2.5))
        for w, p in procs:
            time.sleep(random.uniform(0, 0.3))
            p.send_signal(signal.SIGKILL)
            p.wait()
        code, faults = dbcheck(d, True)
        check(f"round {round_}: only unreachable space", (code, faults), (0, ""))
    lines = read_back(d)
    finished_any = 0
    for w in workers:
        try:
            with open(os.path.join(d, f"progress{w}")) as f:
                done = len(f.read().split())
        except FileNotFoundError:
            done = 0
        finished_any += done
        top, shared = expected(w, done, w % 7)
        # What the record in flight when the writer died did may be there or not.
        unsure = {f"p{w}-{done}", f"p{w}-{done - 4}", f"p{w}-{done - 1}", f"c{w}-{done}"}
        want = dict(top)
        want.update(shared)
        for key, value in want.items():
            if key not in unsure:
                check(f"worker {w} finished {key}", lines.get(key), value)
        for key in lines:
            if key.startswith((f"p{w}-", f"c{w}-")):
                check_true(f"worker {w}: unexpected {key}", key in want or key in unsure)
    check_true("the writers got somewhere before they were killed", finished_any > 0)
    print(f"killed writers had finished {finished_any} records")

finish()

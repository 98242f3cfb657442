"""Generated scripts of calls (parameter lists with declared types, defaults that call,
refer to earlier parameters or throw, lists over several lines or with comments; calls with
too few and too many arguments, recursion, redefinition between calls, calls repeated in a
loop, inside expressions and assigned) run with the compiled
forms and caches on and off: output, reports and exit status must agree byte for byte."""
import os, random, sys
from concurrent.futures import ThreadPoolExecutor
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import check, finish, run, tempdir

SEEDS = range(1, 61)
TYPES = ["int", "string", "number", "variant"]
DEFAULTS = ["1", '"d"', "nx()", "p0", "nx() * 2", "[1,2]", "null", "p0 + 1", "boom()"]
VALUES = ["1", '"s"', "2.5", "null", "[3]", "nx()", "true"]
SEPARATORS = [", ", ",", " , ", ",\n  ", ", /* c */ "]


def script(seed):
    r = random.Random(seed)
    lines = []
    if r.random() < 0.5: lines.append("!e-+")
    if r.random() < 0.4: lines.append("!w1")
    lines.append("var made = 0; function nx() { made = made + 1; return made; }")
    lines.append('function boom() { throw "no default"; }')
    funcs = []
    for fi in range(r.randint(1, 4)):
        params = []
        for pi in range(r.randint(0, 4)):
            p = "p%d" % pi
            if r.random() < 0.3: p += " : " + r.choice(TYPES)
            if r.random() < 0.5: p += " = " + r.choice(DEFAULTS)
            params.append(p)
        joined = " + \":\" + ".join("p%d" % i for i in range(len(params))) or "0"
        body = r.choice([
            'return %s + "/" + arguments.length;' % joined,
            "if (arguments.length > 1) return r%d(2); return typeof p0;" % fi if params else "return 1;",
            "var t = 0; foreach (var a in arguments) t = t + 1; return t;",
        ])
        lines.append("function f%d(%s) { %s }" % (fi, r.choice(SEPARATORS).join(params), body))
        lines.append('function r%d(n) { if (n <= 0) return "r"; return r%d(n - 1) + n; }' % (fi, fi))
        funcs.append((fi, len(params)))
    # Calls made more than once run from compiled forms after the first time.
    loop = r.random() < 0.5
    if loop:
        lines.append("var got = 0;")
        lines.append("for (var rep = 0; rep < 3; rep++) {")
    for k in range(r.randint(3, 12)):
        fi, n = r.choice(funcs)
        call = "f%d(%s)" % (fi, ", ".join(r.choice(VALUES) for _ in range(r.randint(0, n + 1))))
        if loop and r.random() < 0.3:
            call = "%s %s r%d(%d)" % (call, r.choice(["+", "*", "<", "=="]), r.choice(funcs)[0], r.randint(0, 3))
        if r.random() < 0.3:
            lines.append('try { println(%s); } catch (e) { println("caught ", e); }' % call)
        elif loop and r.random() < 0.3:
            lines.append("got = %s; println(got);" % call)
        else:
            lines.append("println(%s);" % call)
        if r.random() < 0.1:
            lines.append('var code%d = "function override f%d(q = 7) { return q * 2; }";' % (k, fi))
            lines.append("#eval code%d" % k)
    if loop:
        lines.append("}")
    lines.append("println(made);")
    return "\n".join(lines) + "\n"


def both_ways(seed):
    with tempdir() as d:
        path = os.path.join(d, "calls.orv")
        with open(path, "w") as f:
            f.write(script(seed))
        on = run([path], cwd=d)
        off = run([path], env={"ORV_FAST": "0"}, cwd=d)
        return seed, on, off


with ThreadPoolExecutor(max_workers=2) as pool:
    for seed, on, off in pool.map(both_ways, SEEDS):
        check("seed %d" % seed, (on.returncode, on.stdout, on.stderr), (off.returncode, off.stdout, off.stderr))
finish()

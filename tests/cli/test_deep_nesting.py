"""Nesting 200,000 deep in the script text: passing over it never recurses on the machine
stack, so a skipped block prints what follows, and running it ends in the nesting report (or
runs, where the stack is large enough); never a crash or a sanitizer report. A chain of 200,000
operators runs as well."""
import os, sys
from concurrent.futures import ThreadPoolExecutor
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import check, check_true, finish, run, tempdir

N = 200000
BRACES = b"{" * N + b"}" * N
AFTER = b'\nprintln("after");\n'

# Skipped text: every one of these must be passed over whole.
SKIPPED = [
    ("braces in if (false)", b"if (false) " + BRACES),
    ("braces in while (false)", b"while (false) " + BRACES),
    ("braces in an uncalled function", b"function f() " + BRACES),
    ("braces in the else not taken", b"if (true) x = 1; else " + BRACES),
    ("if chain in if (false)", b"if (false) { " + b"if (1) " * N + b"x = 1; }"),
    ("do chain in if (false)", b"if (false) { " + b"do " * N + b"x = 1; }"),
    ("braces in an expression", b"if (false) { x = f(1, " + BRACES + b"); }"),
]

def run_text(body):
    with tempdir() as d:
        path = os.path.join(d, "deep.orv")
        with open(path, "wb") as f:
            f.write(body)
        return run([path], cwd=d)


RUN = BRACES + AFTER
# A function whose return sums 200,000 terms, called often enough to run from its read forms.
LONG_SUM = b"function f(n) { return n" + b" + 1" * N + b"; }\ns = 0;\nfor (i = 0; i < 5; i++) s += f(i);\nprintln(s);\n"
# A literal inside an interpolation inside a literal, 200,000 deep, in skipped text.
LITERALS = b'if (false) { x = "' + b'%{"' * N + b" }" + AFTER
with ThreadPoolExecutor(max_workers=2) as pool:
    results = list(pool.map(run_text, [body + AFTER for _, body in SKIPPED] + [RUN, LITERALS, LONG_SUM]))
long_sum = results.pop()
check("a long chain of operators in a function", (long_sum.returncode, long_sum.stdout), (0, b"1000010\n"))

for (name, _), p in zip(SKIPPED, results):
    check(name, (p.returncode, p.stdout), (0, b"after\n"))

p = results[-2]
check_true("braces run: the nesting report or the end", (p.returncode == 1 and
           b"Runtime Error: statement nesting too deep" in p.stdout) or
           (p.returncode, p.stdout) == (0, b"after\n"), p.stdout[:120])
p = results[-1]
# With the release build's larger stack the scan reaches the unterminated line first.
check_true("nested literals skipped: the nesting report or the open literal", p.returncode == 1 and
           p.stdout.startswith((b"Inspect: Syntax Error: nesting too deep",
                                b"Inspect: Undefined text term in line.")), p.stdout[:120])
finish()

"""Hostile script text, part 4: arithmetic edges and deep nesting."""
import os, sys
sys.path.insert(0, os.path.dirname(__file__))
from hostile import check_snippets
from orvtest import check, check_true, finish, run, tempdir

SNIPPETS = [
    # arithmetic edges
    b'x = 1 / 0', b'x = 1 % 0', b'x = -2147483648 / -1', b'x = -2147483648 % -1', b'x = 1 << -1',
    b'x = 1.0 / 0', b'x = "a" * -1', b'x = "a" * 2147483647',
    # depth
    b'x = ' + b'(' * 10000 + b'1' + b')' * 10000, b'x = ' + b'(' * 10000, b'x = ' + b'[' * 10000,
    b'{' * 10000, b'if (1) ' * 10000 + b'x = 1;', b'x = ' + b'-' * 10000 + b'1',
    b'x = ' + b'!' * 10000 + b'1', b'x = ' + b'{a:' * 10000, b'x = "' + b'%{"' * 5000,
    b'#if 1\n' * 5000, b'x = ' + b'#"' * 5000,
]

check_snippets(SNIPPETS)

# Deep nesting either evaluates or ends in a report; it never overflows the machine stack.
with tempdir() as d:
    path = os.path.join(d, "deep.orv")
    with open(path, "wb") as f:
        f.write(b"x = " + b"(" * 10000 + b"1" + b")" * 10000 + b";\nprintln(x);\n")
    p = run([path], cwd=d)
    check("10,000 parentheses evaluate", (p.returncode, p.stdout), (0, b"1\n"))
    with open(path, "wb") as f:
        f.write(b"x = " + b"(" * 3000000 + b"1" + b")" * 3000000 + b";\nprintln(x);\n")
    p = run([path], cwd=d)
    check_true("3,000,000 parentheses end in a report", p.returncode == 1
               and p.stdout.startswith(b"Inspect: Syntax Error: expression nesting too deep"),
               p.stdout[:120])
    with open(path, "wb") as f:
        f.write(b"function r(n) { return r(n + 1); }\nr(0);\n")
    p = run([path], cwd=d)
    check_true("endless recursion ends in a report", p.returncode == 1 and b"too deep" in p.stdout,
               p.stdout[:120])

finish()

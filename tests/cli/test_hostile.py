"""Hostile script text: every snippet must end in a report or a normal end (status 0 or 1),
never a crash, a hang or a sanitizer report. Each runs at warning levels 0 and 3."""
import os, sys
from concurrent.futures import ThreadPoolExecutor
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import check, check_true, failures, finish, run, tempdir

SNIPPETS = [
    # truncated literals and interpolation
    b'"abc', b"'abc", b'"\\', b'x = "%{', b'x = "%{ 1 }', b'%{', b'%{ 1 + ', b'}%', b'x = %{ 1',
    b'%%abc', b'%%abc %{ 1', b'%<<', b'%<<x: abc', b'%<<x: %{ 1 >>%', b'%',
    b'0x', b'0b', b'0o', b'1e', b'1e+', b'.', b'1..2', b'99999999999999999999999999',
    # unbalanced brackets
    b'(((', b')))', b'[[[', b']]', b'{{{', b'}}}', b'a = (1 + ;', b'a = [1, 2', b'a = {k: 1',
    b'a = {k: ]', b'f(1, 2', b'a[', b'a.', b'a.b.', b'x = (]', b'x = [)',
    # directives and pragmas
    b'#', b'# ', b'x = 1 #', b'#if', b'#if 1', b'#if 0', b'#elif', b'#else', b'#endif',
    b'#if 0\n#elif', b'#charset', b'#charset =', b'#eval', b'#eval "x = (";', b'#eval "#eval \\"(\\""',
    b'#+', b'#!', b'#include', b'#using', b'!', b'!w', b'!w9', b'!e', b'!{', b'!{ 1', b'!w1\n!{ 1',
    b'!w1\n!{ :', b'!$', b'!$:', b'!?', b'!+\n!?', b'/*', b'/* *', b'//',
    # statements cut short
    b'if', b'if (', b'if (1', b'if (1)', b'else', b'while', b'while (1', b'while (0)', b'do',
    b'do {} while', b'do {} while (', b'for', b'for (', b'for (;;', b'for (;;)', b'foreach',
    b'foreach (', b'foreach (e', b'foreach (e in', b'foreach (e in [1]', b'forindex (i; 3',
    b'repeat', b'repeat (', b'repeat (2;', b'eachof', b'eachof (', b'switch', b'switch (1)',
    b'switch (1) {', b'switch (1) { case', b'switch (1) { case 1', b'select { default', b'try',
    b'try {', b'try {} catch', b'try {} catch (', b'try {} catch (e', b'throw', b'return (',
    b'break :', b'continue :', b'break (', b'with', b'with (', b'lock', b'unlock', b'var',
    b'var a =', b'const', b'x:', b'x::', b'x: expat{', b'x: expat{ 1', b'case 1:', b'::', b'static',
    b'public:', b'public: {', b'new', b'new (', b'delete', b'create',
    # tags
    b'<', b'<a', b'<a b="', b"<a b='>", b'<!--', b'<!-- x', b'<a %%', b'<a %{', b'<a %{ 1',
    # operators without operands and odd bytes
    b'?', b'$', b'- - - -', b'++', b'++a', b'a++ ++', b'1 ? 2', b'1 ? 2 :', b'a = 1 +', b'x = 1 isnull',
    b'x = 1 inrange', b'x = 1 as', b'x = 1 isvalue (', b'`', b'@', b'\\', b'\x82', b'\xff\xff',
    b'a = "\x82', b'\x00x = 1', b'x = 1\x00 (',
    # arithmetic edges
    b'x = 1 / 0', b'x = 1 % 0', b'x = -2147483648 / -1', b'x = -2147483648 % -1', b'x = 1 << -1',
    b'x = 1.0 / 0', b'x = "a" * -1', b'x = "a" * 2147483647',
    # depth
    b'x = ' + b'(' * 10000 + b'1' + b')' * 10000, b'x = ' + b'(' * 10000, b'x = ' + b'[' * 10000,
    b'{' * 10000, b'if (1) ' * 10000 + b'x = 1;', b'x = ' + b'-' * 10000 + b'1',
    b'x = ' + b'!' * 10000 + b'1', b'x = ' + b'{a:' * 10000, b'x = "' + b'%{"' * 5000,
    b'#if 1\n' * 5000, b'x = ' + b'#"' * 5000,
]


def one(job):
    level, snippet = job
    with tempdir() as d:
        path = os.path.join(d, "h.orv")
        with open(path, "wb") as f:
            f.write(b"!w%d\n" % level + snippet if level else snippet)
        try:
            p = run([path], cwd=d)
        except Exception as e:  # a hang ends in the run's timeout
            return snippet, level, None, str(e)
        return snippet, level, p.returncode, p.stdout


with ThreadPoolExecutor(max_workers=2) as pool:
    for snippet, level, status, out in pool.map(one, [(l, s) for s in SNIPPETS for l in (0, 3)]):
        check_true(f"status 0 or 1 at level {level} for {snippet[:40]!r}", status in (0, 1),
                   f"got {status}: {out[-300:] if isinstance(out, bytes) else out}")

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

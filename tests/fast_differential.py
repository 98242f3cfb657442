#!/usr/bin/env python3
"""Differential test of the compiled forms: random scripts run with ORV_FAST=1 and ORV_FAST=0
must give the same standard output, standard error and exit status.

The scripts come from a small grammar: expressions over integers, reals, strings, booleans and
null with every binary, prefix and logical operator; assignments and operator assignments;
steps; if, while, for and foreach; functions and calls; arrays; element and member reads and
stores on arrays, dictionaries and hashes (in and out of range, negative, string keys, members
created under `with`); warning levels; and the faults
the fast path must leave to the text path (division by zero, undefined names, constants,
mixed types that warn, thrown values). Seeded, so a failure names the seed that shows it.

usage: fast_differential.py ORV [--count N] [--seed S] [--keep DIR]
"""
import argparse
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile

VARS = ["a", "b", "c", "s", "r", "n"]
BINARY = ["+", "-", "*", "/", "%", "<", "<=", ">", ">=", "==", "!=", "&", "|", "^", "<<",
          ">>", ">>>", "&&", "||"]
ASSIGN = ["=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", ":="]


# Functions every script has, for calls whose forms must hand over to the text path midway.
HELPERS = """function rec(n) { if (n < 1) return 0; return rec(n - 1) + n; }
function seta(x) { a = x; return 1; }
function setarr() { b = arr; return 2; }
function list() { return arr; }
function maythrow(x) { if (x == 3) throw "three"; return x; }
function withdefault(x, y = 4) { return y; }
function ident(x) { return x; }
"""


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.depth = 0
        self.loops = 0
        self.counter = 0
        self.functions = []
        self.int_functions = []

    def pick(self, *items):
        return self.r.choice(items)

    def literal(self):
        k = self.r.randrange(9)
        if k < 3:
            return str(self.r.choice([0, 1, 2, 3, 7, 10, 255, 2147483647, 2147483648, 65536]))
        if k == 3:
            return self.pick("0.5", "1.5", ".25", "3.", "-2.75", "1e3")
        if k == 4:
            return self.pick('"ab"', "'x'", '""', '"7"', '"a b"', '"%{1+1}%"', '"q\\"t"',
                             r"'it\'s'", r'"a\tb\n"', r'"\x41\x4g\101\9\x"', r'"\\"', r'"<b>\"x\"</b>"',
                             r'"\%{1}%"', r"'\"'")
        if k == 5:
            return self.pick("true", "false", "null")
        if k == 6:
            return self.pick("0x1F", "0b101")
        return str(self.r.randrange(-5, 50))

    def name(self):
        if self.r.random() < 0.06:
            return self.pick("undefined_x", "nothing_here")
        if self.r.random() < 0.1 and self.loops:
            return "i%d" % self.r.randrange(self.loops)
        return self.r.choice(VARS)

    def target(self):
        """An assignment target: never a loop variable, so every loop ends."""
        if self.r.random() < 0.05:
            return "undefined_y"
        return self.r.choice(VARS)

    def primary(self):
        k = self.r.randrange(13)
        if self.depth > 3 or k < 4:
            return self.literal()
        if k < 8:
            return self.name()
        if k == 8:
            return "(" + self.expr() + ")"
        if k == 9 and self.functions and self.r.random() < 0.5:
            f, arity = self.r.choice(self.functions)
            # Now and then one argument too few or too many.
            arity = max(0, arity + self.pick(0, 0, 0, -1, 1))
            return "%s(%s)" % (f, ", ".join(self.expr() for _ in range(arity)))
        if k == 9:
            return self.helper_call()
        if k == 10:
            if self.r.random() < 0.3:  # String methods, on whatever the name holds
                return "%s.%s()" % (self.name(), self.pick("toHTML", "length", "trim", "toUpperCase", "reverse", "parseInt", "toString", "noSuch"))
            return self.pick("arr[%d]" % self.r.randrange(-1, 5), "arr.length", "arr[i0 % 3]" if self.loops else "arr[1]")
        if k == 11:
            return self.element()
        return self.pick("-", "!", "~", "+") + self.primary()

    def helper_call(self):
        """A call of one of HELPERS: recursion, a global changed or made an object by the call,
        an object result, a throw, a default parameter, a call nested in an argument."""
        return self.pick("rec(%d)" % self.r.randrange(0, 6), "seta(%s)" % self.expr(), "setarr()",
                         "list()", "maythrow(%s)" % self.expr(), "withdefault(%s)" % self.expr(),
                         "ident(ident(%s))" % self.expr(), "ident(%s)" % self.expr())

    def expr(self):
        self.depth += 1
        e = self.primary()
        for _ in range(self.r.randrange(3 if self.depth < 3 else 1)):
            e = "%s %s %s" % (e, self.r.choice(BINARY), self.primary())
        if self.r.random() < 0.03:
            e = "%s ? %s : %s" % (e, self.primary(), self.primary())
        self.depth -= 1
        return e

    # ---- elements and members ----

    def container(self):
        x = self.r.random()
        if x < 0.35:
            return "arr"
        if x < 0.7:
            return "dict"
        if x < 0.8:
            return "hv"
        if x < 0.85:
            return "tarr"
        if x < 0.9:
            return "k"
        return self.r.choice(VARS)

    def key(self):
        x = self.r.random()
        if x < 0.3:
            return str(self.r.randrange(-3, 9))
        if x < 0.4:
            return ("i%d" % self.r.randrange(self.loops) if self.loops else "1") + " % 4"
        if x < 0.7:
            return self.pick('"p"', '"q"', '"new"', '"enum"', '"length"', '""', '"%s"' % self.r.choice(VARS))
        if x < 0.85:
            return '"k" + ' + (("i%d" % self.r.randrange(self.loops)) if self.loops else self.literal())
        return self.expr()

    def element(self):
        return "%s[%s]" % (self.container(), self.key())

    def element_statement(self):
        x = self.r.random()
        if x < 0.1:
            # A member made under `with` may be the very name its right side reads.
            v = self.r.choice(VARS)
            return '{ var wd = {}; with (wd) { wd["%s"] = %s + %s; println(%s); } }\n' % (v, v, self.primary(), v)
        if x < 0.15:
            return "%s = %s;\n" % (self.element(), self.pick("[1]", "{p: 2}", "\"s\""))
        op = self.pick("=", "=", "+=", "-=", "*=", "/=", "%=", ":=", "&=", "++", "--")
        if op in ("++", "--"):
            # A step of a missing element is a syntax error, which would end the script.
            target = self.pick("arr[%d]" % self.r.randrange(3), 'dict["p"]', 'hv["p"]', self.element())
            return "%s%s;\n" % (target, op)
        return "%s %s %s;\n" % (self.element(), op, self.expr())

    def block(self, n):
        return "{\n" + "".join(self.statement() for _ in range(n)) + "}\n"

    def statement(self):
        k = self.r.randrange(28)
        if self.depth > 2:
            k = self.r.randrange(10)
        if k < 5:
            return "%s %s %s;\n" % (self.target(), self.r.choice(ASSIGN), self.expr())
        if k < 7:
            v = self.target()
            return self.pick("%s++;\n" % v, "%s--;\n" % v, "++%s;\n" % v, "--%s;\n" % v)
        if k < 10:
            return "println(%s);\n" % self.expr()
        self.depth += 1
        try:
            if k < 12:
                # A branch of one statement without braces, now and then: an if of a block
                # runs such branches before the block's own body is taken.
                branch = lambda: self.statement() if self.r.random() < 0.4 else self.block(self.r.randrange(1, 3))
                s = "if (%s) %s" % (self.expr(), branch())
                if self.r.random() < 0.5:
                    s += "else " + branch()
                return s
            if k < 14:
                i = "i%d" % self.loops
                self.loops += 1
                body = self.statement() if self.r.random() < 0.3 else self.block(self.r.randrange(1, 4))
                s = "for (var %s = 0; %s < %d; %s++) %s" % (i, i, self.r.randrange(0, 6), i, body)
                self.loops -= 1
                return s
            if k < 15:
                self.counter += 1
                w = "w%d" % self.counter
                return "var %s = 0;\nwhile (%s < %d && (%s)) { %s++; %s}\n" % (
                    w, w, self.r.randrange(1, 5), self.expr(), w, self.block(self.r.randrange(1, 3)))
            if k < 16:
                i = "i%d" % self.loops
                self.loops += 1
                s = "foreach (var %s in arr) %s" % (i, self.block(self.r.randrange(1, 3)))
                self.loops -= 1
                return s
            if k < 17:
                return "arr[%d] %s %s;\n" % (self.r.randrange(0, 4), self.pick("=", "+="), self.expr())
            if k < 18:
                return "!w%d\n" % self.r.randrange(4)
            if k < 19:
                return "try %s catch (e) { println(\"caught \", e); }\n" % self.block(self.r.randrange(1, 3))
            if k < 20:
                return "if (%s) throw %s;\n" % (self.expr(), self.literal())
            if k < 21 and self.loops:
                return self.pick("break;\n", "continue;\n", "if (%s) break;\n" % self.expr())
            if k < 22:
                return "k %s %s;\n" % (self.pick("=", "+="), self.expr())
            if k < 23:
                return "{ var %s = %s; %s = %s + 1; println(%s); }\n" % (
                    self.r.choice(VARS), self.literal(), self.r.choice(VARS), self.expr(), self.r.choice(VARS))
            if k < 25:
                return self.element_statement()
            if k < 26:
                return self.int_loop()
            if k < 28 and self.int_functions:
                return self.int_call()
            return "println(%s);\n" % self.expr()
        finally:
            self.depth -= 1

    def int_operand(self, names):
        x = self.r.random()
        if x < 0.5:
            return self.r.choice(names)
        if x < 0.6:
            return self.pick("-", "~", "+") + self.r.choice(names)
        return str(self.r.choice([0, 1, -1, 2, 3, 7, 31, 65536, 2147483647, -2147483647]))

    def int_expr(self, names, depth=0):
        if depth > 1 or self.r.random() < 0.4:
            return self.int_operand(names)
        op = self.pick("+", "-", "*", "/", "%", "&", "|", "^")
        e = "%s %s %s" % (self.int_expr(names, depth + 1), op, self.int_expr(names, depth + 1))
        return "(%s)" % e if self.r.random() < 0.5 else e

    def int_loop(self):
        """A loop of integer stores over int variables (its later passes may run fused), now and
        then over a variable that is not an int, or with a condition another variable ends."""
        self.counter += 1
        i = "u%d" % self.counter
        ints = ["m%d" % j for j in range(3)]
        names = ints + [i]
        out = "".join("var %s = %s;\n" % (v, self.r.choice(["0", "1", "-7", "2147483600", "-2147483647"])) for v in ints)
        if self.r.random() < 0.15:
            out += "%s = %s;\n" % (self.r.choice(ints), self.pick("2.5", "\"9\"", "null", "true"))
        body = []
        for _ in range(self.r.randrange(1, 4)):
            t = self.r.choice(ints)
            if self.r.random() < 0.25:
                body.append(self.pick("%s++;" % t, "%s--;" % t, "++%s;" % t, "--%s;" % t))
            else:
                body.append("%s %s %s;" % (t, self.pick("=", "+=", "-=", "*=", "/=", "%="), self.int_expr(names)))
        cond = "%s %s %d" % (i, self.pick("<", "<=", "!="), self.r.randrange(0, 40))
        if self.r.random() < 0.2:
            cond = "%s < %s + 30" % (self.r.choice(ints), i)  # ends by the iteration cap below
        sep = self.pick(" ", "\n\t", " /* c */ ")
        out += "for (var %s = 0; %s && %s < 60; %s++) {%s%s\n}\n" % (i, cond, i, i, sep, sep.join(body)) \
            if cond.startswith("m") else "for (var %s = 0; %s; %s += 1) {%s%s\n}\n" % (i, cond, i, sep, sep.join(body))
        return out + "println(%s);\n" % ", \" \", ".join(names)

    def int_function(self, index):
        """A function that only computes integers from its parameters (its calls may run without
        frames), now and then reading a global, calling another such function, or ending without
        a return."""
        name = "g%d" % index
        params = ["q%d" % j for j in range(self.r.randrange(1, 3))]
        names = params + (["gv"] if self.r.random() < 0.3 else [])
        if self.r.random() < 0.35:
            return self.int_loop_function(name, params, names)
        q = params[0]
        base = "%s %s %s" % (q, self.pick("<", "<="), self.r.choice(["0", "1", "2"]))
        body = "\tif (%s) return %s;\n" % (base, self.int_expr(names))
        if self.r.random() < 0.2:
            body += "\tif (%s %% 3 || !%s) return %s;\n" % (q, self.r.choice(names), self.int_expr(names))
        if self.r.random() < 0.4:
            body += "\tif (!(%s %s %s) %s %s != %s) { return %s; }%s\n" % (
                self.r.choice(names), self.pick("<", ">=", "=="), self.r.choice(["3", "-1"]), self.pick("&&", "||"),
                self.r.choice(names), self.r.choice(["0", "5"]), self.int_expr(names),
                self.pick("", " else if (%s > 4) return 1;" % q))
        args = lambda: ", ".join(["%s - %d" % (q, self.r.choice([1, 2]))] + [self.int_expr(params) for _ in params[1:]])
        callees = [(name, len(params))] + [(f, n) for f, n in self.int_functions if n == len(params)]
        call = lambda: "%s(%s)" % (self.r.choice(callees)[0], args())
        step = self.pick("%s" % call(), "%s %s %s" % (call(), self.pick("+", "-", "*", "^"), call()),
                         "%s %s %s" % (call(), self.pick("+", "-", "/", "%"), self.int_expr(names)),
                         "%s %s %s" % (self.int_expr(names), self.pick("+", "*", "-"), call()),
                         "%s(%s - 1, %s)" % (name, q, call()) if len(params) == 2 else call())
        if self.r.random() < 0.15:
            body += "\tif (%s != 3) return %s;\n" % (q, step)  # ends without a return at 3
        else:
            body += "\t%sreturn %s;\n" % (self.pick("", "// step\n\t", "/* step */ "), step)
        self.int_functions.append((name, len(params)))
        return "function %s(%s) {\n%s}\n" % (name, ", ".join(params), body)

    def int_loop_function(self, name, params, names):
        """A function of integers with locals and loops that always end."""
        q = params[0]
        body = "\tvar acc = %s;\n" % self.int_expr(names)
        inner = "acc %s %s;" % (self.pick("+=", "-=", "*=", "=", "%="), self.int_expr(names + ["acc", "j"]))
        if self.r.random() < 0.5:
            inner += " if (acc %s %s) %s" % (self.pick(">", "<", "=="), self.r.choice(["0", "1000", "-7"]),
                                             self.pick("break;", "continue;", "return j;", "acc++;"))
        if self.r.random() < 0.5:
            body += "\tfor (var j = 0; j < %s %% 7; j++) { %s }\n" % (q, inner)
        else:
            body += "\tvar j = 0;\n\twhile (j < %s %% 7) { j++; %s }\n" % (q, inner)
        if self.r.random() < 0.5:
            body += self.pick("\twhile (acc > 50) acc = acc / 2;\n", "\twhile (acc / 64 && !(acc == 7)) acc = acc / 2;\n")
        tail = "\tif (acc != 3) " if self.r.random() < 0.1 else "\t"
        body += "%sreturn acc %s %s;\n" % (tail, self.pick("+", "-", "^"), self.int_expr(names))
        self.int_functions.append((name, len(params)))
        return "function %s(%s) {\n%s}\n" % (name, ", ".join(params), body)

    def int_call(self):
        name, arity = self.r.choice(self.int_functions)
        value = lambda: str(self.r.choice([-3, 0, 1, 2, 5, 8, 10, -2147483647])) if self.r.random() < 0.9 \
            else "2.5"
        out = "println(%s);\n" % ", \" \", ".join("%s(%s)" % (name, ", ".join(value() for _ in range(arity)))
                                              for _ in range(self.r.randrange(1, 4)))
        if self.r.random() < 0.2:
            out = "gv = %s;\n" % self.pick("1", "-4", "2.5", "\"s\"", "7") + out
        return out

    def function(self, index):
        name = "f%d" % index
        arity = self.r.randrange(0, 3)
        params = ["p%d" % j for j in range(arity)]
        saved = VARS[:]
        VARS.extend(params)
        body = "".join(self.statement() for _ in range(self.r.randrange(1, 4)))
        body += "return %s;\n" % self.expr()
        del VARS[len(saved):]
        self.functions.append((name, arity))
        return "function %s(%s) {\n%s}\n" % (name, ", ".join(params), body)

    def script(self):
        out = ["!w%d\n" % self.r.randrange(4)]
        for v in VARS:
            out.append("var %s = %s;\n" % (v, self.literal()))
        out.append("const k = 5;\nvar arr = [1, 2.5, \"s\"];\n")
        out.append(HELPERS)
        out.append("var dict = {p: 1, q: \"s\"};\nvar hv = null;\nhv.p = 2;\nvar tarr[] : int;\n")
        for i in range(self.r.randrange(0, 3)):
            out.append(self.function(i))
        out.append("var gv = 3;\n")
        for i in range(self.r.randrange(0, 4)):
            out.append(self.int_function(i))
        # The statements run three times: a form is trusted only after one run of the text.
        self.loops += 1
        out.append("for (var i0 = 0; i0 < 3; i0++) {\n")
        for _ in range(self.r.randrange(8, 25)):
            out.append(self.statement())
        out.append("}\n")
        self.loops -= 1
        out.append("println(%s);\n" % ", \" \", ".join(VARS))
        return "".join(out)


def run(orv, path, fast, work):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", "ORV_FAST": fast,
           "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0:exitcode=86",
           "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=86"}
    try:
        p = subprocess.run([orv, path], capture_output=True, env=env, cwd=work, timeout=60)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return "timeout", b"", b""


def check(orv, seed, keep):
    source = Gen(seed).script()
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(keep or work, "fast_%d.orv" % seed)
        with open(path, "w") as f:
            f.write(source)
        fast = run(orv, path, "1", work)
        slow = run(orv, path, "0", work)
    if fast == slow and b"Sanitizer" not in fast[2] and b"runtime error:" not in fast[2]:
        return None
    return "seed %d differs\n--- script\n%s--- fast: status %s\n%s\n%s\n--- text: status %s\n%s\n%s\n" % (
        seed, source, fast[0], fast[1].decode("latin-1"), fast[2].decode("latin-1"),
        slow[0], slow[1].decode("latin-1"), slow[2].decode("latin-1"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("orv")
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--seed", type=int, default=27)
    ap.add_argument("--keep", help="write the scripts to this folder")
    ap.add_argument("--jobs", type=int, default=2)
    a = ap.parse_args()
    a.orv = os.path.abspath(a.orv)
    seeds = range(a.seed, a.seed + a.count)
    failures = []
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        for report in pool.map(lambda s: check(a.orv, s, a.keep), seeds):
            if report:
                failures.append(report)
    for report in failures[:3]:
        print(report)
    print("%d of %d scripts differ" % (len(failures), a.count))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs one golden script test and compares standard output byte for byte.

Beside NAME.orv:
  NAME.expected  the exact bytes expected on standard output (required)
  NAME.env       KEY=VALUE lines added to a clean environment (\\xHH escapes allowed in values)
  NAME.stdin     bytes fed to standard input
  NAME.args      one argument per line; default is the script path alone
  NAME.status    the expected exit status (default 0)
  NAME.log       the exact bytes expected in orv.log of the working directory, with dates
                 replaced by [DATE]
In .expected, .args and .env, @SCRIPT@ stands for the script's absolute path and @DIR@ for its folder.
The version text (its build date) is compared as ORV/VERSION.
Reports name the interpreter source line that raised them ("scan.cpp:123"); the output is compared
with those line numbers replaced by LINE ("scan.cpp:LINE"), so moving code breaks no test.
The script runs in a fresh temporary working directory. A sanitizer report fails the test.
"""
import os, re, subprocess, sys, tempfile


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def unescape(s):
    return re.sub(rb"\\x([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), s)


def main():
    orv, script = sys.argv[1], os.path.abspath(sys.argv[2])
    base = script[:-4]
    folder = os.path.dirname(script)

    def subst(b):
        return b.replace(b"@SCRIPT@", script.encode()).replace(b"@DIR@", folder.encode())

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0:exitcode=86",
           "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=86",
           "TZ": "UTC"}
    if "ORV_FAST" in os.environ:
        env["ORV_FAST"] = os.environ["ORV_FAST"]
    if os.path.exists(base + ".env"):
        for line in subst(read(base + ".env")).split(b"\n"):
            if line.strip() and not line.startswith(b"#"):
                k, _, v = line.partition(b"=")
                env[k.decode()] = unescape(v)
    args = [script.encode()]
    if os.path.exists(base + ".args"):
        args = [unescape(a) for a in subst(read(base + ".args")).split(b"\n") if a != b""]
    stdin = read(base + ".stdin") if os.path.exists(base + ".stdin") else b""
    want_status = int(read(base + ".status", "r").strip()) if os.path.exists(base + ".status") else 0
    expected = read(base + ".expected")

    with tempfile.TemporaryDirectory() as work:
        proc = subprocess.run([orv.encode()] + args, input=stdin, capture_output=True,
                              env=env, cwd=work, timeout=600)  # a loaded machine, sanitizers on
        log = read(os.path.join(work, "orv.log")) if os.path.exists(os.path.join(work, "orv.log")) else None
    def normalise(b):
        b = b.replace(script.encode(), b"@SCRIPT@")
        b = b.replace(script.encode().replace(b"/", b"\\/"), b"@SCRIPT@")  # inside a script alert
        b = b.replace(folder.encode(), b"@DIR@")
        b = re.sub(rb"ORV/4\.0/20110726/\w+/\w+/\[[^\]]*\]", b"ORV/VERSION", b)
        # The look-behind starts a match only at the start of a word: without it every byte of
        # a long run of word characters would start a scan to the run's end (quadratic).
        return re.sub(rb"(?<!\w)(\w+\.cpp):\d+", rb"\1:LINE", b)

    failed = False
    err = proc.stderr.decode("latin-1")
    if "Sanitizer" in err or "runtime error:" in err:
        print("sanitizer report:\n" + err)
        failed = True
    if proc.returncode != want_status:
        print(f"exit status {proc.returncode}, expected {want_status}\nstderr:\n{err}")
        failed = True
    if normalise(proc.stdout) != normalise(expected):
        print("output differs")
        print("expected:", repr(expected))
        print("actual:  ", repr(proc.stdout))
        failed = True
    if os.path.exists(base + ".log"):
        got = normalise(re.sub(rb"\[\d{4}/\d\d/\d\d [^\]]*\]", b"[DATE]", log or b""))
        if got != read(base + ".log"):
            print("log differs\nexpected:", repr(read(base + ".log")), "\nactual:  ", repr(got))
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

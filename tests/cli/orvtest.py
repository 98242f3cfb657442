"""Helpers for tests that run the interpreter as a process."""
import os, subprocess, sys, tempfile

ORV = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build/orv"
BASE_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "ASAN_OPTIONS": "detect_leaks=1:exitcode=86",
            "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=86"}
failures = []


def run(args, env=None, stdin=b"", cwd=None):
    e = dict(BASE_ENV)
    e.update(env or {})
    p = subprocess.run([ORV] + list(args), input=stdin, capture_output=True, env=e, cwd=cwd,
                       timeout=120)
    err = p.stderr.decode("latin-1")
    if "Sanitizer" in err or "runtime error:" in err:
        failures.append(f"sanitizer report for {args[:1]}:\n{err}")
    return p


def check(name, got, want):
    if got != want:
        failures.append(f"{name}:\n  want {want!r}\n  got  {got!r}")


def check_true(name, cond, detail=""):
    if not cond:
        failures.append(f"{name} {detail}")


def finish():
    for f in failures:
        print("FAIL", f)
    print(f"{'FAILED' if failures else 'ok'}")
    sys.exit(1 if failures else 0)


def tempdir():
    return tempfile.TemporaryDirectory()

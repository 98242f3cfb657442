"""The fuzz driver (uninstrumented here): each target's harness reaches the code it is meant to
fuzz, and the sandbox keeps a fuzzed script from starting programs or writing files."""
import os, re, struct, subprocess, sys
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import BASE_ENV, ORV, run, check, check_true, failures, finish, tempdir

DRIVER = os.path.join(os.path.dirname(ORV), "fuzz", "orv_fuzz")


def fuzz(target, data, d):
    path = os.path.join(d, "input")  # no "." in the name, as in afl-fuzz crash files
    with open(path, "wb") as f:
        f.write(data)
    p = subprocess.run([DRIVER, target, path], capture_output=True, env=BASE_ENV, cwd=d,
                       timeout=60)
    err = p.stderr.decode("latin-1")
    if "Sanitizer" in err or "runtime error:" in err:
        failures.append(f"sanitizer report for {target} {data!r}:\n{err}")
    return p


# An empty database: the signature, 80 as the end of the used area, every other word zero.
EMPTY_DB = b"ORV DBMAN 1.0".ljust(32, b"\0") + struct.pack("<6I", 0, 0, 80, 0, 0, 0) + bytes(24)

# (target, input, pattern the standard output must match)
CASES = [
    ("request", b"REQUEST_METHOD=GET\nQUERY_STRING=a=1&b=x+y\n\n",
     rb"^a=1&b=x\+y\n.*\na=1\nb=x y\n$"),
    ("request", b"REQUEST_METHOD=POST\nCONTENT_TYPE=application/x-www-form-urlencoded\n"
                b"CONTENT_LENGTH=7\n\nz=5&w=6",
     rb"^z=5&w=6\n.*\nz=5\nw=6\n$"),
    # Names outside the CGI list are not set: PATH_TRANSLATED would name another script.
    ("request", b"PATH_TRANSLATED=/nonexistent.orv\nREQUEST_METHOD=GET\nQUERY_STRING=k=v\n\n",
     rb"^k=v\n.*\nk=v\n$"),
    ("request", b"SERVER_NAME=example.org\nREQUEST_METHOD=GET\nQUERY_STRING=q=1\n\n",
     rb"^Status: 200 OK\r\n.*<!-- Powered by .*\nq=1\n.*\nq=1\n$"),
    ("unpack", b"s[1, \"two\", {a: 2.5}]",
     rb"^object/\*def=0x[0-9A-F]{8}\*/\{1,\"two\",object/\*def=0x[0-9A-F]{8}\*/\{a:%R\w+\}\}\n"),
    ("unpack", b"u[3]", rb"^object/\*def=0x[0-9A-F]{8}\*/\{3\}\n"),
    ("script", b"println(1 + 2);", rb"^3\n$"),
    ("dbman", EMPTY_DB, rb"^true 0 DBMAN:.*\{CTL:\{pos:0,.*cnt:0,key:\"\"\},idx:-1\}\n$"),
    ("dbman", b"not a database", rb"^false null closed\n$"),
]

with tempdir() as d:
    for target, data, pattern in CASES:
        p = fuzz(target, data, d)
        check_true(f"{target} {data!r}", p.returncode == 0 and re.search(pattern, p.stdout, re.S),
                   f"status {p.returncode}, output {p.stdout!r}")

    # A script that opens the lock, runs a command and sends its output to a file: the plain
    # interpreter does both, the fuzz driver neither.
    script = (b'USER_ID("SUF Yjxbksggjt vlzuhwbpa");\n'
              b'system("echo ran > ' + d.encode() + b'/ran");\n'
              b'STDOUT.open("' + d.encode() + b'/written", "w");\nprintln("x");\n')
    with open(os.path.join(d, "control.orv"), "wb") as f:
        f.write(script)
    run([os.path.join(d, "control.orv")], cwd=d)
    check("plain run starts the command and writes the file",
          (os.path.exists(d + "/ran"), os.path.exists(d + "/written")), (True, True))
    os.remove(d + "/ran")
    os.remove(d + "/written")
    fuzz("script", script, d)
    check("sandboxed run does neither",
          (os.path.exists(d + "/ran"), os.path.exists(d + "/written")), (False, False))

    p = subprocess.run([DRIVER, "nothing", "x"], capture_output=True, env=BASE_ENV)
    check("unknown target", (p.returncode, p.stderr),
          (2, b"usage: orv_fuzz <target> <input file>\ntargets: request script unpack dbman\n"))

finish()

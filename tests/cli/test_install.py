"""`make install`'s script puts the interpreter, its man page and its documents under
DESTDIR/PREFIX, and a script whose first line names the installed interpreter runs as a
command."""
import os, re, subprocess, sys
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import BASE_ENV, ORV, TOP, check, check_true, finish, tempdir

with tempdir() as d:
    dest, prefix = os.path.join(d, "stage"), "/opt/orv"
    subprocess.run(["bash", os.path.join(TOP, "scripts", "install.sh"), ORV, prefix, dest],
                   check=True, capture_output=True)
    root = dest + prefix
    for path in ["bin/orv", "share/man/man1/orv.1", "share/doc/orv/README.md"]:
        check_true(f"installs {path}", os.path.exists(os.path.join(root, path)))
    check_true("the binary is executable", os.access(os.path.join(root, "bin/orv"), os.X_OK))
    man = subprocess.run(["groff", "-man", "-Tutf8", "-ww", os.path.join(root, "share/man/man1/orv.1")],
                         capture_output=True)
    check("man page renders without warnings", man.stderr, b"")
    for section in [b"SYNOPSIS", b"OPTIONS", b"ENVIRONMENT", b"EXIT STATUS"]:
        check_true(f"man page has {section.decode()}", section in re.sub(rb".\x08", b"", man.stdout))

    script = os.path.join(d, "hello.orv")
    with open(script, "wb") as f:
        f.write(b"#!" + os.path.join(root, "bin/orv").encode() + b"\nprintln(\"hello, \" + 6 * 7);\n")
    os.chmod(script, 0o755)
    p = subprocess.run([script], capture_output=True,
                       env=dict(BASE_ENV), cwd=d)
    check("a #! script runs", (p.returncode, p.stdout), (0, b"hello, 42\n"))
finish()

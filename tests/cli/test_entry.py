"""The program entry as a process: options, script paths, CGI intake limits."""
import os, re, sys
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import run, check, check_true, finish, tempdir

with tempdir() as d:
    # -v: the version text and the host name.
    p = run(["-v"])
    check_true("version", re.fullmatch(rb"ORV/4\.0/20110726/\w+/Linux/\[\w{3} [ \d]\d \d{4}\] on \[ .+ \]\n",
                                       p.stdout) is not None, p.stdout)
    check("unknown option", run(["-x"]).stdout, b"undefined command: -x\n")
    check("option without file", run(["-c"]).stdout, b"No file\n")
    check("option with missing file", run(["-r", d + "/none.orv"]).stdout, b"No file\n")

    # -c / -cc then -r give back the compacted script; a "#!" line stays plain.
    src = os.path.join(d, "s.orv")
    with open(src, "wb") as f:
        f.write(b"#!/usr/bin/orv\nprint(\"a  b\");   // note\n\n\n/* gone */x = '\x95\x5c';\n")
    for opt, want in ((b"-c", b"print(\"a  b\"); // note\nx = '\x95\x5c';\n"),
                      (b"-cc", b"print(\"a  b\"); \nx = '\x95\x5c';\n")):
        packed = run([opt, src]).stdout
        check_true("scrambled keeps the interpreter line", packed.startswith(b"#!/usr/bin/orv\n#+"))
        check_true("scrambled hides the text", b"print" not in packed)
        out = os.path.join(d, "packed.orv")
        with open(out, "wb") as f:
            f.write(packed)
        check("round trip " + opt.decode(), run(["-r", out]).stdout, b"#!/usr/bin/orv\n" + want)
        # A scrambled script is accepted as a script.
        p = run([out])
        check("scrambled script runs", (p.returncode, p.stdout), (0, b"a  b"))
    plain = os.path.join(d, "plain.orv")
    with open(plain, "wb") as f:
        f.write(b"x = 1;\n")
    check("-r without marker", run(["-r", plain]).stdout, b"x = 1;\n")

    # Missing scripts: plain text from a shell, an escaped 404 page from a web server.
    check("404 shell", run(["nofile"], cwd=d).stdout, b"status: 404 No script file\r\n\r\nnofile.orv\r\n")
    check("404 quoted", run(['"nofile"'], cwd=d).stdout,
          b"status: 404 No script file\r\n\r\nnofile.orv\r\n")
    p = run([], env={"SERVER_NAME": "example.invalid", "REQUEST_METHOD": "GET",
                     "PATH_TRANSLATED": d + "/<b>x</b>.orv/extra"}, cwd=d)
    check("404 cgi", p.stdout,
          b"Status: 404 No script file\r\nContent-Type: text/html; charset=Shift_JIS\r\n\r\n"
          + d.encode() + b"/&lt;b&gt;x&lt;/b&gt;.orv\r\n")

    # Hostile sizes: long paths, huge queries and bodies, long SCRIPT_NAME components.
    long_path = "a" * 5000
    p = run([long_path], cwd=d)
    check("5000-byte path", (p.returncode, p.stdout[:28]), (0, b"status: 404 No script file\r\n"))
    # One environment string is limited to 128 KiB; the 1 MiB query arrives as a body.
    p = run([plain], env={"REQUEST_METHOD": "GET", "QUERY_STRING": "k=" + "v" * 130000}, cwd=d)
    check("large query string", (p.returncode, p.stdout), (0, b""))
    big = ("k=" + "v" * 100 + "&") * 10200
    p = run([plain], env={"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(big)),
                          "CONTENT_TYPE": "application/x-www-form-urlencoded"},
            stdin=big.encode(), cwd=d)
    check("1 MiB body", (p.returncode, p.stdout), (0, b""))
    p = run([plain], env={"REQUEST_METHOD": "POST", "CONTENT_LENGTH": "99999999999",
                          "CONTENT_TYPE": "application/x-www-form-urlencoded"}, stdin=b"a=1", cwd=d)
    check("body shorter than its length", (p.returncode, p.stdout), (0, b""))
    p = run([plain], env={"SCRIPT_NAME": "/" + "c" * 300 + "/" + "d" * 5000 + "/x.orv"}, cwd=d)
    check("long SCRIPT_NAME components", (p.returncode, p.stdout), (0, b""))

    # SCRIPT_NAME enters the script's folders.
    os.makedirs(os.path.join(d, "site", "sub"))
    with open(os.path.join(d, "site", "sub", "page.orv"), "wb") as f:
        f.write(b"x=1;")
    p = run(["page"], env={"SCRIPT_NAME": "/site/sub/page.orv"}, cwd=d)
    check("working directory from SCRIPT_NAME", (p.returncode, p.stdout), (0, b""))

finish()

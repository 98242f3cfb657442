"""include and import: local includes (nested, repeated, missing, tolerant, inline code,
".htm" page text with its own de-indentation), includes and imports from the library archive,
lazy loading of imported members, and error positions inside included and imported texts."""
import os, subprocess, sys, zipfile
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import run, check, check_true, finish, tempdir


def write(d, name, body, mode="w"):
    path = os.path.join(d, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(body)
    return path


def script(d, body):
    return run([write(d, "main.orv", body)], cwd=d)


REPORT_TAIL = "\n------------------------------------\n"

with tempdir() as d:
    write(d, "lib.orv", 'println("lib runs");\nfunction twice(x) { return x * 2; }\n'
                        'var counter = 5;\ninclude "nested.orv";\n')
    write(d, "nested.orv", 'println("nested runs");\nfunction thrice(x) { return x * 3; }\n'
                           'include "lib.orv";\n')  # a cycle: lib is already included
    # Page text: its literal lines, an interpolation, and a text block indented by two tabs.
    write(d, "part.htm", "<p>page %{1+1}%</p>\n%%\nif (true) {\n\t\t%%\n\t\tindented line\n"
                         "\t\tsecond\n\t\t%%\n}\n%%\n<p>end</p>\n")
    # A text that starts with a text block: the includer's line (two tabs) must not count as
    # its indentation, so the block keeps its tabs.
    write(d, "block.orv", "%%\n\t\tkept\n%%\n")
    write(d, "bad.orv", "function fine() { return 1; }\n\nvar x = 1 + ;\n")

    p = script(d, """println("start");
include "lib.orv";
include "lib.orv";
#include "nested.orv"
println(twice(4), " ", thrice(2), " ", counter);
include ? "missing.orv";
println("tolerated");
include "inline" : { println("inline code"); function inl() { return "inl"; } }
include "inline" : { println("never"); }
println(inl());
include "part.htm";
\t\tinclude "block.orv";
include reload "nested.orv";
println(thrice(3));
""")
    check("local includes", p.stdout,
          b"start\nlib runs\nnested runs\n8 6 5\ntolerated\ninline code\ninl\n"
          b"<p>page 2</p>\n\nindented line\nsecond\n\n<p>end</p>\n\n\t\tkept\nnested runs\n9\n")
    check("local includes status", p.returncode, 0)

    # Failures: a missing include names itself as a quoted literal; "?" is silent only at
    # warning level 0; an error inside an included text names that text and its line.
    failed = b'"missing.orv" \x82\xcc include \x82\xc9\x8e\xb8\x94s\x82\xb5\x82\xdc\x82\xb5\x82\xbd'
    p = script(d, 'println("a");\ninclude "missing.orv";\nprintln("b");\n')
    at = os.path.join(d, "main.orv").encode()
    check_true("missing include reported", p.stdout.startswith(
        b"a\nInspect: " + failed + b" at " + at + b":2" + REPORT_TAIL.encode()), p.stdout)
    check("missing include status", p.returncode, 1)
    p = script(d, 'SYSTEM.worning(1);\ninclude ? "missing.orv";\nprintln("b");\n')
    check_true("tolerant include at level 1", failed in p.stdout and b"\nb\n" not in p.stdout, p.stdout)
    # A device that never ends is refused at the source size bound, not read forever.
    p = script(d, 'include ? "/dev/zero";\nprintln("bounded");\ninclude "/dev/zero";\n')
    check_true("endless source", p.stdout.startswith(b'bounded\nInspect: "/dev/zero" \x82\xcc include'),
               p.stdout)
    p = script(d, 'include "bad.orv";\n')
    check_true("error inside an include", p.stdout.startswith(
        b"Inspect: Syntax Error at included bad.orv:3" + REPORT_TAIL.encode()), p.stdout)
    p = script(d, 'include 42;\n')
    check_true("include of a non-string",
               p.stdout.startswith(b"Inspect: Syntax Error: \x95\xb6\x8e\x9a\x97\xf1"), p.stdout)

    # The library archive: the default name "orvlib" (here orvlib.zip), or the path #library
    # sets. An include that is no file falls back on a member of it.
    lib = os.path.join(d, "orvlib.zip")
    with zipfile.ZipFile(lib, "w") as z:
        z.writestr("shared.orv", 'println("from the archive");\nfunction shared() { return "s"; }\n')
        z.writestr("pkg/", "")
        z.writestr("pkg/util/Math2.orv", 'println("Math2 loaded");\n'
                   'function square(x) { return x * x; }\n'
                   'class Math2 { function cube(x) { return x * x * x; } }\n')
        z.writestr("pkg/util/other.orv", 'println("other loaded");\nfunction other() { return "o"; }\n')
        z.writestr("pkg/Bad.orv", 'println("Bad loaded");\n\nvar y = 1 + ;\n')
        z.writestr("pkg/Empty.orv", 'println("Empty loaded");\n')
        z.writestr("alt/Empty.orv", 'println("alt Empty loaded");\n')
    p = script(d, """include "shared.orv";
println(shared());
import pkg.util.*;
import pkg.Empty;
println("before");
println(new Math2().cube(3), " ", square(5));
println(other(), " ", other());
println(Empty, " ", Empty);
println(unrelated);
""")
    check("archive include and lazy import", p.stdout,
          b"from the archive\ns\nbefore\nMath2 loaded\n27 25\nother loaded\no o\n"
          b"Empty loaded\nnull null\nnull\n")

    # An explicit library, named with and without ".zip" (two entries).
    os.rename(lib, os.path.join(d, "mylib.zip"))
    p = script(d, """import pkg.util.other : "mylib";
import pkg.util.Math2 : "mylib.zip";
println(other(), " ", new Math2().cube(2), " ", square(4));
println(shared);
""")
    check("explicit library", p.stdout, b"other loaded\nMath2 loaded\no 8 16\nnull\n")
    # Two imports of one library share its entry: their patterns go in declaration order (as
    # separate entries the newer one would be searched first).
    p = script(d, 'import pkg.* : "mylib";\nimport alt.* : "mylib";\nprintln(Empty);\n')
    check("imports share an entry", p.stdout, b"Empty loaded\nnull\n")
    p = script(d, 'import pkg.* : "mylib";\nimport alt.* : "mylib.zip";\nprintln(Empty);\n')
    check("separate entries, newest first", p.stdout, b"alt Empty loaded\nEmpty loaded\nnull\n")
    p = script(d, '#library "mylib"\ninclude "shared.orv";\nprintln(shared());\n')
    check("#library sets the archive", p.stdout, b"from the archive\ns\n")

    # Errors inside an imported member name the library and the member.
    p = script(d, 'import pkg.Bad : "mylib";\nprintln(Bad);\n')
    check_true("error inside an imported member", p.stdout.startswith(
        b"Bad loaded\nInspect: Syntax Error at included //mylib/pkg/Bad.orv:3" + REPORT_TAIL.encode()),
        p.stdout)
    # A library that cannot be opened: silent at level 0, reported at level 1; a name that no
    # pattern mentions never opens it.
    p = script(d, 'import pkg.x : "nolib";\nprintln(y);\nprintln(x);\n')
    check("missing library at level 0", p.stdout, b"null\nnull\n")
    p = script(d, 'SYSTEM.worning(1);\nimport pkg.* : "nolib";\nprintln(y);\n')
    check_true("missing library at level 1",
               p.stdout.startswith(b"Inspect: y import failure. no library file"), p.stdout)
    p = script(d, 'import pkg.x : 7;\n')
    check_true("import from a non-string",
               p.stdout.startswith(b"Inspect: Syntax Error: \x95\xb6\x8e\x9a\x97\xf1"), p.stdout)

finish()

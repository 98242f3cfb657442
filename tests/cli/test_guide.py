"""Every example of docs/guide.md runs: an ```orv block (turned into Shift_JIS bytes) is run from
the shell, with the query of a first line "// query: …", and must print the ```text block after
it (read back from Shift_JIS)."""
import os, re, sys
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import TOP, check, check_true, finish, run, tempdir

guide = open(os.path.join(TOP, "docs", "guide.md"), encoding="utf-8").read()
examples = re.findall(r"```orv\n(.*?)```\n```text\n(.*?)```", guide, re.S)
check_true("the guide has examples", len(examples) > 0)
with tempdir() as d:
    for n, (script, want) in enumerate(examples, 1):
        path = os.path.join(d, f"example{n}.orv")
        with open(path, "wb") as f:
            f.write(script.encode("cp932"))
        m = re.match(r"// query: (.*)\n", script)
        p = run([path + ("?" + m.group(1) if m else "")], cwd=d)
        first = script.splitlines()[0] if script else ""
        check(f"example {n} ({first})", (p.returncode, p.stdout.decode("cp932", "replace")), (0, want))
finish()

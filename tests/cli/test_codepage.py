"""Buffer code conversions against the iconv program: every character of code page 932 (all
single bytes and double-byte pairs that code page defines) goes to UTF-8 and UTF-16 in both
byte orders through a script, and back, and each result must equal iconv's byte for byte."""
import os, subprocess, sys
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import run, check, check_true, finish, tempdir

# The script reads all of standard input into a Buffer and writes one conversion of it.
SCRIPTS = {
    "to-utf8": b'var t = STDIN.get(100000000).getText(); STDOUT.put(Buffer.toUTF8(t, false));',
    "to-utf16le": b'var t = STDIN.get(100000000).getText(); STDOUT.put(Buffer.toUTF16(t, false, false));',
    "to-utf16be": b'var t = STDIN.get(100000000).getText(); STDOUT.put(Buffer.toUTF16(t, true, false));',
    "from-utf8": b'STDOUT.put(STDIN.get(100000000).getUTF8Text());',
    "from-utf16le": b'STDOUT.put(STDIN.get(100000000).getUTF16Text());',
    "from-utf16be": b'STDOUT.put(STDIN.get(100000000).getUTF16Text(true));',
}


def iconv(data, source, target):
    p = subprocess.run(["iconv", "-f", source, "-t", target], input=data, capture_output=True)
    check_true(f"iconv {source} -> {target}", p.returncode == 0, p.stderr[:200])
    return p.stdout


characters = [bytes([c]) for c in list(range(0x20, 0x7F)) + list(range(0xA1, 0xE0))]
for lead in list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD)):
    for trail in list(range(0x40, 0x7F)) + list(range(0x80, 0xFD)):
        characters.append(bytes([lead, trail]))
defined = []
for ch in characters:
    try:
        ch.decode("cp932")
        defined.append(ch)
    except UnicodeDecodeError:
        pass
cp932 = b"".join(defined)

with tempdir() as d:
    paths = {}
    for name, text in SCRIPTS.items():
        paths[name] = os.path.join(d, name + ".orv")
        with open(paths[name], "wb") as f:
            f.write(text)

    def convert(name, data):
        p = run([paths[name]], stdin=data, cwd=d)
        check(f"{name}: exit status", p.returncode, 0)
        return p.stdout

    for unicode_name, label in (("UTF-8", "utf8"), ("UTF-16LE", "utf16le"), ("UTF-16BE", "utf16be")):
        want = iconv(cp932, "CP932", unicode_name)
        got = convert("to-" + label, cp932)
        check_true(f"CP932 -> {unicode_name}: {len(defined)} characters", got == want,
                   f"first difference at byte {next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))}")
        # Back: iconv's answer for the same Unicode text, NEC and IBM duplicates included.
        back_want = iconv(want, unicode_name, "CP932")
        back = convert("from-" + label, want)
        check_true(f"{unicode_name} -> CP932", back == back_want,
                   f"{len(back)} bytes, want {len(back_want)}")
finish()

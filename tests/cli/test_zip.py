"""Zip archives: listing and reading members of archives made by the zip command and by
Python's zipfile, member times, and hostile archives (truncated, a member that lies about its
size, path tricks in names, a bomb that expands to 1 GiB) that must end in a clear refusal
within bounded memory."""
import os, struct, subprocess, sys, zipfile, zlib
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import run, check, check_true, finish, tempdir


def script(d, name, code):
    path = os.path.join(d, name)
    with open(path, "w") as f:
        f.write(code)
    return run([path], env={"TZ": "UTC"}, cwd=d)


def raw_zip(path, members):
    """Writes an archive by hand so that sizes and CRCs can lie. Each member is (name, data as
    stored, method, crc, compressed size, declared size)."""
    out, central = bytearray(), bytearray()
    for name, data, method, crc, csize, usize in members:
        n = name.encode()
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x2821, crc, csize,
                           usize, len(n), 0) + n + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x2821,
                               crc, csize, usize, len(n), 0, 0, 0, 0, 0, offset) + n
    out += central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members),
                                 len(central), len(out), 0)
    with open(path, "wb") as f:
        f.write(out)


def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zero_bomb(mib):
    """A raw deflate stream of `mib` MiB of zeros built from one flushed block, and its CRC."""
    chunk = bytes(1 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(mib):
        crc = zlib.crc32(chunk, crc)
    return block * mib + c.flush(), crc


with tempdir() as d:
    # An archive from the zip command: directory entries are not listed, order is kept.
    os.makedirs(os.path.join(d, "src", "a"))
    for rel, body in [("a/x.txt", "inner\n"), ("b.txt", "outer\n")]:
        with open(os.path.join(d, "src", rel), "w") as f:
            f.write(body)
    subprocess.run(["zip", "-q", "-r", os.path.join(d, "cmd.zip"), "a", "b.txt"],
                   cwd=os.path.join(d, "src"), check=True)
    # One from zipfile: a 200,000-byte member (four read chunks) and a known time.
    big = bytes((i * 31 + i // 7) % 256 for i in range(200000))
    with zipfile.ZipFile(os.path.join(d, "py.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("big.bin", (2021, 3, 4, 5, 6, 8)), big)
        z.writestr(zipfile.ZipInfo("t/note.txt", (1999, 12, 31, 23, 59, 58)), "note")
    with open(os.path.join(d, "big.bin"), "wb") as f:
        f.write(big)

    p = script(d, "list.orv", """
var z = new Zip("cmd.zip");
var m = z.getMember();
println(z.isOpen(), " ", m.length, " ", m[0], " ", m[1], " ", z.getMember().length);
println(z.get("a/x.txt").getString(0), z.get("b.txt").getString(0), z.get("a/").length(), " ", z.get("B.TXT"));
var y = new Zip();
println(y.open("py.zip"), " ", y.get("big.bin").length());
println(y.get("big.bin").getHexPtn(199990, 10) == y.get("big.bin").getHexPtn(199990, 10));
println(new Date(y.getTime("t/note.txt")).toString("%d-%02d-%02d %s %02d:%02d:%02d"));
println(new Date(y.getTime("big.bin")).toString("%d-%02d-%02d %s %02d:%02d:%02d"));
println(y.getTime("missing"), " ", y.get("missing"));
y.close();
println(y.isOpen(), " ", y.get("big.bin"), " ", y.open(""), " ", y.open("cmd.zip"));
""")
    check("list and read", p.stdout,
          b"true 2 a/x.txt b.txt 2\ninner\nouter\n0 null\ntrue 200000\ntrue\n"
          b"1999-12-31 Fri 23:59:58\n2021-03-04 Thu 05:06:08\nnull null\nfalse null false true\n")

    # The 200,000 bytes come back exactly.
    p = script(d, "exact.orv", """
var b = new Zip("py.zip").get("big.bin");
println(b.length(), " ", b.getHexPtn(0, 4), " ", b.getHexPtn(199996, 4));
""")
    check("member bytes", p.stdout,
          f"200000 {big[:4].hex().upper()} {big[-4:].hex().upper()}\n".encode())

    # Hostile archives. Names with ".." or a leading "/" are only names.
    good = b"honest bytes"
    raw_zip(os.path.join(d, "tricks.zip"), [
        ("../escape.txt", good, 0, zlib.crc32(good), len(good), len(good)),
        ("/abs.txt", good, 0, zlib.crc32(good), len(good), len(good)),
        ("short.txt", good, 0, zlib.crc32(good), len(good), 4),
        ("long.txt", good, 0, zlib.crc32(good), len(good), 4000),
        ("badcrc.txt", good, 0, 1234, len(good), len(good)),
        ("garbage.txt", b"\xff" * 20, 8, 0, 20, 100),
    ])
    with open(os.path.join(d, "cmd.zip"), "rb") as f:
        whole = f.read()
    with open(os.path.join(d, "cut.zip"), "wb") as f:
        f.write(whole[:len(whole) // 2])
    bomb, crc = zero_bomb(1024)
    raw_zip(os.path.join(d, "bomb.zip"), [("zeros.bin", bomb, 8, crc, len(bomb), 1 << 30)])
    # The same stream declaring 100 bytes: the reader must stop on what it produces.
    raw_zip(os.path.join(d, "liar.zip"), [("zeros.bin", bomb, 8, crc, len(bomb), 100)])
    check_true("bomb is small", os.path.getsize(os.path.join(d, "bomb.zip")) < 2 << 20)

    p = script(d, "hostile.orv", """
var z = new Zip("tricks.zip");
var m = z.getMember();
for (var i = 0; i < m.length; i++) {
  var b = z.get(m[i]);
  println(m[i], ": ", isObject(b) ? b.getString(0) : b);
}
println("cut: ", new Zip().open("cut.zip"));
var bomb = new Zip("bomb.zip");
println("bomb: ", bomb.getMember()[0], " ", bomb.get("zeros.bin"));
println("liar: ", new Zip("liar.zip").get("zeros.bin"));
z.enableExcept();
try { new Zip("cut.zip"); println("no exception"); } catch (e : RuntimeException) { println("caught [", e, "]"); }
try { bomb.get("zeros.bin"); } catch (e : RuntimeException) { println("caught [", e, "]"); }
try { z.getTime("nothing"); } catch (e : RuntimeException) { println("caught [", e, "]"); }
""")
    check("hostile archives", p.stdout,
          b"../escape.txt: honest bytes\n/abs.txt: honest bytes\nshort.txt: null\n"
          b"long.txt: null\nbadcrc.txt: null\ngarbage.txt: null\ncut: false\n"
          b"bomb: zeros.bin null\nliar: null\ncaught []\ncaught []\ncaught []\n")
    check_true("nothing written outside", not os.path.exists(os.path.join(os.path.dirname(d), "escape.txt"))
               and not os.path.exists("/abs.txt"))
    check("hostile status", p.returncode, 0)

finish()

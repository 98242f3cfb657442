#!/usr/bin/env python3
"""Builds the seed corpus and the dictionary of every fuzz target from the tests and the source.

    seeds.py <output folder>

writes <output>/corpus/<target>/ and <output>/dict/<target>.dict. Nothing is copied by hand: the
seeds follow the tests as they change, and the dictionaries follow the keyword and built-in
tables of the interpreter.

  script   every golden and pending script, and the examples
  request  every .env of the golden tests (with its .stdin as the body), the query strings of
           the command-line tests, and a few request shapes no test has (multipart, agent calls)
  unpack   the string literals the tests hand to unpack, System.unpack and System.eval, the
           serialised texts their expected outputs show, each behind the byte that picks the
           reader (see fuzz/harness/unpack.orv)
  dbman    small database files written here by the format's rules: empty, a few records with
           data, an index text, a link and a child, and the same with a sibling loop
"""
import hashlib, os, re, struct, sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
MAX_SEED = 32 * 1024  # larger seeds slow every mutation of them

CGI_NAMES = ("REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH", "SERVER_NAME",
             "SERVER_PORT", "SCRIPT_NAME", "PATH_INFO", "REMOTE_ADDR", "REMOTE_HOST")

PUNCTUATION = ["{", "}", "(", ")", "[", "]", ";", ",", ".", ":", "::", "?", "=", "==", "!=",
               "===", "<", ">", "<=", ">=", "<<", ">>", "+", "-", "*", "/", "%", "++", "--",
               "+=", "-=", "*=", "/=", "%=", "&&", "||", "!", "&", "|", "^", "~", "=>", "#",
               "\"", "'", "`", "\\", "//", "/*", "*/", "%%", "%{", "}%", "<<<", "#!", "#+",
               "\\x82", "\\\\", "\\n", "\\\"", "\\%{", "\\u3042", "\r\n", "0x", "1e308",
               "2147483647", "-2147483648", "4294967296", "0.5"]
# Shift_JIS and EUC-JP lead bytes before the bytes the quoting treats specially.
BYTES = [b"\x82\xa0", b"\x82\\", b"\x82\"", b"\x95\\", b"\xa4\xa2", b"\x82", b"\xff", b"\x00"]
REQUEST_TOKENS = ["REQUEST_METHOD=GET\n", "REQUEST_METHOD=POST\n", "QUERY_STRING=",
                  "CONTENT_TYPE=application/x-www-form-urlencoded\n",
                  "CONTENT_TYPE=multipart/form-data; boundary=", "CONTENT_LENGTH=",
                  "SERVER_NAME=localhost\n", "SERVER_NAME=", "SCRIPT_NAME=", "HTTP_COOKIE=",
                  "&", "=", ":", "%", "%u", "%82", "%22", "%5C", "%0A", "%0D", "%u3042", "%uFEFF",
                  "+", "_METHOD_=", "_ARGS_=", ".", "\n\n", "Content-Disposition: form-data; name=\"",
                  "\"; filename=\"", "\r\n\r\n", "--"]
SERIAL_TOKENS = ["object/*def=0x00000001*/{", "object/*ref=0x00000001*/{}", "method0x00000001",
                 "/*def=0x00000002*/", "(){", "return", "%T", "%F", "%I", "%S", "%R", "PACKED:",
                 "ENCRYPTPACKED:", "new Object()", "new Date(", "new Buffer(", "expat{",
                 "class ", "record ", "function ", ":instance"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def files_under(folder, suffix):
    for base, _, names in sorted(os.walk(folder)):
        for n in sorted(names):
            if n.endswith(suffix):
                yield os.path.join(base, n)


def unescape(b):
    return re.sub(rb"\\x([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), b)


def literal_bytes(body):
    """The bytes of a double-quoted script literal's body (the common escapes only)."""
    simple = {b"n": b"\n", b"t": b"\t", b"r": b"\r", b"\"": b"\"", b"\\": b"\\", b"'": b"'"}
    out, i = b"", 0
    while i < len(body):
        c = body[i:i + 1]
        if c == b"\\" and i + 1 < len(body):
            e = body[i + 1:i + 2]
            if e == b"x" and re.match(rb"[0-9A-Fa-f]{2}", body[i + 2:i + 4]):
                out += bytes([int(body[i + 2:i + 4], 16)])
                i += 4
                continue
            out += simple.get(e, b"\\" + e)
            i += 2
            continue
        out += c
        i += 1
    return out


def script_seeds():
    for folder in (os.path.join(TESTS, "scripts"), os.path.join(TESTS, "pending"),
                   os.path.join(ROOT, "examples")):
        for path in files_under(folder, ".orv"):
            yield read(path)


def request_seeds():
    for path in files_under(os.path.join(TESTS, "scripts"), ".env"):
        lines = []
        for line in read(path).split(b"\n"):
            name = line.partition(b"=")[0].decode("latin-1")
            if name in CGI_NAMES or name.startswith("HTTP_"):
                lines.append(unescape(line))
        stdin = path[:-4] + ".stdin"
        body = read(stdin) if os.path.exists(stdin) else b""
        yield b"\n".join(lines) + b"\n\n" + body
    # Query strings the command-line tests send.
    for path in files_under(os.path.join(TESTS, "cli"), ".py"):
        for m in re.finditer(rb"QUERY_STRING[\"']?\s*[:=,]\s*b?[\"']([^\"'\n]*)[\"']", read(path)):
            yield b"REQUEST_METHOD=GET\nQUERY_STRING=" + m.group(1) + b"\n\n"
    boundary = b"----orvfuzz"
    part = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n"
            b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\""
            b"\r\nContent-Type: text/plain\r\n\r\nfile body\r\n--" + boundary + b"--\r\n")
    yield (b"REQUEST_METHOD=POST\nCONTENT_TYPE=multipart/form-data; boundary=" + boundary +
           b"\nCONTENT_LENGTH=" + str(len(part)).encode() + b"\n\n" + part)
    # Field names that must never become code or reach a built-in.
    hostile = b"".join(b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"" + name +
                       b"\"\r\n\r\nx\r\n" for name in
                       [b'a;system("id");b', b"Head", b"exit", b"print", b'q\\"', b"\x82\"", b"a.b.c"])
    hostile += b"--" + boundary + b"--\r\n"
    yield (b"REQUEST_METHOD=POST\nCONTENT_TYPE=multipart/form-data; boundary=" + boundary +
           b"\nCONTENT_LENGTH=" + str(len(hostile)).encode() + b"\n\n" + hostile)
    form = b"a=1&b=%82%A0&c=x+y"
    yield (b"REQUEST_METHOD=POST\nQUERY_STRING=q=1\nCONTENT_TYPE=application/x-www-form-urlencoded"
           b"\nCONTENT_LENGTH=" + str(len(form)).encode() + b"\nSERVER_NAME=localhost\n\n" + form)
    yield b"REQUEST_METHOD=GET\nQUERY_STRING=_METHOD_=f&_ARGS_:[1,\"x\"]&v:{a:1}\n\n"
    yield b"REQUEST_METHOD=GET\nQUERY_STRING=a.b.c=%u3042&d=%82%22&e\nSERVER_NAME=example.org\n\n"


SERIAL_CALL = re.compile(rb"(?:System\.)?(?:unpack|Unpack|eval)\(\s*\"((?:[^\"\\\n]|\\.)*)\"")
SERIAL_LINE = re.compile(rb"(object/\*def=|PACKED:|%[TFISR])")


def unpack_seeds():
    texts = []
    for path in files_under(os.path.join(TESTS, "scripts"), ".orv"):
        texts += [literal_bytes(m.group(1)) for m in SERIAL_CALL.finditer(read(path))]
    for path in files_under(os.path.join(TESTS, "scripts"), ".expected"):
        texts += [line for line in read(path).split(b"\n") if SERIAL_LINE.search(line)]
    texts += [b"[1, \"two\", 3.5, true, null, {a: [1]}]", b"{a: 1, b: {c: \"\\x82\\xa0\"}}"]
    for t in texts:
        yield b"s" + t
    # The plain and Base64 forms of unpack for a few of them.
    for t in texts[:20]:
        yield b"u" + t


def dictionary_words():
    """Keywords and built-in names from the interpreter's own tables."""
    words = set()
    for path in files_under(os.path.join(ROOT, "source"), ".cpp"):
        src = read(path)
        words.update(re.findall(rb"match_keyword\(\"([A-Za-z_]+)\"\)", src))
        words.update(re.findall(rb"\.name = \"([A-Za-z_][A-Za-z_0-9]*)\"", src))
        words.update(re.findall(rb"\{\"([A-Za-z_][A-Za-z_0-9]*)\", *[a-z_]+\}", src))
        m = re.search(rb"k_reserved_words\[\] = \{(.*?)\};", src, re.S)
        if m:
            words.update(re.findall(rb"\"([A-Za-z_]+)\"", m.group(1)))
    return sorted(words)


def dict_line(b):
    return "\"" + "".join(chr(c) if 32 <= c < 127 and c not in (34, 92) else "\\x%02x" % c
                          for c in b) + "\""


def crc16_kermit(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def dbman_file(loop=False):
    """A database with top-level records a (data, a child c) and b (an index text, linked to a);
    with `loop`, b's little link leads back to a."""
    words = lambda *v: struct.pack("<%dI" % len(v), *v)
    block, a, b, c = 80, 128, 256, 384
    chunks = 80 + 48 + 256 * 128
    data = b'"data \x82\xa0"'
    index = b"an index"
    data_chunk, index_chunk = chunks, chunks + 12 + len(data)
    end = index_chunk + 12 + len(index)

    def chunk(payload):
        head = words(len(payload), len(payload))
        return head + words(crc16_kermit(head)) + payload

    def node(pos, elder=0, little=0, parent=0, first=0, last=0, link=0, count=0, length=0,
             crc=0, at=0, index_at=0, linkers=0, key=b""):
        return (words(pos, elder, little, parent, first, last, link, 0, count, length, crc, at,
                      0, index_at, 1300000000, linkers) + key.ljust(64, b"\0"))

    header = (b"ORV DBMAN 1.0".ljust(32, b"\0") + words(a, b, end, 0, block, 2) + bytes(24))
    bitmap = words(0xFFFFFFF8) + words(*([0xFFFFFFFF] * 7))
    slots = (node(a, 0, b, 0, c, c, 0, 1, len(data), crc16_kermit(data), data_chunk + 12, 0, b, b"a") +
             node(b, a, a if loop else 0, 0, 0, 0, a, 0, 0, 0, 0, index_chunk, 0, b"b") +
             node(c, 0, 0, a, key=b"c"))
    body = words(block, 0, 256, 253) + bitmap + slots.ljust(256 * 128, b"\0")
    return header + body + chunk(data) + chunk(index)


def dbman_seeds():
    empty = b"ORV DBMAN 1.0".ljust(32, b"\0") + struct.pack("<6I", 0, 0, 80, 0, 0, 0) + bytes(24)
    return [empty, dbman_file(), dbman_file(loop=True)]


def write_dict(path, entries):
    with open(path, "w") as f:
        for e in dict.fromkeys(entries):
            f.write(dict_line(e) + "\n")


def write_corpus(folder, seeds, limit=MAX_SEED):
    os.makedirs(folder, exist_ok=True)
    kept = 0
    for s in seeds:
        if not s or len(s) > limit:
            continue
        name = hashlib.sha1(s).hexdigest()[:16]
        with open(os.path.join(folder, name), "wb") as f:
            f.write(s)
        kept += 1
    return kept


def main():
    out = sys.argv[1]
    language = [w for w in dictionary_words()] + [p.encode() for p in PUNCTUATION] + BYTES
    os.makedirs(os.path.join(out, "dict"), exist_ok=True)
    write_dict(os.path.join(out, "dict", "script.dict"), language)
    write_dict(os.path.join(out, "dict", "request.dict"),
               [t.encode() for t in REQUEST_TOKENS] + BYTES + [p.encode() for p in PUNCTUATION])
    write_dict(os.path.join(out, "dict", "unpack.dict"),
               [t.encode() for t in SERIAL_TOKENS] + language)
    # Database files: the signature, positions of the first slot block and nodes, the
    # scrambled-text mark and the characters of Japanese keys.
    write_dict(os.path.join(out, "dict", "dbman.dict"),
               [b"ORV DBMAN 1.0", b"#+", struct.pack("<I", 80), struct.pack("<I", 128),
                struct.pack("<I", 256), struct.pack("<I", 0xFFFFFFFF)] + BYTES)
    for target, seeds in (("script", script_seeds()), ("request", request_seeds()),
                          ("unpack", unpack_seeds())):
        n = write_corpus(os.path.join(out, "corpus", target), seeds)
        print(f"{target}: {n} seeds")
    # A database with a record is never smaller than its first slot block.
    n = write_corpus(os.path.join(out, "corpus", "dbman"), dbman_seeds(), 64 * 1024)
    print(f"dbman: {n} seeds")


if __name__ == "__main__":
    main()

"""Hostile script text, part 1: truncated literals, unbalanced brackets, tags, operators
without operands and odd bytes."""
import os, sys
sys.path.insert(0, os.path.dirname(__file__))
from hostile import check_snippets
from orvtest import finish

SNIPPETS = [
    # truncated literals and interpolation
    b'"abc', b"'abc", b'"\\', b'x = "%{', b'x = "%{ 1 }', b'%{', b'%{ 1 + ', b'}%', b'x = %{ 1',
    b'%%abc', b'%%abc %{ 1', b'%<<', b'%<<x: abc', b'%<<x: %{ 1 >>%', b'%',
    b'0x', b'0b', b'0o', b'1e', b'1e+', b'.', b'1..2', b'99999999999999999999999999',
    # unbalanced brackets
    b'(((', b')))', b'[[[', b']]', b'{{{', b'}}}', b'a = (1 + ;', b'a = [1, 2', b'a = {k: 1',
    b'a = {k: ]', b'f(1, 2', b'a[', b'a.', b'a.b.', b'x = (]', b'x = [)',
    # tags
    b'<', b'<a', b'<a b="', b"<a b='>", b'<!--', b'<!-- x', b'<a %%', b'<a %{', b'<a %{ 1',
    # operators without operands and odd bytes
    b'?', b'$', b'- - - -', b'++', b'++a', b'a++ ++', b'1 ? 2', b'1 ? 2 :', b'a = 1 +', b'x = 1 isnull',
    b'x = 1 inrange', b'x = 1 as', b'x = 1 isvalue (', b'`', b'@', b'\\', b'\x82', b'\xff\xff',
    b'a = "\x82', b'\x00x = 1', b'x = 1\x00 (',
]

check_snippets(SNIPPETS)
finish()

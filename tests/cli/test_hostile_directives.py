"""Hostile script text, part 2: directives and pragmas."""
import os, sys
sys.path.insert(0, os.path.dirname(__file__))
from hostile import check_snippets
from orvtest import finish

SNIPPETS = [
    # directives and pragmas
    b'#', b'# ', b'x = 1 #', b'#if', b'#if 1', b'#if 0', b'#elif', b'#else', b'#endif',
    b'#if 0\n#elif', b'#charset', b'#charset =', b'#eval', b'#eval "x = (";', b'#eval "#eval \\"(\\""',
    b'#+', b'#!', b'#include', b'#using', b'!', b'!w', b'!w9', b'!e', b'!{', b'!{ 1', b'!w1\n!{ 1',
    b'!w1\n!{ :', b'!$', b'!$:', b'!?', b'!+\n!?', b'/*', b'/* *', b'//',
]

check_snippets(SNIPPETS)
finish()

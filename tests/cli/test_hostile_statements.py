"""Hostile script text, part 3: statements cut short."""
import os, sys
sys.path.insert(0, os.path.dirname(__file__))
from hostile import check_snippets
from orvtest import finish

SNIPPETS = [
    # statements cut short
    b'if', b'if (', b'if (1', b'if (1)', b'else', b'while', b'while (1', b'while (0)', b'do',
    b'do {} while', b'do {} while (', b'for', b'for (', b'for (;;', b'for (;;)', b'foreach',
    b'foreach (', b'foreach (e', b'foreach (e in', b'foreach (e in [1]', b'forindex (i; 3',
    b'repeat', b'repeat (', b'repeat (2;', b'eachof', b'eachof (', b'switch', b'switch (1)',
    b'switch (1) {', b'switch (1) { case', b'switch (1) { case 1', b'select { default', b'try',
    b'try {', b'try {} catch', b'try {} catch (', b'try {} catch (e', b'throw', b'return (',
    b'break :', b'continue :', b'break (', b'with', b'with (', b'lock', b'unlock', b'var',
    b'var a =', b'const', b'x:', b'x::', b'x: expat{', b'x: expat{ 1', b'case 1:', b'::', b'static',
    b'public:', b'public: {', b'new', b'new (', b'delete', b'create',
]

check_snippets(SNIPPETS)
finish()

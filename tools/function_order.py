#!/usr/bin/env python3
"""Writes the link order of the functions the benchmark workloads run (tools/function-order.txt).

    tools/function_order.py ORV_BINARY [WORKLOAD...]

A short script touches code all over the binary, and every page of code it touches maps its
neighbours too: laid out together, the functions start-up and the common statements run keep
the resident set and the page faults of a short run small. The release link (lld) places the
listed functions first, in this order; names that no longer exist are passed over, so a stale
list costs only locality. Rerun after larger changes. Needs valgrind.

The functions come in the order the workloads first reach them (hello first: start-up), each
once, as the symbol names the linker knows (mangled, clone suffixes kept).
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.join(HERE, '..', 'bench', 'workloads')
OUT = os.path.join(HERE, 'function-order.txt')
DEFAULT = ['hello', 'page', 'loop', 'fib', 'strcat', 'array', 'dict_2k']
CGI = {'GATEWAY_INTERFACE': 'CGI/1.1', 'REQUEST_METHOD': 'GET', 'QUERY_STRING': '',
       'SERVER_NAME': '127.0.0.1', 'REDIRECT_STATUS': '200'}
CGI_NAMES = ['REQUEST_METHOD', 'QUERY_STRING', 'SERVER_NAME', 'SCRIPT_NAME', 'SCRIPT_FILENAME',
             'PATH_TRANSLATED', 'PATH_INFO', 'REDIRECT_STATUS', 'GATEWAY_INTERFACE',
             'CONTENT_LENGTH', 'CONTENT_TYPE']


def functions(binary, workload, out_file):
    """The binary's functions that `workload` runs, in callgrind's order (first reached first)."""
    script = os.path.join(BENCH, workload + '.orv')
    env = {k: v for k, v in os.environ.items() if k not in CGI_NAMES}
    argv = ['valgrind', '--tool=callgrind', '--demangle=no', '--compress-strings=no',
            '--callgrind-out-file=' + out_file, binary]
    if workload == 'page':  # run as CGI, as the benchmark runs it
        env.update(CGI, PATH_TRANSLATED=script)
    else:
        argv.append(script)
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    names, obj = [], None
    with open(out_file) as f:
        for line in f:
            if line.startswith('ob='):
                obj = line[3:].strip()
            elif line.startswith('fn=') and obj and os.path.realpath(obj) == os.path.realpath(binary):
                name = re.sub(r"'\d+$", '', line[3:].strip())  # callgrind's recursion depth mark
                if not name.startswith('0x') and name != '(below main)':
                    names.append(name)
    return names


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    order, seen = [], set()
    with tempfile.TemporaryDirectory() as tmp:
        for workload in sys.argv[2:] or DEFAULT:
            for name in functions(binary, workload, os.path.join(tmp, 'cg.out')):
                if name not in seen:
                    seen.add(name)
                    order.append(name)
    with open(OUT, 'w') as f:
        f.write('\n'.join(order) + '\n')
    print(f'{OUT}: {len(order)} functions')


if __name__ == '__main__':
    main()

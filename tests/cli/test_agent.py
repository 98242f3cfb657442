"""Agent requests: a raw (":") parameter carries a serialised value, _METHOD_ names the function
the script ends by calling, and the reply carries the result serialised in an HTML comment.
Raw values that carry code and _METHOD_ names that reach anything but a function the script
defined are refused."""
import os, re, sys, urllib.parse
sys.path.insert(0, os.path.dirname(__file__))
from orvtest import run, check, check_true, finish, tempdir

SERVER = """function add(a, b) { return {sum: a + b, list: [a, b], note: "\x82\xa0" + a}; }
var box = {open: method(n) { return "box" + n; }};
println("page");
"""
DECODER = """var v = System.eval(reply);
println(v.sum, "|", v.list[0], ",", v.list[1], "|", v.note, "|", v.list.length);
"""
REPLY = re.compile(rb"<SCRIPT>history\.back\(\);</SCRIPT>\n<!-- %%ORV:(.*)%% -->\Z", re.S)


def request(path, query, cwd):
    return run([path], env={"REQUEST_METHOD": "GET", "QUERY_STRING": query}, cwd=cwd)


with tempdir() as d:
    server = os.path.join(d, "server.orv")
    with open(server, "wb") as f:
        f.write(SERVER.encode("latin-1"))
    decoder = os.path.join(d, "decoder.orv")
    with open(decoder, "wb") as f:
        f.write(DECODER.encode())

    # Honest extern-style call: the method name and the argument array are serialised values;
    # the reply, read back by another script, has the result's shape.
    p = request(server, "_METHOD_:%22add%22&_ARGS_:[40,2]", d)
    m = REPLY.search(p.stdout)
    check_true("reply present", p.stdout.startswith(b"page\n") and m is not None, p.stdout)
    if m:
        check_true("reply is packed", b"%S" in m.group(1), m.group(1))
        q = "reply=" + urllib.parse.quote_from_bytes(m.group(1))
        got = run([decoder], env={"REQUEST_METHOD": "GET", "QUERY_STRING": q}, cwd=d).stdout
        check("reply decoded", got, b"42|40,2|\x82\xa040|2\n")
    # A bare name and a method reached through an object.
    m = REPLY.search(request(server, "_METHOD_:box.open&_ARGS_:[%227%22]", d).stdout)
    check("method of an object", m and m.group(1), b"%SBgAAAAYm94Nw")  # "box7"
    # A script that ends by itself with a return answers without any _METHOD_.
    check("no _METHOD_, no call", request(server, "x:1", d).stdout, b"page\n")

    # Hostile requests. A marker file shows whether the shell ran.
    marker = os.path.join(d, "pwned")
    shell = urllib.parse.quote('"touch ' + marker + '"')
    hostile = {
        "call in a raw value": f"x:system({shell})&_METHOD_:add&_ARGS_:[1,2]",
        "call in an argument": f"_METHOD_:add&_ARGS_:[system({shell}),1]",
        "method definition in an argument":
            "_METHOD_:add&_ARGS_:[1,object/*def=0x1*/{f:method0x2/*def=0x2*/(){system(" + shell + ");}}]",
        "packed method definition": "_METHOD_:add&_ARGS_:[" + urllib.parse.quote("#%S") + "AAAAAA]",
        "_METHOD_ naming system": f"_METHOD_:%22system%22&_ARGS_:[{shell}]",
        "_METHOD_ naming system bare": f"_METHOD_:system&_ARGS_:[{shell}]",
        "_METHOD_ as an expression": f"_METHOD_:%22system({shell})%22",
        "interpolation in a string": "x:" + urllib.parse.quote('"%{system(' + urllib.parse.unquote(shell) + ')}%"'),
    }
    for name, query in hostile.items():
        p = request(server, query, d)
        check_true(name + ": no shell", not os.path.exists(marker), p.stdout)
        check_true(name + ": page still runs", p.stdout.startswith(b"page\n"), p.stdout)
    # The refused _ARGS_ leaves the call without arguments; a refused _METHOD_ calls nothing.
    check("refused argument array", REPLY.search(request(server, hostile["call in an argument"], d).stdout)
          is not None, True)
    check("refused method name", request(server, hostile["_METHOD_ naming system"], d).stdout, b"page\n")

finish()

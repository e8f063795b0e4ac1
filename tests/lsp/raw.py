#!/usr/bin/env python3
"""Byte-level cases for `corvc lsp` and `corvc --json`: framing, the size
limit, which messages get a reply, and that everything corvc writes for an
editor is valid UTF-8 JSON whatever bytes it was sent.

usage: raw.py --corvc PATH [--emulator "qemu-..."]
"""
import argparse
import json
import os
import resource
import shlex
import subprocess
import sys
import tempfile

LIMIT = 268435456
TOO_LARGE = f"corvc lsp: a message claims to be over {LIMIT} bytes -- stopping\n"
NO_MEMORY = f"corvc lsp: out of memory for a {LIMIT}-byte message -- stopping\n"
SMALL_MEMORY = 128 << 20
JSON_KEYS = ["severity", "kind", "file", "line", "column", "message"]


def frame(body):
    if not isinstance(body, bytes):
        body = json.dumps(body, ensure_ascii=False).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def request(id, method, **rest):
    return frame({"jsonrpc": "2.0", "id": id, "method": method, **rest})


def notification(method, **rest):
    return frame({"jsonrpc": "2.0", "method": method, **rest})


SHUTDOWN = request(99, "shutdown")
SHUTDOWN_REPLY = {"jsonrpc": "2.0", "id": 99, "result": None}


def not_supported(id):
    return {"jsonrpc": "2.0", "id": id, "error": {"code": -32601, "message": "not supported"}}


def open_doc(uri, text):
    return notification("textDocument/didOpen",
                        params={"textDocument": {"uri": uri, "languageId": "corvane", "version": 1, "text": text}})


def split_messages(out):
    """The bodies of the framed messages on standard output, as raw bytes;
    the framing must be exact and nothing may follow the last message."""
    bodies = []
    while out:
        head, sep, rest = out.partition(b"\r\n\r\n")
        assert sep and head.startswith(b"Content-Length: "), f"bad framing: {out[:80]!r}"
        length = int(head[len(b"Content-Length: "):])
        assert len(rest) >= length, "a message shorter than its Content-Length"
        bodies.append(rest[:length])
        out = rest[length:]
    return bodies


class Server:
    def __init__(self, corvc, emulator, memory_limit=False):
        self.command = emulator + [corvc]
        self.limit = None
        if memory_limit and emulator and os.path.basename(emulator[0]).startswith("qemu-"):
            # qemu gives the program only this much address space.
            self.command[1:1] = ["-R", str(SMALL_MEMORY)]
        elif memory_limit and not emulator:
            self.limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (SMALL_MEMORY, SMALL_MEMORY))

    def run(self, args, data=b"", cwd=None):
        result = subprocess.run(self.command + args, input=data, capture_output=True, cwd=cwd, timeout=120,
                                preexec_fn=self.limit)
        return result.returncode, result.stdout, result.stderr

    def lsp(self, data, cwd=None):
        """Status, parsed messages, raw bodies and standard error of one session."""
        status, out, err = self.run(["lsp"], data, cwd)
        bodies = split_messages(out)
        # Strict decoding: every message must be valid UTF-8 and valid JSON.
        messages = [json.loads(body.decode("utf-8", errors="strict")) for body in bodies]
        return status, messages, bodies, err.decode("utf-8", errors="replace")


FAILURES = []


def expect(title, got, want):
    if got != want:
        FAILURES.append(f"{title}:\n  want {want!r}\n  got  {got!r}")


def framing_cases(server):
    # Header blocks whose length is malformed are skipped as a whole; the
    # message after them is still read.
    for value in [b"5x", b"-1", b"", b"0x10", b"99999999999999999999", b"4 4", b"\x00 4"]:
        data = b"Content-Length: " + value + b"\r\n\r\n" + SHUTDOWN
        status, messages, _, _ = server.lsp(data)
        expect(f"Content-Length {value!r} is ignored", (status, messages), (0, [SHUTDOWN_REPLY]))

    body = json.dumps({"jsonrpc": "2.0", "id": 99, "method": "shutdown"}).encode()
    n = str(len(body)).encode()
    accepted = {
        "blanks around the value": b"Content-Length: \t " + n + b" \t\r\n\r\n" + body,
        "other headers around it": b"Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: "
                                   + n + b"\r\nX-Other: 1\r\n\r\n" + body,
        "the last length counts": b"Content-Length: 5\r\nContent-Length: " + n + b"\r\n\r\n" + body,
        "a later malformed length undoes an earlier one": b"Content-Length: " + n + b"\r\nContent-Length: x\r\n\r\n"
                                                          + SHUTDOWN,
        "a bare newline ends the header": b"Content-Length: " + n + b"\n\n" + body,
        "a blank line before a header is skipped": b"\r\n" + SHUTDOWN,
        # A header line longer than one read: its second part starts with the
        # line end, and another with a header's text; neither counts.
        "long header lines": b"Content-Length: " + n + b"\r\nX-Pad: " + b"a" * (511 - 7) + b"\r\nX-Pad: "
                             + b"b" * (511 - 7) + b"Content-Length: 3\r\n\r\n" + body,
        # The header block of a 268435456-byte message is accepted; the body
        # then ends early.
        "a message of the largest size": SHUTDOWN + b"Content-Length: %d\r\n\r\n{}" % LIMIT,
    }
    for title, data in accepted.items():
        status, messages, _, _ = server.lsp(data)
        expect(title, (status, messages), (0, [SHUTDOWN_REPLY]))

    for value in [LIMIT + 1, 3000000000]:
        data = SHUTDOWN + b"Content-Length: %d\r\n\r\n" % value + SHUTDOWN
        status, messages, _, err = server.lsp(data)
        expect(f"a length of {value} stops the server", (status, messages, err), (1, [SHUTDOWN_REPLY], TOO_LARGE))

    # With less memory than the largest message needs, its buffer cannot be
    # had. A build that cannot start in so little (the sanitizer's) is left out.
    small = Server(server.command[-1], server.command[:-1], memory_limit=True)
    if small.run(["--version"])[0] == 0:
        status, messages, _, err = small.lsp(SHUTDOWN + b"Content-Length: %d\r\n\r\n{}" % LIMIT)
        expect("no memory for a message", (status, messages, err), (1, [SHUTDOWN_REPLY], NO_MEMORY))
    else:
        print("no memory for a message: not tried, this build cannot start with", SMALL_MEMORY, "bytes")

    ends = {
        "end of input inside the header": SHUTDOWN + b"Content-Len",
        "end of input inside a body": SHUTDOWN + b"Content-Length: 50\r\n\r\n{\"jsonrpc\"",
        "shutdown and the end of input": SHUTDOWN,
        "exit ends the session": SHUTDOWN + notification("exit") + request(5, "shutdown"),
        "exit without shutdown": notification("exit") + request(5, "shutdown") + SHUTDOWN,
    }
    for title, data in ends.items():
        status, messages, _, _ = server.lsp(data)
        want = [] if title == "exit without shutdown" else [SHUTDOWN_REPLY]
        expect(title, (status, messages), (0, want))


def message_cases(server):
    # Which messages get a reply, and with which id: only the message's own
    # top-level members count.
    rows = [
        # (title, body, the bodies of the replies it must get)
        ("a cancel notification whose params hold an id",
         b'{"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":5}}', []),
        ("a notification with an id deep inside",
         b'{"jsonrpc":"2.0","method":"custom/note","params":{"x":[{"id":1}],"text":"\\"id\\":3"}}', []),
        ("params before the id",
         b'{"jsonrpc":"2.0","params":{"id":7},"method":"custom/ask","id":8}',
         [b'{"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"not supported"}}']),
        ("a string id is echoed as written",
         b'{"id" : "a\\"b\\u00e9", "method":"textDocument/hover","jsonrpc":"2.0"}',
         [b'{"jsonrpc":"2.0","id":"a\\"b\\u00e9","error":{"code":-32601,"message":"not supported"}}']),
        ("a number id is echoed as written",
         b'{"jsonrpc":"2.0","id":-1.5e3,"method":"textDocument/completion"}',
         [b'{"jsonrpc":"2.0","id":-1.5e3,"error":{"code":-32601,"message":"not supported"}}']),
        ("an escaped key is the same key",
         b'{"jsonrpc":"2.0","\\u0069d":4,"\\u006dethod":"shutdown"}',
         [b'{"jsonrpc":"2.0","id":4,"result":null}']),
        ("a null id is an id",
         b'{"jsonrpc":"2.0","id":null,"method":"shutdown"}', [b'{"jsonrpc":"2.0","id":null,"result":null}']),
        ("an id that is no id", b'{"jsonrpc":"2.0","id":{"n":1},"method":"textDocument/hover"}', []),
        # initialize and shutdown are answered all the same, with a null id.
        ("initialize without an id", b'{"jsonrpc":"2.0","method":"initialize","params":{}}',
         [b'{"jsonrpc":"2.0","id":null,"result":{"capabilities":{"textDocumentSync":{"openClose":true,"change":1,'
          b'"save":{"includeText":true}}},"serverInfo":{"name":"corvc","version":"1"}}}']),
        ("shutdown without an id", b'{"jsonrpc":"2.0","method":"shutdown"}',
         [b'{"jsonrpc":"2.0","id":null,"result":null}']),
        ("shutdown with an id that is no id", b'{"jsonrpc":"2.0","id":[1],"method":"shutdown"}',
         [b'{"jsonrpc":"2.0","id":null,"result":null}']),
        # An escape JSON does not know is the character after the backslash,
        # a \u without four hexadecimal digits the letter u; the id comes back
        # as valid JSON.
        ("escapes read leniently", b'{"jsonrpc":"2.0","id":"i\\q\\uZZ\\u0041\\u12","m\\ethod":"s\\hutdown"}',
         [b'{"jsonrpc":"2.0","id":"iquZZ\\u0041u12","result":null}']),
        ("a response from the editor", b'{"jsonrpc":"2.0","id":3,"result":{"method":"x"}}', []),
        ("a method that is no string", b'{"jsonrpc":"2.0","id":3,"method":7}', []),
        ("a string id with a byte that is not UTF-8",
         b'{"jsonrpc":"2.0","id":"\xe9\t","method":"x/y"}',
         [b'{"jsonrpc":"2.0","id":"\\u00e9\\u0009","error":{"code":-32601,"message":"not supported"}}']),
    ]
    # Bodies that are no JSON object: ignored.
    for junk in [b"", b"[]", b"42", b'{"id":1,"method":"x"', b'{"id":1,"method":"x"}}', b'{"id":1,"method":"x",}',
                 b'{"id":01,"method":"x"}', b'{"id":1 "method":"x"}', b"[" * 100000, b'{"id":1,"method":"x"}\x00',
                 b'{"id":1,"method":"x\\"}', b"\xff\xfe"]:
        rows.append((f"malformed body {junk[:30]!r}", junk, []))
    for title, body, want in rows:
        status, _, bodies, _ = server.lsp(frame(body) + SHUTDOWN)
        expect(title, (status, bodies), (0, want + [json.dumps(SHUTDOWN_REPLY, separators=(",", ":")).encode()]))

    status, messages, _, _ = server.lsp(request(1, "initialize", params={"capabilities": {}}))
    expect("initialize", (status, messages), (0, [{"jsonrpc": "2.0", "id": 1, "result": {
        "capabilities": {"textDocumentSync": {"openClose": True, "change": 1, "save": {"includeText": True}}},
        "serverInfo": {"name": "corvc", "version": "1"}}}]))


def document_cases(server):
    with tempfile.TemporaryDirectory() as folder:
        os.mkdir(os.path.join(folder, "my docs"))
        saved = os.path.join(folder, "my docs", "a.cv")
        with open(saved, "w") as f:
            f.write("// on disk\n")
        saved_uri = "file://" + folder + "/my%20docs/a.cv"
        doc = "file://" + folder + "/b.cv"

        def published(data):
            status, messages, _, _ = server.lsp(data, cwd=folder)
            return status, [(m["method"], m["params"]["uri"]) for m in messages]

        pub = "textDocument/publishDiagnostics"
        # didSave without a text checks the file as stored; a file that is
        # not there gives nothing; a notification without a URI nothing.
        expect("didSave without text", published(
            notification("textDocument/didSave", params={"textDocument": {"uri": saved_uri}})
            + notification("textDocument/didSave", params={"textDocument": {"uri": doc}})
            + notification("textDocument/didOpen", params={"textDocument": {"text": "x"}})),
            (0, [(pub, saved_uri)]))
        # Each event publishes once, also for an empty document, whose list is empty.
        status, messages, _, _ = server.lsp(open_doc(doc, "") + notification(
            "textDocument/didChange", params={"textDocument": {"uri": doc, "version": 2},
                                              "contentChanges": [{"text": "// one"}, {"text": ""}]}), cwd=folder)
        expect("empty documents", (status, messages),
               (0, [{"jsonrpc": "2.0", "method": pub, "params": {"uri": doc, "diagnostics": []}}] * 2))

        # Full sync: of several changes the last is the document.
        def diagnostics(data):
            status, messages, _, _ = server.lsp(data, cwd=folder)
            return status, [[(d["range"]["start"]["line"], d["range"]["start"]["character"], d["message"])
                             for d in m["params"]["diagnostics"]] for m in messages]

        bad, good = "var x: i32 = true\n", "// fine\n"
        wrong_type = (0, 13, "type error: the value for 'x' should be i32, but it's bool")
        for changes, want in [([bad, good], []), ([good, bad], [wrong_type])]:
            expect(f"didChange with {len(changes)} changes", diagnostics(notification(
                "textDocument/didChange", params={"textDocument": {"uri": doc, "version": 2},
                                                  "contentChanges": [{"text": t} for t in changes]})), (0, [want]))

        # Escapes JSON does not know in a document: the text is read leniently
        # (\q is q, \uZZZZ is uZZZZ) and its diagnostics are published.
        body = (b'{"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":"' + doc.encode()
                + b'","text":"print_i32(a\\qb)\\nvar x\\uZZZZ: i32 = true\\n"}}}')
        expect("a document with unknown escapes", diagnostics(frame(body)), (0, [[
            (0, 10, "type error: undeclared variable 'aqb'"),
            (1, 18, "type error: the value for 'xuZZZZ' should be i32, but it's bool")]]))

        # Bytes that are not UTF-8 in a URI and in a document: the
        # notification is still valid UTF-8 JSON (checked by lsp()), the
        # stray byte coming back as U+00E9.
        odd_uri = b"file://" + folder.encode() + b"/\xe9.cv"
        body = (b'{"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":"' + odd_uri
                + b'","text":"var \xe9 = 1\\n\\u0001 \xff\\n"}}}')
        status, messages, _, _ = server.lsp(frame(body), cwd=folder)
        expect("bytes that are not UTF-8", (status, [m["params"]["uri"] for m in messages]),
               (0, ["file://" + folder + "/\u00e9.cv"]))
        for m in messages:
            for d in m["params"]["diagnostics"]:
                expect("a diagnostic's form", sorted(d), ["message", "range", "severity", "source"])


def position_cases(server):
    # Positions count UTF-16 code units unless the client offers UTF-8; the
    # answer to initialize names the units when the client offered any.
    text = 'var s = "\u00e9\u20ac\U0001F600" + 5\n'   # 2, 3 and 4 bytes before the error at '+'
    error = "type error: operator '+' requires both operands to have the same type (got str and i32)"
    with tempfile.TemporaryDirectory() as folder:
        doc = "file://" + folder + "/p.cv"
        rows = [
            ("no encodings offered", None, None, 15),
            ("UTF-8 offered", ["utf-16", "utf-8"], "utf-8", 20),
            ("UTF-8 not offered", ["utf-32", "utf-16"], "utf-16", 15),
            ("an empty offer", [], "utf-16", 15),
        ]
        for title, offer, answer, character in rows:
            capabilities = {} if offer is None else {"general": {"positionEncodings": offer}}
            status, messages, _, _ = server.lsp(request(1, "initialize", params={"capabilities": capabilities})
                                                + open_doc(doc, text), cwd=folder)
            got = [m.get("result", {}).get("capabilities", {}).get("positionEncoding") for m in messages[:1]]
            expect(f"{title}: the answer", (status, got), (0, [answer]))
            places = [[(d["range"], d["message"]) for d in m["params"]["diagnostics"]] for m in messages[1:]]
            span = {"start": {"line": 0, "character": character}, "end": {"line": 0, "character": character + 1}}
            expect(f"{title}: the positions", places, [[(span, error)]])


def json_line_cases(server):
    # Every --json line is one JSON object with the six keys in order; the
    # other lines on standard error are the driver's plain "corvc: " lines.
    sources = {
        "clean.cv": b"// nothing to say\n",
        "odd.cv": b"var a = 1 @ 2\nvar \xe9 = \"\t\xff\"\n\x01\n",
        "string.cv": b"print_str(\"unterminated \xc3\n",
    }
    with tempfile.TemporaryDirectory() as folder:
        for name, text in sources.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(text)
            status, _, err = server.run(["--check", "--json", name], cwd=folder)
            for line in err.decode("utf-8", errors="strict").splitlines():
                if not line.startswith("{"):
                    expect(f"{name}: a plain line", line.startswith("corvc: "), True)
                    continue
                report = json.loads(line)
                expect(f"{name}: keys", list(report), JSON_KEYS)
                expect(f"{name}: types", [type(report[k]).__name__ for k in JSON_KEYS],
                       ["str", "str", "str", "int", "int", "str"])
                expect(f"{name}: severity", report["severity"] in ("error", "warning"), True)
                expect(f"{name}: status", status, 1 if report["severity"] == "error" else status)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    server = Server(os.path.abspath(args.corvc), shlex.split(args.emulator))
    for group in (framing_cases, message_cases, document_cases, position_cases, json_line_cases):
        try:
            group(server)
        except Exception as error:   # an answer that is no valid UTF-8 JSON, say
            FAILURES.append(f"{group.__name__}: {type(error).__name__}: {error}")
    for failure in FAILURES:
        print(failure)
    print("lsp raw cases:", "all passed" if not FAILURES else f"{len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

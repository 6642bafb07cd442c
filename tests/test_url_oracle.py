"""Our URL parser and Node's built-in URL must agree on the addresses that profiles, tool
connections and model provider connections are checked with."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))

# (input, base) pairs; base None for absolute parsing.
CASES = [
    # chat server addresses
    "ws://LOCALHOST:80", " ws://h ", "ws://h/#", "ws://h/#x", "ws://@h", "ws://:p@h", "ws://u@h",
    "ws://localhost:3000", "ws://localhost:3000/", "wss://h/path?x=1", "wss://h/path?",
    "ws://127.0.0.1:3000/ws", "ws:\\\\h\\x", "ws://h\t/w\ns", "ws://h:443", "wss://h:443",
    "wss://h:80", "ws://", "ws:h", "ws:/h", "ws:///h", "ws://h:65536", "ws://h:0",
    "ws://h/a/../b/./c", "ws://h/%2e%2E/x", "ws://[::1]:3000", "WSS://Example.COM:0443/",
    # other schemes must parse, so the scheme rule (not the syntax rule) refuses them
    "mailto:x", "foo:bar", "http://h", "javascript:alert(1)", "file:///tmp/x", "sc://h:1/p",
    "data:text/plain,x", "not a url", "", "://h", "1ws://h",
    # tool connection addresses
    "http://127.0.0.1:8080/mcp", "http://localhost:8080/mcp", "http://[::1]:9000/mcp",
    "http://[0:0:0:0:0:0:0:1]/mcp", "http://10.0.0.1/", "http://LOCALHOST/", "http://localhost./",
    "https://tools.example/mcp", "https://h/?", "https://h/#", "https://h/?a=1", "https://u@h/",
    "https://u:p@h/", "https://:p@h/", "https://@h/", "http://127.1/", "http://0x7f.1/",
    "http://0177.0.0.1/", "http://2130706433/", "http://127.0.0.1./", "http://[::ffff:127.0.0.1]/",
    "https://h:443/", "https://h:8443/x", "https://ex%41mple.com/", "https://exa mple.com/",
    "https://h/%zz", "https://h/a b", "https://h/\u00e9",
    # model provider endpoints
    "http://127.0.0.1:11434", "http://LOCALHOST:11434", "http://127.0.0.1:11434/api",
    "http://127.0.0.1:11434/v1/", "http://127.255.255.254:1/", "http://128.0.0.1/",
    "http://[::2]/", "http://[::1]:11434", "https://api.example.com/v1",
    "https://api.example.com/v1/chat/completions", "https://api.example.com/v1/models/",
    "https://api.example.com/v1/messages", "https://b\u00fccher.example/v1",
    "https://xn--bcher-kva.example/v1", "https://B\u00dcCHER.example/", "https://\u2603.example/",
    "http://1.2.3.4.5/", "http://256.0.0.1/", "http://0x100000000/", "http://[1::2::3]/",
    "http://h%00/", "http://h:80a/", "https://h\\path", "https://h?q#f",
]


def hex_line(text):
    return text.encode("utf-8").hex() + " -"


@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
def test_url_parser_agrees_with_node():
    probe = BUILD / "support" / "url_probe"
    stdin = "\n".join(hex_line(c) for c in CASES) + "\n"
    ours = subprocess.run([str(probe)], input=stdin, capture_output=True, text=True, check=True)
    node = subprocess.run(["node", str(SOURCE / "tests" / "support" / "url_oracle.mjs")],
                          input=stdin, capture_output=True, text=True, check=True)
    ours_lines = ours.stdout.splitlines()
    node_lines = node.stdout.splitlines()
    assert len(ours_lines) == len(CASES) == len(node_lines)
    differences = []
    for case, a, b in zip(CASES, ours_lines, node_lines):
        mine = json.loads(a)
        theirs = json.loads(b)
        mine.pop("error", None)
        mine.pop("hostKind", None)
        if mine != theirs:
            differences.append(f"{case!r}: ours {mine} node {theirs}")
    assert not differences, "\n".join(differences)
    # The table must exercise both outcomes.
    assert any(json.loads(l)["ok"] for l in ours_lines)
    assert not all(json.loads(l)["ok"] for l in ours_lines)

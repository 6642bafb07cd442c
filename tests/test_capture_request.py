"""Screenshot requests through the harness: the addresses it finds are normalised exactly as
Node's URL does, and the classification of whole messages."""

import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
HARNESS = BUILD / "support" / "tool_harness"

# (message, the address text as written after trimming, with "https://" added to a bare host)
ADDRESSES = [
    ("screenshot Example.COM, please", "https://Example.COM"),
    ("screenshot https://EXAMPLE.com:443/a/../b/./c?q=1#f", "https://EXAMPLE.com:443/a/../b/./c?q=1#f"),
    ("screenshot http://example.com:80", "http://example.com:80"),
    ("screenshot http://0x7f.1:8000/x", "http://0x7f.1:8000/x"),
    ("screenshot 127.1:8080/page?x=a&y=b", "https://127.1:8080/page?x=a&y=b"),
    ("screenshot http://2130706433/", "http://2130706433/"),
    ("screenshot b\u00fccher.example/x", "https://b\u00fccher.example/x"),
    ("screenshot https://xn--bcher-kva.EXAMPLE", "https://xn--bcher-kva.EXAMPLE"),
    ("screenshot https://h.example/%7euser/%zz", "https://h.example/%7euser/%zz"),
    ("screenshot https://h.example/a\\b", "https://h.example/a\\b"),
    ("screenshot (www.example.org/path).", "https://www.example.org/path"),
    ("screenshot https://h.example/?", "https://h.example/?"),
    ("screenshot https://h.example/#", "https://h.example/#"),
    ("screenshot example.com.", "https://example.com"),
    ("screenshot example.com./x", "https://example.com./x"),
    ("screenshot http://[::1]:9000/", "http://[::1]:9000/"),
    ("screenshot https://h.example/a=b_c-d", "https://h.example/a=b_c-d"),
]

CLASSIFIED = [
    ({"text": "screenshot my screen"}, {"target": "Desktop"}),
    ({"text": "capture this window"}, {"target": "AppWindow"}),
    ({"text": "capture the page"},
     {"ask": "Please provide the site URL to capture (for example, https://example.com)."}),
    ({"text": "desktop_snapshot_app screenshot"}, {"none": True}),
    ({"text": "hello"}, {"none": True}),
    ({"text": "screenshot the home page", "recent": ["https://example.com/a?b#c"]},
     {"target": "Site", "url": "https://example.com/"}),
]


def run_harness(lines):
    stdin = "".join(json.dumps(line) + "\n" for line in lines)
    done = subprocess.run([str(HARNESS), "capture-request"], input=stdin, capture_output=True, text=True,
                          timeout=60, check=True)
    return [json.loads(line) for line in done.stdout.splitlines()]


@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
def test_found_addresses_equal_nodes_normalisation():
    script = ("const lines = require('fs').readFileSync(0, 'utf8').split('\\n').filter(Boolean);"
              "for (const l of lines) console.log(JSON.stringify(new URL(JSON.parse(l)).href));")
    node = subprocess.run(["node", "-e", script], input="".join(json.dumps(c) + "\n" for _, c in ADDRESSES),
                          capture_output=True, text=True, timeout=60, check=True)
    expected = [json.loads(line) for line in node.stdout.splitlines()]
    got = run_harness([{"text": text} for text, _ in ADDRESSES])
    assert len(got) == len(ADDRESSES) == len(expected)
    for (text, _), ours, href in zip(ADDRESSES, got, expected):
        assert ours == {"target": "Site", "url": href}, text


def test_messages_are_classified():
    got = run_harness([line for line, _ in CLASSIFIED])
    assert got == [answer for _, answer in CLASSIFIED]

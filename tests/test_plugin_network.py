"""The plugin network policy against outside peers: Node's URL gives the parts of each origin and
endpoint text, the policy's host rules applied to those parts must give plugin_probe's verdict;
Node's URLSearchParams gives the query that rest-url builds; Python's ipaddress agrees with
public-ip outside a listed set of ranges where the policy's own table holds."""

import ipaddress
import json
import os
import random
import re
import shutil
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))
PROBE = BUILD / "support" / "plugin_probe"
FIXTURES = SOURCE / "tests" / "fixtures" / "plugins"

needs_node = pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")

TEXTS = [
    # canonical origins and near misses
    "https://api.example.com", "https://api.example.com/", "https://API.example.com",
    "https://api.example.com:443", "https://api.example.com:443/", "https://api.example.com:8443",
    "https://api.example.com:0443", "http://api.example.com", "wss://api.example.com",
    "ftp://api.example.com", "https://api.example.com/mcp", "https://api.example.com/mcp/",
    "https://api.example.com/a/../", "https://api.example.com/./", "https://api.example.com//",
    " https://api.example.com", "https://api.example.com ", "https://api.example.com\t",
    "HTTPS://api.example.com", "https:api.example.com", "https:/api.example.com",
    "https:\\\\api.example.com", "https://api.example.com\\mcp",
    # credentials, query, fragment (empty ones count)
    "https://u@api.example.com", "https://:p@api.example.com/", "https://u:p@api.example.com/",
    "https://@api.example.com/", "https://api.example.com?", "https://api.example.com/?",
    "https://api.example.com/?q=1", "https://api.example.com#", "https://api.example.com/#x",
    "https://api.example.com/mcp?x#y",
    # host names
    "https://localhost", "https://LOCALHOST/", "https://localhost.", "https://a.localhost",
    "https://printer.local", "https://svc.internal", "https://svc.internal.", "https://intranet",
    "https://api.example.com.", "https://api.example.com..", "https://.example.com",
    "https://b\u00fccher.example", "https://xn--bcher-kva.example", "https://B\u00dcCHER.example",
    "https://\u2603.example", "https://api\uff0eexample\uff0ecom", "https://api.example\u3002com/",
    "https://ex%41mple.com", "https://ex%61mple.com/x", "https://loc%61lhost/",
    "https://exa mple.com", "https://a..b.example", "https://xn--.example", "https://-a.example",
    "https://a_b.example", "https://a.example:65536", "https://a.example:443x",
    # numeric hosts
    "https://8.8.8.8", "https://8.8.8.8/", "https://10.1.2.3", "https://0x7f.1", "https://127.1",
    "https://2130706433", "https://0177.0.0.1", "https://127.0.0.1.", "https://0x08.0x08.0x08.0x08",
    "https://134744072", "https://169.254.169.254", "https://100.64.0.1", "https://100.128.0.1",
    "https://172.31.0.1", "https://172.32.0.1", "https://192.0.1.1", "https://198.19.0.1",
    "https://168.63.129.16", "https://224.0.0.1", "https://1.2.3.4.5", "https://256.0.0.1",
    "https://1.2.3.x", "https://[2606:4700::1111]", "https://[::1]", "https://[::ffff:8.8.8.8]",
    "https://[fd00::1]", "not a url", "", "https://", "https:///x",
]

NOT_PUBLIC_V4 = [ipaddress.ip_network(n) for n in [
    "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "168.63.129.16/32",
    "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24", "192.0.1.0/24", "192.0.2.0/24",
    "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
    "224.0.0.0/3",
]]

# Texts Node 20 reads differently from our parser, which follows the URL Standard's own test data
# (tests/data/wpt-url): Node refuses an ASCII "xn--" label that does not decode, the data keeps it.
# For these the verdict on our parse is given.
NODE_DIFFERENCES = {"https://xn--.example": {"endpoint": True, "origin": True}}

IPV4_LITERAL = re.compile(r"^\d+\.\d+\.\d+\.\d+$")


def hex_line(text):
    return text.encode("utf-8").hex() + " -"


def node_parts(texts):
    stdin = "\n".join(hex_line(t) for t in texts) + "\n"
    out = subprocess.run(["node", str(SOURCE / "tests" / "support" / "url_oracle.mjs")],
                         input=stdin, capture_output=True, text=True, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


def policy_endpoint(parts):
    """The endpoint rules, applied to the parts Node found."""
    if not parts["ok"] or parts["protocol"] != "https:":
        return False
    if parts["username"] or parts["password"] or parts["hasQuery"] or parts["hasFragment"]:
        return False
    if parts["port"] != "":  # Node leaves the default port out
        return False
    host = parts["hostname"]
    if not host or host.endswith("."):
        return False
    if host == "localhost" or host.endswith((".localhost", ".local", ".internal")):
        return False
    if "." not in host:
        return False
    if IPV4_LITERAL.match(host):
        address = ipaddress.ip_address(host)
        return not any(address in n for n in NOT_PUBLIC_V4)
    return True


def policy_origin(text, parts):
    return policy_endpoint(parts) and parts["pathname"] == "/" and parts["origin"] == text


def probe(*args):
    return subprocess.run([str(PROBE), *args], capture_output=True, text=True)


@needs_node
def test_origin_and_endpoint_follow_the_host_rules_on_node_parts():
    differences = []
    verdicts = set()
    for text, parts in zip(TEXTS, node_parts(TEXTS), strict=True):
        for command, want in (("endpoint", policy_endpoint(parts)), ("origin", policy_origin(text, parts))):
            if text in NODE_DIFFERENCES:
                assert not parts["ok"], f"Node now reads {text!r}; drop it from NODE_DIFFERENCES"
                want = NODE_DIFFERENCES[text][command]
            out = probe(command, text)
            got = {("ok\n", 0): True, ("destination_denied\n", 1): False}.get((out.stdout, out.returncode))
            verdicts.add(got)
            if got != want:
                differences.append(f"{command} {text!r}: probe {out.stdout.strip()!r} rc {out.returncode}, "
                                   f"rules on node parts {want} ({parts})")
    assert not differences, "\n".join(differences)
    assert verdicts == {True, False}


QUERY_CASES = [
    {"q": "x y", "a": "1"},
    {"z": "\u00e9t\u00e9 & more", "b": "a+b=c", "m": "~*-._!'()/?#%"},
    {"k": "", "K": "\U0001f4a9", "1": "\t\n"},
    {"sp ace": "v", "\u00e9": "\u00e9"},
]


@needs_node
@pytest.mark.parametrize("query", QUERY_CASES)
def test_rest_query_is_what_urlsearchparams_writes(tmp_path, query):
    # The manifest maps each query key to an input property holding the value.
    mapping = {key: f"p{i}" for i, key in enumerate(query)}
    manifest = json.loads((FIXTURES / "rest_manifest.json").read_text(encoding="utf-8"))
    assert manifest["network"]["allowedOrigins"] == ["https://api.example.com"]
    action = manifest["actions"][0]
    action["id"] = "find"
    action["http"].update(path="/v1/{item}/x", query=mapping)
    path = tmp_path / "manifest.json"
    path.write_text(json.dumps(manifest))
    values = {mapping[key]: value for key, value in query.items()}
    values["item"] = "a^b{c}"
    out = probe("rest-url", str(path), "find", json.dumps(values))
    assert out.returncode == 0, out.stdout + out.stderr
    href = out.stdout.strip()
    pairs = sorted(query.items(), key=lambda kv: kv[0].encode("utf-8"))
    script = ("const [pairs, href] = JSON.parse(process.argv[1]);"
              "const u = new URL(href);"
              "console.log(JSON.stringify([new URLSearchParams(pairs).toString(), u.href, u.pathname]));")
    node = subprocess.run(["node", "-e", script, json.dumps([pairs, href])],
                          capture_output=True, text=True, check=True)
    expected_query, node_href, node_path = json.loads(node.stdout)
    assert href == "https://api.example.com/v1/a^b%7Bc%7D/x?" + expected_query
    # Node reads the URL back unchanged.
    assert node_href == href
    assert node_path == "/v1/a^b%7Bc%7D/x"


def part_public(address):
    out = probe("public-ip", address)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip() == "public"


# Where Python's is_global and the policy's table part ways; the table holds there, and it says
# "not public" for every address of these ranges.
KNOWN_DIFFERENCES = [ipaddress.ip_network(n) for n in [
    "168.63.129.16/32",  # a platform service address, not special to Python
    "192.0.0.9/32", "192.0.0.10/32",  # globally reachable protocol assignments for Python
    "192.0.1.0/24", "192.88.99.0/24",  # Python does not list them
    "224.0.0.0/4",  # multicast: Python's is_global ignores it
    "2001::/23",  # Python makes some protocol assignments global
    "2002::/16", "3ffe::/16", "3fff::/16",  # 6to4, the old test network, documentation
    "::/3", "4000::/2", "8000::/1",  # outside 2000::/3: Python judges mapped and NAT64 forms by their IPv4 address
]]


def sample_addresses():
    rng = random.Random(443)
    addresses = set()
    for network in NOT_PUBLIC_V4 + [ipaddress.ip_network(n) for n in [
            "2001::/23", "2001:db8::/32", "2002::/16", "3ffe::/16", "3fff::/16", "2000::/3"]]:
        for offset in (-1, 0, network.num_addresses - 1, network.num_addresses):
            value = int(network.network_address) + offset
            if 0 <= value < (1 << network.max_prefixlen):
                addresses.add(str(ipaddress.ip_address(value) if network.version == 4
                                  else ipaddress.IPv6Address(value)))
    for _ in range(1500):
        addresses.add(str(ipaddress.IPv4Address(rng.getrandbits(32))))
    for _ in range(600):
        addresses.add(str(ipaddress.IPv6Address((0x2000 << 112) | rng.getrandbits(125))))
    for _ in range(200):
        addresses.add(str(ipaddress.IPv6Address(rng.getrandbits(128))))
    for v4 in ("8.8.8.8", "127.0.0.1", "10.0.0.1", "1.1.1.1"):
        addresses.update({"::ffff:" + v4, "::" + v4, "64:ff9b::" + v4})
    addresses.update({"2606:4700::1111", "fd00::1", "fe80::1", "ff02::1", "::1", "::"})
    return sorted(addresses)


def test_public_ip_agrees_with_python_ipaddress():
    addresses = sample_addresses()
    out = probe("public-ip", *addresses)
    assert out.returncode == 0, out.stderr
    ours = [line == "public" for line in out.stdout.splitlines()]
    assert len(ours) == len(addresses)
    differences = []
    for address, public in zip(addresses, ours):
        ip = ipaddress.ip_address(address)
        if any(ip in n for n in KNOWN_DIFFERENCES if n.version == ip.version):
            want = False
        else:
            want = ip.is_global
        if public != want:
            differences.append(f"{address}: ours {'public' if public else 'not public'}, "
                               f"expected {'public' if want else 'not public'}")
    assert not differences, "\n".join(differences[:30])
    assert any(ours) and not all(ours)
    assert part_public("2606:4700::1111") and not part_public("::ffff:8.8.8.8")

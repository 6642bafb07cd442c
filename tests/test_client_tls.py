"""A "wss" session of the real client against an `openssl s_server` on loopback.

The client trusts only the root certificates built into it and speaks TLS 1.2 or 1.3, so a
server whose certificate comes from a private authority, even one the machine's own store
trusts, and a server that offers only TLS 1.1 are both refused during the TLS handshake.
"""

import os
import socket
import subprocess
import time

import pytest

BUILD = os.environ.get("QM_BUILD_DIR", "build/test")
CLIENT = os.path.join(BUILD, "client")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def private_ca(tmp_path_factory):
    """A private certificate authority and a server certificate for localhost and 127.0.0.1."""
    folder = tmp_path_factory.mktemp("private-ca")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Quillmarsh test private CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost", cwd=folder)
    (folder / "server.ext").write_text(
        "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
        "extendedKeyUsage=serverAuth\n"
        "basicConstraints=critical,CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem",
            cwd=folder)
    return folder


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class TlsServer:
    """`openssl s_server` on 127.0.0.1 with the private server certificate."""

    def __init__(self, ca, options):
        self.port = free_port()
        self.process = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-cert",
             str(ca / "server.pem"), "-key", str(ca / "server.key"), "-www", *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("openssl s_server did not start")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def close(self):
        self.process.kill()
        self.process.wait(timeout=10)


@pytest.fixture
def server(private_ca):
    started = []

    def start(*options):
        started.append(TlsServer(private_ca, list(options)))
        return started[-1]

    yield start
    for each in started:
        each.close()


def handshake_with_openssl(ca, port, *options):
    """A handshake of the `openssl s_client` tool that trusts the private CA: proves the server."""
    done = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
         "-verify_return_error", "-CAfile", str(ca / "ca.pem"), *options],
        input=b"", capture_output=True, timeout=30)
    return done.returncode, done.stdout.decode(errors="replace")


def run_client(port, env=None):
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
    full_env.update(env or {})
    done = subprocess.run([CLIENT, "--human", "--url", f"wss://localhost:{port}/ws"],
                          input=b"", capture_output=True, env=full_env, timeout=60)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def session_error(code, out, err):
    """The sentence that ended the session, checked to be reported the way a failed session is."""
    assert code == 1, (out, err)
    lines = err.splitlines()
    assert lines and lines[-1].startswith("Error: "), err
    text = lines[-1][len("Error: "):]
    assert out.splitlines()[-1] == "Failed: " + text, out
    return text


# Where the machine's own certificate store is looked up: a client that consulted it would
# trust the private CA in the second case.
MACHINE_TRUST = [
    pytest.param({}, id="machine-store-untouched"),
    pytest.param("trusting", id="machine-store-trusts-the-private-ca"),
]


@pytest.mark.parametrize("machine", MACHINE_TRUST)
def test_private_ca_is_refused_in_the_tls_handshake(private_ca, server, machine):
    tls = server()
    assert handshake_with_openssl(private_ca, tls.port)[0] == 0, "the test server itself is broken"
    env = {}
    if machine == "trusting":
        env = {"SSL_CERT_FILE": str(private_ca / "ca.pem"), "SSL_CERT_DIR": str(private_ca)}
    text = session_error(*run_client(tls.port, env))
    assert "certificate verify failed" in text


def test_tls_1_1_only_server_is_refused(private_ca, server):
    old = ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"]
    tls = server(*old)
    # The server does speak TLS 1.1 to a client that allows it, and nothing newer.
    code, out = handshake_with_openssl(private_ca, tls.port, *old)
    assert code == 0 and "TLSv1.1" in out, out
    assert handshake_with_openssl(private_ca, tls.port, "-tls1_2")[0] != 0

    text = session_error(*run_client(tls.port))
    # Refused over the protocol version, before any certificate was looked at.
    assert "certificate" not in text
    assert "protocol" in text or "version" in text, text


def test_plain_ws_address_uses_no_tls(private_ca, server):
    # A "ws" address to the TLS server sends a plain HTTP upgrade, which the server cannot
    # read as TLS: the failure is the websocket handshake's, not a TLS one.
    tls = server()
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
    done = subprocess.run([CLIENT, "--human", "--url", f"ws://127.0.0.1:{tls.port}/ws"],
                          input=b"", capture_output=True, env=full_env, timeout=60)
    text = session_error(done.returncode, done.stdout.decode(), done.stderr.decode())
    assert "certificate" not in text and "SSL" not in text and "tls" not in text.lower(), text

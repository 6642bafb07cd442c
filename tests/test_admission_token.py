"""The admission token given on the command line is not readable by other local users: both
programs overwrite it in their argument memory once they have read it, and still use it."""

import os
import subprocess
import threading
import time

from server_harness import BUILD_DIR, Server

CLIENT = str(BUILD_DIR / "client")
TOKEN = "s3cret-Admission-7f3a"


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().split(b"\0")


def ps_args(pid):
    return subprocess.run(["ps", "-o", "args=", "-p", str(pid)], capture_output=True, text=True).stdout


def test_neither_program_shows_the_token(tmp_path):
    with Server(tmp_path / "data", token=TOKEN) as server:
        url = server.ws_url()
        assert TOKEN in url
        client = subprocess.Popen([CLIENT, "--human", "--name", "Ada", "--url", url],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out = []
            threading.Thread(target=lambda: [out.append(line) for line in client.stdout], daemon=True).start()
            deadline = time.time() + 10
            while "Ready\n" not in out and time.time() < deadline:
                time.sleep(0.05)
            # Admitted: the server checks the token, so the client still had it to connect.
            assert "Ready\n" in out, out

            server_args = cmdline(server.proc.pid)
            client_args = cmdline(client.pid)
            for args in (server_args, client_args):
                assert not any(TOKEN.encode() in arg for arg in args), args
            for pid in (server.proc.pid, client.pid):
                shown = ps_args(pid)
                assert shown and TOKEN not in shown, shown
            # Only the secret is gone; the rest of each command line is as it was given.
            at = server_args.index(b"--token")
            assert server_args[at + 1] == b"x" * len(TOKEN)
            assert server_args[at - 2:at] == [b"--data-dir", str(tmp_path / "data").encode()]
            assert client_args[client_args.index(b"--url") + 1] == url.replace(TOKEN, "x" * len(TOKEN)).encode()
        finally:
            client.stdin.write("/quit\n")
            client.stdin.flush()
            assert client.wait(10) == 0

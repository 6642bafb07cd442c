"""Starts the built `server` on a free loopback port with a temporary data directory and talks to
it over websockets (python3-websockets) and HTTP (curl)."""

import asyncio
import json
import os
import pathlib
import resource
import socket
import subprocess
import time

import websockets

BUILD_DIR = pathlib.Path(os.environ.get("QM_BUILD_DIR", pathlib.Path(__file__).resolve().parent.parent / "build" / "test"))
SERVER = BUILD_DIR / "server"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One running server process. Use as a context manager; `restart` keeps the data dir."""

    def __init__(self, data_dir, token=None, bind_host="127.0.0.1", extra=(), descriptors=None):
        """`descriptors`: the server's descriptor limit (soft and hard), else the inherited one."""
        self.data_dir = pathlib.Path(data_dir)
        self.descriptors = descriptors
        self.token = token
        self.bind_host = bind_host
        self.extra = list(extra)
        self.port = free_port()
        self.proc = None
        self.banner = []

    @property
    def bind(self):
        return f"{self.bind_host}:{self.port}"

    @property
    def http(self):
        return f"http://127.0.0.1:{self.port}"

    def ws_url(self, token=None, path="/ws"):
        url = f"ws://127.0.0.1:{self.port}{path}"
        token = token if token is not None else self.token
        if token is not None:
            url += "?token=" + token
        return url

    def start(self):
        args = [str(SERVER), "--bind", self.bind, "--data-dir", str(self.data_dir)]
        if self.token is not None:
            args += ["--token", self.token]
        args += self.extra
        limit = None
        if self.descriptors is not None:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (self.descriptors, self.descriptors))
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limit)
        self.banner = [self.proc.stdout.readline(), self.proc.stdout.readline()]
        if not self.banner[0]:
            err = self.proc.stderr.read()
            raise RuntimeError(f"server did not start: {err}")
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not accept connections")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        self.kill()
        if self.proc:
            self.proc.stdout.close()
            self.proc.stderr.close()

    def restart(self):
        self.stop()
        return self.start()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def workspace(self):
        return json.loads((self.data_dir / "workspace.json").read_text())


def run_server(cmd_args, timeout=10):
    """Runs the server binary to its end (for modes and option errors)."""
    return subprocess.run([str(SERVER)] + list(cmd_args), capture_output=True, text=True, timeout=timeout)


def curl(*args):
    """Runs curl and returns (status, headers text, body bytes)."""
    out = subprocess.run(["curl", "-s", "-o", "/dev/stdout", "-D", "/dev/stderr", "-w", "", *args],
                         capture_output=True, timeout=30)
    head = out.stderr.decode("latin-1")
    status = 0
    for line in head.splitlines():
        if line.startswith("HTTP/"):
            status = int(line.split()[1])
    return status, head, out.stdout


class Client:
    """A websocket participant; frames are JSON objects."""

    def __init__(self, ws):
        self.ws = ws
        self.user_id = None

    @classmethod
    async def connect(cls, url, welcome=True):
        ws = await websockets.connect(url, max_size=None, ping_interval=None)
        client = cls(ws)
        if welcome:
            first = await client.recv()
            assert first["type"] == "Welcome", first
            client.user_id = first["user_id"]
        return client

    async def send(self, frame):
        await self.ws.send(frame if isinstance(frame, str) else json.dumps(frame))

    async def recv(self, timeout=10):
        text = await asyncio.wait_for(self.ws.recv(), timeout)
        return json.loads(text)

    async def recv_until(self, kind, timeout=10):
        """Frames up to and including the first of `kind`."""
        seen = []
        while True:
            frame = await self.recv(timeout)
            seen.append(frame)
            if frame["type"] == kind:
                return seen

    async def quiet(self, timeout=0.3):
        """Asserts that no frame arrives within `timeout`."""
        try:
            frame = await asyncio.wait_for(self.ws.recv(), timeout)
        except asyncio.TimeoutError:
            return
        raise AssertionError(f"unexpected frame {frame}")

    async def register(self, name, **fields):
        await self.send({"type": "RegisterAgent", "name": name, **fields})

    async def request(self, request_id, message):
        await self.send({"type": "Request", "request_id": request_id, "message": message})

    async def join(self, channel):
        """Joins and returns the frames up to its TaskList."""
        await self.send({"type": "JoinChannel", "channel_id": channel})
        return await self.recv_until("TaskList")

    async def close(self):
        await self.ws.close()


def run(coro):
    return asyncio.run(coro)

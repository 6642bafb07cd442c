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


def frame_header(opcode, length, fin=True):
    """The head of a client's frame up to its mask: the bytes a websocket library would send."""
    first = (0x80 if fin else 0) | opcode
    if length < 126:
        return bytes([first, 0x80 | length])
    if length < 65536:
        return bytes([first, 0x80 | 126]) + length.to_bytes(2, "big")
    return bytes([first, 0x80 | 127]) + length.to_bytes(8, "big")


def text_frame(text):
    """A client's masked text frame, of any length."""
    payload = text.encode()
    mask = os.urandom(4)
    # Masked as one number, so that frames of megabytes take no time.
    key = (mask * (len(payload) // 4 + 1))[:len(payload)]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(len(payload), "big")
    return frame_header(0x1, len(payload)) + mask + masked


def raw_websocket(port, receive_buffer=4096):
    """A websocket on "/ws" over a plain blocking socket with a small receive buffer, so that a
    client that stops reading is one, without a library reading on its behalf."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.connect(("127.0.0.1", port))
    sock.sendall(f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return sock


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

    async def recv(self, timeout=30):
        """The next frame; the time limit only catches a hang."""
        text = await asyncio.wait_for(self.ws.recv(), timeout)
        return json.loads(text)

    async def recv_until(self, kind, timeout=30):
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


def banner_of(args, env, cwd):
    """The first two lines a server started with `args` (after the program) prints, the address
    and the data directory; the server is ended once it has printed them."""
    proc = subprocess.Popen([str(SERVER), *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        return [proc.stdout.readline(), proc.stdout.readline()]
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()

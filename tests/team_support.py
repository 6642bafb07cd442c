"""Helpers for the companion's team tools tests: the harness and client programs as asyncio
subprocesses, a scripted fake chat server (python3-websockets) and the MCP SDK driver."""

import asyncio
import json
import os
import pathlib
import tempfile

import websockets

BUILD_DIR = pathlib.Path(os.environ.get("QM_BUILD_DIR", pathlib.Path(__file__).resolve().parent.parent / "build" / "test"))
TESTS = pathlib.Path(__file__).resolve().parent
HARNESS = BUILD_DIR / "support" / "tool_harness"
CLIENT = BUILD_DIR / "client"


def companion_options(url, workdir, *extra):
    return ["--url", url, "--name", "comp", "--channel", "owner", "--companion-team", "team",
            "--workdir", str(workdir), *extra]


class Program:
    """A started program with line-wise standard output and a collected standard error."""

    def __init__(self, proc):
        self.proc = proc
        self.stderr_lines = []
        self._err = asyncio.ensure_future(self._collect())

    @classmethod
    async def start(cls, *args, env=None):
        proc = await asyncio.create_subprocess_exec(*map(str, args), stdin=asyncio.subprocess.PIPE,
                                                    stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
                                                    env=env, limit=1 << 24)
        return cls(proc)

    async def _collect(self):
        while True:
            line = await self.proc.stderr.readline()
            if not line:
                return
            self.stderr_lines.append(line.decode().rstrip("\n"))

    async def stderr_value(self, name, timeout=20):
        deadline = asyncio.get_running_loop().time() + timeout
        while asyncio.get_running_loop().time() < deadline:
            for line in self.stderr_lines:
                if line.startswith(name + "="):
                    return line.split("=", 1)[1]
            await asyncio.sleep(0.05)
        raise AssertionError(f"no {name} on standard error: {self.stderr_lines}")

    async def write(self, value):
        self.proc.stdin.write((value if isinstance(value, str) else json.dumps(value)).encode() + b"\n")
        await self.proc.stdin.drain()

    async def line(self, timeout=20):
        raw = await asyncio.wait_for(self.proc.stdout.readline(), timeout)
        assert raw, f"output ended; stderr: {self.stderr_lines}"
        return json.loads(raw)

    async def until(self, where, timeout=20):
        """The first output line for which `where` holds; earlier lines are returned too."""
        seen = []
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            value = await self.line(max(deadline - asyncio.get_running_loop().time(), 0.01))
            seen.append(value)
            if where(value):
                return value, seen

    async def finish(self, timeout=30):
        await asyncio.wait_for(self.proc.wait(), timeout)
        await self._err
        return self.proc.returncode

    def kill(self):
        if self.proc.returncode is None:
            self.proc.kill()


class FakeChat:
    """A scripted chat server: `script(ws, first_frames)` runs for each connection after it read
    RegisterAgent and JoinChannel."""

    def __init__(self, script):
        self.script = script
        self.server = None
        self.port = None

    async def __aenter__(self):
        async def handler(ws, path=None):
            register = json.loads(await ws.recv())
            join = json.loads(await ws.recv())
            await self.script(ws, register, join)
        self.server = await websockets.serve(handler, "127.0.0.1", 0, ping_interval=None, max_size=None)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        await self.server.wait_closed()

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/ws"


async def welcome_and_join(ws, join, protocol=2, user="u-link"):
    await ws.send(json.dumps({"type": "Welcome", "user_id": user, "protocol": protocol}))
    await ws.send(json.dumps({"type": "ChannelJoined", "channel_id": join["channel_id"], "user_id": user}))


async def frame(ws, timeout=10):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


def workdir():
    return tempfile.mkdtemp(prefix="qm-team-")

"""A console client ends on its own, with status 0, however the server behaves at the end.

The three ways a person ends a session ("/quit", the end of input and Ctrl-C) each leave the
channel and send a close frame. Against peers that never answer that close frame, or that stop
reading altogether so that the client's writes block, the client still exits after a short wait
(how short is measured by bench/client_input.py) and says which typed lines did not get through;
against the real server the close handshake completes and nothing the person typed is lost.

The misbehaving peers speak websocket over raw sockets, because a websocket library answers
close frames by itself.
"""

import base64
import fcntl
import hashlib
import json
import os
import signal
import socket
import struct
import subprocess
import termios
import threading
import time

import pytest

from server_harness import Server
from test_client_input import counted

BUILD = os.environ.get("QM_BUILD_DIR", "build/test")
CLIENT = os.path.join(BUILD, "client")

# The client gives a silent server about two seconds; this only catches a client that hangs.
EXIT_LIMIT = 60.0
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, CLOSE, PING, PONG = 0x1, 0x8, 0x9, 0xA


class RawPeer:
    """One websocket connection accepted on a raw socket, with frames read and written by hand.

    `frames` records what the client sent, in order: ("text", parsed JSON) or ("close", payload).
    """

    def __init__(self, buffer_size=None):
        self.listener = socket.socket()
        if buffer_size:
            # Small kernel buffers on the accepted socket, so that a peer that stops reading
            # fills the connection quickly.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer_size)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, buffer_size)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.sock = None
        self.pending = b""
        self.frames = []

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/ws"

    def accept(self, timeout=15):
        self.listener.settimeout(timeout)
        self.sock, _ = self.listener.accept()
        self.sock.settimeout(timeout)
        request = self._read_until(b"\r\n\r\n")
        key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        answer = base64.b64encode(hashlib.sha1(key + GUID).digest())
        self.sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + answer + b"\r\n\r\n")

    def _read_until(self, end):
        while end not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the client closed the connection")
            self.pending += chunk
        head, self.pending = self.pending.split(end, 1)
        return head

    def _read_exact(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the client closed the connection")
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def read_frame(self):
        """The next frame from the client as (opcode, payload); the client masks every frame."""
        first, second = self._read_exact(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", self._read_exact(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self._read_exact(8))[0]
        mask = self._read_exact(4)
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._read_exact(length)))
        opcode = first & 0x0F
        if opcode == TEXT:
            self.frames.append(("text", json.loads(payload)))
        elif opcode == CLOSE:
            self.frames.append(("close", payload))
        return opcode, payload

    @staticmethod
    def frame(opcode, payload):
        head = bytes([0x80 | opcode])
        if len(payload) < 126:
            head += bytes([len(payload)])
        elif len(payload) < 65536:
            head += bytes([126]) + struct.pack("!H", len(payload))
        else:
            head += bytes([127]) + struct.pack("!Q", len(payload))
        return head + payload

    def send(self, message):
        self.sock.sendall(self.frame(TEXT, json.dumps(message).encode()))

    def drain(self):
        """Reads the frames still on the connection until the client is gone."""
        self.sock.settimeout(5)
        try:
            while True:
                self.read_frame()
        except (EOFError, ConnectionResetError, socket.timeout):
            pass

    def texts(self):
        return [payload for kind, payload in self.frames if kind == "text"]

    def close(self):
        for s in (self.sock, self.listener):
            if s:
                s.close()


def welcome(peer):
    peer.send({"type": "Welcome", "user_id": "u1", "protocol": 2, "capabilities": []})
    peer.send({"type": "ChannelJoined", "channel_id": "general", "user_id": "u1"})


def answering_but_mute(peer, stop):
    """Plays the join, acknowledges and echoes every request, takes the close frame and never
    answers it; reads on until the client is gone."""
    peer.accept()
    welcome(peer)
    try:
        while not stop.is_set():
            opcode, _ = peer.read_frame()
            if opcode != TEXT:
                continue
            _, frame = peer.frames[-1]
            if frame["type"] != "Request":
                continue
            message = frame["message"]
            if message["type"] == "SendMessage":
                peer.send({"type": "Message", "message_id": "m1", "user_id": "u1", "sender_name": "Ada",
                           "recipient_id": None, "conversation_id": message["conversation_id"],
                           "channel_id": "general", "content": message["content"]})
            peer.send({"type": "CommandResult", "request_id": frame["request_id"]})
    except (EOFError, ConnectionResetError, socket.timeout, OSError):
        pass


class ConsoleClient:
    """A human console client with piped standard streams; its output lines are collected."""

    def __init__(self, url):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
        self.proc = subprocess.Popen([CLIENT, "--human", "--name", "Ada", "--url", url],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, text=True)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=lambda s=s, l=l: [l.append(x) for x in s], daemon=True)
                        for s, l in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for reader in self.readers:
            reader.start()

    def type(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_for(self, text, timeout=EXIT_LIMIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.out):
                return
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not shown: out={self.out} err={self.err}")

    def end(self, way):
        """Ends the session the given way; returns the exit status."""
        if way == "quit":
            self.type("/quit")
        elif way == "end of input":
            self.proc.stdin.close()
        else:
            self.proc.send_signal(signal.SIGINT)
        return self.exit_status()

    def exit_status(self):
        """Waits for the client to end, up to EXIT_LIMIT (killing it past that); returns its exit
        status, None when it had to be killed."""
        try:
            code = self.proc.wait(EXIT_LIMIT)
        except subprocess.TimeoutExpired:
            code = None
            self.proc.kill()
            self.proc.wait()
        for reader in self.readers:
            reader.join(EXIT_LIMIT)
        return code


WAYS = ["quit", "end of input", "interrupt"]


@pytest.mark.parametrize("way", WAYS)
def test_a_server_that_never_answers_the_close_frame_delays_the_exit_only_briefly(way):
    peer = RawPeer()
    stop = threading.Event()
    serving = threading.Thread(target=answering_but_mute, args=(peer, stop), daemon=True)
    serving.start()
    client = ConsoleClient(peer.url)
    try:
        client.wait_for("Ready")
        client.type("hello before leaving")
        client.wait_for("Ada: hello before leaving")  # the server has it and acknowledged it

        code = client.end(way)
        assert code == 0, (code, client.err)
        assert "Stopping\n" in client.out and client.err == []

        serving.join(EXIT_LIMIT)
        texts = peer.texts()
        said = [t for t in texts if t["type"] == "Request" and t["message"]["type"] == "SendMessage"]
        assert [t["message"]["content"] for t in said] == ["hello before leaving"]
        # The last words: the channel is left, then the close frame without a close code.
        assert texts[-1] == {"type": "LeaveChannel", "channel_id": "general"}
        assert peer.frames[-1] == ("close", b"")
    finally:
        stop.set()
        if client.proc.poll() is None:
            client.proc.kill()
        peer.close()


@pytest.mark.parametrize("way", WAYS)
def test_a_server_that_stops_reading_cannot_hold_the_client(way):
    # The peer plays the join, then reads nothing more and pings until the connection is full:
    # the client's pongs fill the way back, so its next write (the LeaveChannel) blocks.
    peer = RawPeer(buffer_size=16384)
    client = ConsoleClient(peer.url)
    try:
        peer.accept()
        welcome(peer)
        client.wait_for("Ready")
        pings = RawPeer.frame(PING, b"p" * 125) * 512
        peer.sock.settimeout(1.0)
        try:
            while True:
                peer.sock.sendall(pings)
        except socket.timeout:
            pass  # the client has stopped reading: it is stuck writing a pong

        code = client.end(way)
        assert code == 0, (code, client.err)
        assert "Stopping\n" in client.out and client.err == []

        peer.drain()
        kinds = [t["type"] for t in peer.texts()]
        assert kinds[:2] == ["RegisterAgent", "JoinChannel"]
        # The farewell never got through: the client gave up on it rather than wait.
        assert "LeaveChannel" not in kinds
    finally:
        if client.proc.poll() is None:
            client.proc.kill()
        peer.close()


@pytest.mark.parametrize("way", WAYS)
def test_against_the_real_server_the_close_handshake_completes_and_nothing_is_lost(way, tmp_path):
    with Server(tmp_path / "data") as server:
        client = ConsoleClient(server.ws_url())
        try:
            client.wait_for("Ready")
            client.type("first words")
            client.wait_for("Ada: first words")
            client.type("last words")  # typed just before the end, maybe not yet acknowledged
            if way == "interrupt":
                client.wait_for("Ada: last words")  # a signal can overtake a typed line

            code = client.end(way)
            assert code == 0, (code, client.err)
            assert "Stopping\n" in client.out and client.err == []
            # The server saves what it took a moment after taking it.
            deadline = time.monotonic() + EXIT_LIMIT
            while True:
                history = server.workspace()["history"]["general"]
                said = [entry["content"] for entry in history if entry["type"] == "Message"]
                if (said == ["first words", "last words"] and history[-1]["type"] == "UserLeft") or \
                        time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            assert said == ["first words", "last words"]
            assert history[-1]["type"] == "UserLeft"
        finally:
            if client.proc.poll() is None:
                client.proc.kill()


PASTE_LINES, PASTE_LINE_BYTES = 3000, 3000


def unread_bytes(sock):
    """The bytes waiting in `sock`'s receive queue."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


@pytest.mark.parametrize("way", WAYS)
def test_a_paste_to_a_server_that_stops_reading_cannot_hold_the_client(way):
    # The peer plays the join and then reads nothing: a paste of 9 MB goes nowhere past what the
    # connection holds. Each way of ending still ends the client, and every pasted line that did
    # not reach the peer is reported as not sent, those that reached it as unanswered.
    peer = RawPeer()
    client = ConsoleClient(peer.url)
    try:
        peer.accept()
        welcome(peer)
        client.wait_for("Ready")
        paste = "".join(f"{i:05d} " + "x" * (PASTE_LINE_BYTES - 6) + "\n" for i in range(PASTE_LINES))
        ending = {"quit": "/quit\n", "end of input": None, "interrupt": ""}[way]

        def type_paste():
            try:
                client.proc.stdin.write(paste)
                if ending:
                    client.proc.stdin.write(ending)
                client.proc.stdin.flush()
                if ending is None:
                    client.proc.stdin.close()
            except (BrokenPipeError, ValueError, OSError):
                pass

        typing = threading.Thread(target=type_paste, daemon=True)
        typing.start()
        # The client reads the whole paste and its ending while the peer takes nothing.
        typing.join(EXIT_LIMIT)
        assert not typing.is_alive(), "the client stopped reading its input"
        if way == "interrupt":
            # Ctrl-C once the paste is on its way and the peer has stopped taking it.
            deadline = time.monotonic() + EXIT_LIMIT
            while unread_bytes(peer.sock) == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            client.proc.send_signal(signal.SIGINT)
        code = client.exit_status()
        assert code == 0, (code, client.err[-3:])
        assert "Stopping\n" in client.out

        peer.drain()
        said = [t["message"]["content"] for t in peer.texts()
                if t["type"] == "Request" and t["message"]["type"] == "SendMessage"]
        # What arrived is the paste's first lines, whole and in order; the rest is reported.
        assert said == [line for line in paste.split("\n")[:len(said)]]
        assert len(said) < PASTE_LINES  # the connection really was full
        assert counted(client.err) == (PASTE_LINES - len(said), len(said)), client.err
        assert len(client.err) == 1, client.err
    finally:
        if client.proc.poll() is None:
            client.proc.kill()
        peer.close()

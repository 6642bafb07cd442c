"""Who gets in and who is shown the door before saying who they are: websockets that upgrade and
then stay silent, requests that are not HTTP, and handshakes with a key that is not one."""

import asyncio
import base64
import json
import re
import socket
import time

import pytest

from hub_support import Participant, run
from server_harness import Server, text_frame

GOOD_KEY = "dGhlIHNhbXBsZSBub25jZQ=="  # 16 bytes, the example of RFC 6455


def upgrade(port, key=GOOD_KEY):
    """Opens "/ws" on a plain socket and returns it with the answer's head, and its body when it
    declares one (b"" when the server closed the connection instead of answering)."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.settimeout(10)
    sock.sendall(f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        try:
            got = sock.recv(1)
        except ConnectionResetError:
            got = b""
        if not got:
            return sock, b""
        head += got
    length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
    if length:
        body = b""
        while len(body) < int(length.group(1)):
            got = sock.recv(65536)
            if not got:
                break
            body += got
        head += body
    return sock, head


def closed_within(sock, seconds):
    """Whether the server ends the connection within `seconds`; what it sends meanwhile is read
    and dropped."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True


def test_idle_upgraded_websockets_at_the_descriptor_limit_lock_nobody_out(tmp_path, monkeypatch):
    """256 descriptors and 300 websockets that upgrade and then say nothing: they make room for
    newcomers as half-open requests do, while registered participants are never the ones to go."""
    monkeypatch.setenv("TARNWELL_REGISTRATION_TIMEOUT_SECONDS", "600")  # only displacement frees places
    with Server(tmp_path, descriptors=256) as server:
        async def scenario():
            # The oldest connections of all: two members and one that registered without joining.
            ada = await Participant.enter(server, "Ada")
            bob = await Participant.enter(server, "Bob")
            carol = await Participant.connect(server.ws_url())
            Participant.opened.append(carol)
            carol.frames = []
            assert await carol.ask({"type": "RegisterAgent", "name": "Carol"}) is None
            assert await ada.say("before the crowd") is None

            idle = []
            for i in range(300):
                sock, head = upgrade(server.port)
                assert head.startswith(b"HTTP/1.1 101"), (i, head)
                idle.append(sock)

            # Without room made, Dan would wait for a silent one's deadline, ten minutes away.
            dan = await asyncio.wait_for(Participant.enter(server, "Dan"), 60)
            assert (await ada.next("UserJoined", lambda f: f["name"] == "Dan"))["channel_id"] == "general"
            assert await dan.say("made it in") is None
            assert (await bob.next("Message", lambda f: f["content"] == "made it in"))["sender_name"] == "Dan"

            # The silent ones that waited longest made room; the newest still wait.
            assert closed_within(idle[0], 60)
            assert not closed_within(idle[-1], 0.2)
            # No registered participant was displaced, though they are older than every idle one.
            await ada.none_of("UserLeft", timeout=0.3)
            assert await carol.ask({"type": "ListAgents", "channel_id": "general"}) == "Join 'general' first."
            assert await carol.ask({"type": "JoinChannel", "channel_id": "general"}) is None
            assert await bob.say("still here") is None
            assert (await ada.next("Message", lambda f: f["content"] == "still here"))["sender_name"] == "Bob"
            for sock in idle:
                sock.close()
        run(scenario())
        contents = [m.get("content") for m in server.workspace()["history"]["general"]]
        for said in ("before the crowd", "made it in", "still here"):
            assert said in contents
        assert server.proc.poll() is None


def test_an_upgraded_websocket_that_never_registers_is_closed_at_its_deadline(tmp_path, monkeypatch):
    monkeypatch.setenv("TARNWELL_REGISTRATION_TIMEOUT_SECONDS", "2")
    with Server(tmp_path) as server:
        async def scenario():
            ada = await Participant.enter(server, "Ada")
            silent, head = upgrade(server.port)
            assert head.startswith(b"HTTP/1.1 101")
            # Talking without saying who one is does not count.
            chatty, head = upgrade(server.port)
            assert head.startswith(b"HTTP/1.1 101")
            chatty.sendall(text_frame(json.dumps({"type": "ListAgents", "channel_id": "general"})))
            # Registering, or joining under the user id, does.
            named, head = upgrade(server.port)
            assert head.startswith(b"HTTP/1.1 101")
            named.sendall(text_frame(json.dumps({"type": "RegisterAgent", "name": "Named"})))
            joined, head = upgrade(server.port)
            assert head.startswith(b"HTTP/1.1 101")
            joined.sendall(text_frame(json.dumps({"type": "JoinChannel", "channel_id": "general"})))
            opened = time.monotonic()

            assert not closed_within(silent, 1.2)
            assert closed_within(silent, 60)
            assert time.monotonic() - opened > 1.5
            assert closed_within(chatty, 60)
            for sock in (named, joined):
                assert not closed_within(sock, 0.5)
            # Still served once the deadline has passed.
            named.sendall(text_frame(json.dumps({"type": "JoinChannel", "channel_id": "general"})))
            received = b""
            deadline = time.monotonic() + 5
            while b"ChannelJoined" not in received and time.monotonic() < deadline:
                named.settimeout(deadline - time.monotonic())
                got = named.recv(65536)
                assert got, "closed after registering"
                received += got
            assert b'"type":"ChannelJoined"' in received, received
            await ada.next("UserJoined", lambda f: f["name"] == "Named")
            assert await ada.say("after the deadline") is None
            for sock in (silent, chatty, named, joined):
                sock.close()
        run(scenario())
        contents = [m.get("content") for m in server.workspace()["history"]["general"]]
        assert "after the deadline" in contents


MALFORMED = [
    ("a header without a colon", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nNo-Colon-Here\r\n\r\n"),
    ("a NUL in a header value", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: a\x00b\r\n\r\n"),
    ("a NUL in a header name", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-\x00Note: ab\r\n\r\n"),
    ("Content-Length then Transfer-Encoding",
     b"POST /office/v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
     b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    ("Transfer-Encoding then Content-Length",
     b"POST /office/v1/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
     b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n"),
    ("a Content-Length that is not a number", b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n"),
    ("a negative Content-Length", b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n"),
    ("two different Content-Lengths",
     b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
    ("a request line that is not one", b"HELLO\r\n\r\n"),
    ("a version that is not a number", b"GET / HTTP/one\r\nHost: 127.0.0.1\r\n\r\n"),
    ("a chunk size that is not hexadecimal",
     b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"),
]

BAD_KEYS = [
    ("too short", "dGhlIHNhbXBsZQ=="),  # 10 bytes
    ("not base64", "!!!!!!!!!!!!!!!!!!!!!!=="),
    ("17 bytes", "MDEyMzQ1Njc4OWFiY2RlZmc="),
    ("empty", ""),
]


def answer_of(sock):
    """Everything the server sends until it closes (or 30 seconds pass), and whether it closed."""
    data = b""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        sock.settimeout(deadline - time.monotonic())
        try:
            got = sock.recv(65536)
        except socket.timeout:
            return data, False
        except ConnectionResetError:
            return data, True
        if not got:
            return data, True
        data += got
    return data, False


def test_malformed_requests_and_bad_websocket_keys_are_answered_400(tmp_path):
    with Server(tmp_path) as server:
        async def scenario():
            ada = await Participant.enter(server, "Ada")
            for name, request in MALFORMED:
                with socket.create_connection(("127.0.0.1", server.port)) as sock:
                    sock.sendall(request)
                    data, closed = answer_of(sock)
                    assert data.startswith(b"HTTP/1.1 400 "), (name, data)
                    assert closed, name
            for name, key in BAD_KEYS:
                sock, answer = upgrade(server.port, key)
                with sock:
                    assert answer.startswith(b"HTTP/1.1 400 "), (name, answer)
                    assert answer.endswith(b"\r\n\r\nSec-WebSocket-Key must be 16 bytes in base64."), (name, answer)
                    # Nothing follows the refusal (no Welcome): no upgrade happened behind it.
                    sock.settimeout(0.3)
                    try:
                        extra = sock.recv(65536)
                    except socket.timeout:
                        extra = b""
                    assert extra == b"", (name, extra)
            sock, head = upgrade(server.port, GOOD_KEY)
            with sock:
                assert head.startswith(b"HTTP/1.1 101"), head
                assert b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head
            # Nobody else noticed, and what was said is kept.
            assert await ada.say("nothing lost") is None
        run(scenario())
        contents = [m.get("content") for m in server.workspace()["history"]["general"]]
        assert "nothing lost" in contents
        assert server.proc.poll() is None


# A request hidden where the body of the one before it would be: answered only by a server that
# reads that body's bytes as a request of their own.
SMUGGLED = b"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def command_with(*fields, version="1.1", body=b""):
    """An office command's head with the extra `fields`, its `body`, then the smuggled request."""
    head = (f"POST /office/v1/command HTTP/{version}\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            + "".join(f"{field}\r\n" for field in fields) + "\r\n")
    return head.encode() + body + SMUGGLED


# Requests whose body's end the server cannot know, and the one answer each gets before the
# connection is closed.
UNFRAMED = [
    ("an unknown coding", command_with("Transfer-Encoding: gzip"), 400),
    ("chunked, then another coding", command_with("Transfer-Encoding: chunked, gzip"), 400),
    ("the other coding in a field of its own",
     command_with("Transfer-Encoding: chunked", "Transfer-Encoding: gzip"), 400),
    ("chunked twice", command_with("Transfer-Encoding: chunked, chunked"), 400),
    ("another coding, then chunked", command_with("Transfer-Encoding: gzip, chunked", body=b"0\r\n\r\n"), 501),
    ("a coding before a Content-Length", command_with("Transfer-Encoding: gzip", "Content-Length: 0"), 400),
    ("chunked in HTTP/1.0",
     command_with("Connection: keep-alive", "Transfer-Encoding: chunked", version="1.0", body=b"0\r\n\r\n"), 400),
    ("an unknown coding on a plain route", b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n"
     + SMUGGLED, 400),
]


def test_a_body_whose_end_is_unknown_is_answered_once_and_closed(tmp_path):
    """Whatever the route, the bytes after such a head are never read as a request: one answer,
    then the end of the connection; an upgrade asked so is not made."""
    upgrade_with_coding = upgrade_request(extra=[("Transfer-Encoding", "gzip")]) + text_frame(
        json.dumps({"type": "RegisterAgent", "name": "Hidden"}))
    rows = UNFRAMED + [("an upgrade with an unknown coding", upgrade_with_coding, 400)]
    with Server(tmp_path) as server:
        outcomes = {}
        for name, request, _ in rows:
            with socket.create_connection(("127.0.0.1", server.port)) as sock:
                sock.sendall(request)
                data, closed = answer_of(sock)
            # An answer's body may end without a line break: the next answer follows it directly.
            outcomes[name] = ([int(status) for status in re.findall(rb"HTTP/1\.[01] (\d{3}) ", data)], closed)
        wrong = {name: outcomes[name] for name, _, status in rows if outcomes[name] != ([status], True)}
        assert not wrong, "\n".join(f"{name}: answers {statuses}, closed {closed}"
                                     for name, (statuses, closed) in wrong.items())

        async def scenario():
            ada = await Participant.enter(server, "Ada")
            assert await ada.say("still served") is None
        run(scenario())


def upgrade_request(target="/ws", drop=(), extra=(), method="GET", version="1.1"):
    """An upgrade request to `target`: the usual handshake fields less those named in `drop`, plus
    the (name, value) pairs in `extra`."""
    fields = [("Host", "127.0.0.1"), ("Upgrade", "websocket"), ("Connection", "Upgrade"),
              ("Sec-WebSocket-Key", GOOD_KEY), ("Sec-WebSocket-Version", "13")]
    fields = [(name, value) for name, value in fields if name not in drop] + list(extra)
    head = f"{method} {target} HTTP/{version}\r\n" + "".join(f"{name}: {value}\r\n" for name, value in fields)
    return (head + "\r\n").encode()


def answer_then_close(port, request, wait=30):
    """Sends `request` and reads the answer's head and declared body; returns the status and the
    seconds from the end of the answer until the server closed the connection (None when it is
    still open `wait` seconds later). A connection ended without a whole answer gives status 0."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(request)
        sock.settimeout(10)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                got = sock.recv(65536)
                if not got:
                    return 0, 0.0
                data += got
            head, _, body = data.partition(b"\r\n\r\n")
            length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
            while length and len(body) < int(length.group(1)):
                got = sock.recv(65536)
                if not got:
                    return 0, 0.0
                body += got
        except ConnectionResetError:
            return 0, 0.0
        answered = time.monotonic()
        closed = closed_within(sock, wait)
        return int(head.split()[1]), (time.monotonic() - answered if closed else None)


REFUSED_UPGRADES = [
    ("a key that is not 16 bytes", upgrade_request("/ws?token=t", drop=["Sec-WebSocket-Key"],
                                                   extra=[("Sec-WebSocket-Key", "dGhlIHNhbXBsZQ==")]), 400),
    ("no key", upgrade_request("/ws?token=t", drop=["Sec-WebSocket-Key"]), 400),
    ("two keys", upgrade_request("/ws?token=t", extra=[("Sec-WebSocket-Key", GOOD_KEY)]), 400),
    ("no Connection: Upgrade", upgrade_request("/ws?token=t", drop=["Connection"]), 400),
    ("a wrong token", upgrade_request("/ws?token=wrong"), 401),
    ("no token", upgrade_request("/ws"), 401),
    ("an unknown path", upgrade_request("/nowhere?token=t"), 404),
    ("another method", upgrade_request("/ws?token=t", method="POST"), 405),
    ("the office feed without its owner", upgrade_request("/office/v1/events"), 401),
    ("a version the server does not speak", upgrade_request("/ws?token=t", drop=["Sec-WebSocket-Version"],
                                                            extra=[("Sec-WebSocket-Version", "12")]), 426),
    ("header fields too large", upgrade_request("/ws?token=t", extra=[("X-Pad", "p" * 20000)]), 431),
    ("a declared body over the limit", upgrade_request("/ws?token=t", extra=[("Content-Length", str(9 << 20))]), 413),
]


def test_every_refused_upgrade_is_answered_and_closed(tmp_path):
    """Whatever refuses an upgrade, the client gets the answer and then the end of the connection,
    not the request time-out a minute later: what it would send next are websocket frames, never a
    next request."""
    with Server(tmp_path, token="t") as server:
        outcomes = {name: answer_then_close(server.port, request) for name, request, _ in REFUSED_UPGRADES}
        wrong = {name: outcomes[name] for name, _, status in REFUSED_UPGRADES
                 if outcomes[name][0] != status or outcomes[name][1] is None}
        assert not wrong, "\n".join(f"{name}: status {status}, closed after {seconds}" for name, (status, seconds)
                                     in wrong.items())
        # A plain request keeps its connection, and members still get in.
        status, seconds = answer_then_close(server.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", wait=3)
        assert (status, seconds) == (200, None)

        async def scenario():
            ada = await Participant.enter(server, "Ada")
            assert await ada.say("still served") is None
        run(scenario())
        assert "still served" in [m.get("content") for m in server.workspace()["history"]["general"]]


class ServerFrames:
    """Reads the server's (unmasked) frames from a plain socket."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def _fill(self, count):
        while len(self.data) < count:
            try:
                got = self.sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                got = b""
            if not got:
                return False
            self.data += got
        return True

    def next(self):
        """The next text frame as JSON, or None once the connection ends."""
        while True:
            if not self._fill(2):
                return None
            length, at = self.data[1] & 0x7F, 2
            if length >= 126:
                at = 4 if length == 126 else 10
                if not self._fill(at):
                    return None
                length = int.from_bytes(self.data[2:at], "big")
            if not self._fill(at + length):
                return None
            opcode, payload = self.data[0] & 0x0F, self.data[at:at + length]
            self.data = self.data[at + length:]
            if opcode == 0x8:
                return None
            if opcode == 0x1:
                return json.loads(payload)


def test_members_in_channels_of_their_own_at_the_descriptor_limit_are_all_saved(tmp_path):
    """256 descriptors and 300 members, each joining a channel of its own and saying one thing (a
    fifth of them with an attachment): every channel log, the workspace rewrite, the stored files
    and the office keep the descriptors they need, so each member let in has its message saved and
    answered, and the rest are turned away."""
    with Server(tmp_path, descriptors=256) as server:
        admitted, turned_away, faults, kept = [], [], [], []
        for i in range(300):
            try:
                sock, head = upgrade(server.port)
            except (ConnectionError, BrokenPipeError):
                sock, head = None, b""
            except TimeoutError:
                faults.append((i, "no answer to its upgrade"))
                break
            if not head.startswith(b"HTTP/1.1 101"):
                turned_away.append(i)
                if sock:
                    sock.close()
                continue
            kept.append(sock)
            frames = ServerFrames(sock)
            channel = f"room-{i}"
            said = {"type": "SendMessage", "channel_id": channel, "recipient_id": None, "conversation_id": "c1",
                    "content": f"hello from {i}"}
            if i % 5 == 0:  # a file of the server's own to store as well
                said.update(type="SendAttachment", filename=f"note{i}.txt", mime_type="text/plain",
                            content_base64=base64.b64encode(f"note {i}".encode()).decode())
            sock.sendall(text_frame(json.dumps({"type": "RegisterAgent", "name": f"member{i}", "is_human": True}))
                         + text_frame(json.dumps({"type": "JoinChannel", "channel_id": channel}))
                         + text_frame(json.dumps({"type": "Request", "request_id": "r", "message": said})))
            while True:
                frame = frames.next()
                if frame is None:
                    faults.append((i, "closed before its answer"))
                    break
                if frame["type"] == "Error":
                    faults.append((i, frame["message"]))
                if frame["type"] == "CommandResult":
                    if frame["error"] is not None:
                        faults.append((i, frame["error"]))
                    else:
                        admitted.append(i)
                    break
        history = server.workspace()["history"]
        server.kill()
        errors = server.proc.stderr.read()
        for sock in kept:
            sock.close()
    assert not faults, faults[:5]
    assert "Too many open files" not in errors, errors[-2000:]
    # Turned away at the door, never let in and then failed; and a real share was let in.
    assert len(admitted) + len(turned_away) == 300, (len(admitted), len(turned_away))
    assert len(admitted) >= 32, len(admitted)
    missing = [i for i in admitted if f"hello from {i}" not in [m.get("content") for m in history[f"room-{i}"]]]
    assert not missing, missing[:5]

"""Helpers for the chat hub end-to-end tests: participants that ask and wait for answers, and PNG
files built byte by byte (well-formed, padded to an exact size, or damaged)."""

import asyncio
import base64
import itertools
import struct
import zlib

from server_harness import Client

_ids = itertools.count(1)


def run(coro):
    """Runs a scenario, then closes every participant it left open (an unclosed connection would
    hold the event loop's shutdown for the websocket close time-out)."""
    async def scenario():
        try:
            return await coro
        finally:
            for participant in Participant.opened:
                try:
                    await asyncio.wait_for(participant.ws.close(), 1)
                except Exception:
                    participant.ws.transport.abort()
            Participant.opened.clear()
    return asyncio.run(scenario())


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, bit_depth=8, color_type=2, pad_to=None, rows=None):
    """A PNG of the given size; `pad_to` adds a private ancillary chunk so the file has exactly
    that many bytes."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color_type]
    row_bytes = (width * channels * bit_depth + 7) // 8
    if rows is None:
        raw = b"".join(b"\x00" + bytes((x * 7 + y) & 0xFF for x in range(row_bytes)) for y in range(min(height, 64)))
        if height > 64:
            raw += (b"\x00" + b"\x00" * row_bytes) * (height - 64)
    else:
        raw = rows
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0)
    parts = [b"\x89PNG\r\n\x1a\n", chunk(b"IHDR", ihdr)]
    if color_type == 3:
        parts.append(chunk(b"PLTE", b"\x00\x00\x00\xff\xff\xff" * 128))
    tail = [chunk(b"IDAT", zlib.compress(raw, 9)), chunk(b"IEND", b"")]
    if pad_to is not None:
        size = sum(map(len, parts + tail)) + 12
        assert pad_to >= size, (pad_to, size)
        parts.append(chunk(b"prVt", b"\x00" * (pad_to - size)))
    data = b"".join(parts + tail)
    assert pad_to is None or len(data) == pad_to
    return data


def b64(data):
    return base64.b64encode(data).decode()


class Participant(Client):
    """A client that registers, joins one channel and asks with wrapped requests."""

    channel = "general"
    opened = []

    @classmethod
    async def enter(cls, server, name, channel="general", **registration):
        client = await cls.connect(server.ws_url())
        cls.opened.append(client)
        client.channel = channel
        client.name = name
        client.frames = []
        error = await client.ask({"type": "RegisterAgent", "name": name, **registration})
        assert error is None, error
        await client.join(channel)
        return client

    async def ask(self, message):
        """Sends `message` wrapped in a request; returns the error (None for success). Frames that
        arrive before the answer are kept in `frames`."""
        request_id = f"r{next(_ids)}"
        await self.request(request_id, message)
        while True:
            frame = await self.recv()
            if frame["type"] == "CommandResult" and frame["request_id"] == request_id:
                return frame["error"]
            self.frames.append(frame)

    async def next(self, kind, where=lambda frame: True, timeout=30):
        """The next frame of `kind` matching `where`, kept frames first; earlier frames are skipped."""
        while self.frames:
            frame = self.frames.pop(0)
            if frame["type"] == kind and where(frame):
                return frame
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            left = deadline - asyncio.get_running_loop().time()
            frame = await self.recv(max(left, 0.01))
            if frame["type"] == kind and where(frame):
                return frame

    async def none_of(self, kind, where=lambda frame: True, timeout=0.5):
        """Asserts that no frame of `kind` matching `where` arrives within `timeout`."""
        for frame in self.frames:
            assert not (frame["type"] == kind and where(frame)), frame
        self.frames.clear()
        try:
            while True:
                frame = await self.recv(timeout)
                assert not (frame["type"] == kind and where(frame)), frame
        except asyncio.TimeoutError:
            return

    async def drop(self):
        """Skips every frame queued for this participant so far: the answer to a request of its
        own comes after all of them."""
        await self.ask({"type": "Typing", "channel_id": self.channel})
        self.frames.clear()

    async def say(self, content, recipient=None, conversation="c1", **extra):
        return await self.ask({"type": "SendMessage", "channel_id": self.channel, "recipient_id": recipient,
                               "conversation_id": conversation, "content": content, **extra})

    async def send_image(self, data, filename="chart.png", caption="chart", conversation="c1", encoded=None):
        return await self.ask({"type": "SendImage", "channel_id": self.channel, "recipient_id": None,
                               "conversation_id": conversation, "content": caption, "filename": filename,
                               "image_base64": encoded if encoded is not None else b64(data)})

    async def send_attachment(self, data, filename="notes.txt", mime="text/plain", content="", encoded=None):
        return await self.ask({"type": "SendAttachment", "channel_id": self.channel, "recipient_id": None,
                               "conversation_id": "c1", "content": content, "filename": filename,
                               "mime_type": mime,
                               "content_base64": encoded if encoded is not None else b64(data)})

    async def task(self, kind, **fields):
        return await self.ask({"type": kind, "channel_id": self.channel, **fields})

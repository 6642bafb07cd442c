"""Chat messages, direct messages, history, images and attachments against the built server."""

import hashlib
import os
import struct
import subprocess

import pytest

from hub_support import Participant, b64, chunk, png, run
from server_harness import Server, curl

PNG_REFUSAL = "Attachment must be a valid PNG smaller than 3 MB."


@pytest.fixture
def server(tmp_path):
    with Server(tmp_path / "data") as running:
        yield running


def test_direct_message_reaches_recipient_and_sender_only(server):
    async def scenario():
        a = await Participant.enter(server, "Ann", is_human=True)
        b = await Participant.enter(server, "Bob", is_human=True)
        c = await Participant.enter(server, "Cy", is_human=True)
        for p in (a, b, c):
            await p.drop()
        assert await a.say("just for you", recipient=b.user_id) is None
        got_b = await b.next("Message")
        assert (got_b["content"], got_b["recipient_id"], got_b["user_id"]) == ("just for you", b.user_id, a.user_id)
        got_a = await a.next("Message")
        assert got_a["message_id"] == got_b["message_id"]
        await c.none_of("Message")
        # To oneself: delivered once.
        assert await a.say("note to self", recipient=a.user_id) is None
        await a.next("Message", lambda f: f["content"] == "note to self")
        await a.none_of("Message")
        assert await a.say("hi", recipient="user-nobody") == "Recipient is not in this channel."

        # History: everyone sees the channel message and the events, only the pair the DM.
        assert await c.say("hello all") is None
        histories = {}
        for p in (a, b, c):
            assert await p.ask({"type": "ListHistory", "channel_id": "general"}) is None
            history = await p.next("History")
            histories[p.name] = [m["content"] for m in history["messages"] if m["type"] == "Message"]
            assert any(m["type"] == "UserJoined" for m in history["messages"])
        assert histories["Ann"] == ["just for you", "note to self", "hello all"]
        assert histories["Bob"] == ["just for you", "hello all"]
        assert histories["Cy"] == ["hello all"]
        assert await c.ask({"type": "ListHistory", "channel_id": "elsewhere"}) == "Join 'elsewhere' first."
    run(scenario())


def test_message_limits_and_origin(server):
    async def scenario():
        human = await Participant.enter(server, "Hana", is_human=True)
        agent = await Participant.enter(server, "Bot", role="qa")
        refusal = "Message must contain text and be smaller than 512 KB."
        assert await human.say("x" * 524288) is None
        assert await human.say("x" * 524289) == refusal
        assert await human.say("é" * 262144) is None  # 524,288 bytes of UTF-8
        assert await human.say(" \n\t ") == refusal
        assert await human.say("fine", conversation="") == refusal
        await human.drop()
        assert await human.say("from my phone", origin="Phone") is None
        assert (await human.next("Message", lambda f: f["content"] == "from my phone"))["origin"] == "Phone"
        assert await agent.say("agent phone", origin="Phone") is None
        frame = await human.next("Message", lambda f: f["content"] == "agent phone")
        assert "origin" not in frame  # Desktop is left out
        # An agent claiming a screenshot it never sent gets its text replaced.
        assert await agent.say("I saved the screenshot of the page.", conversation="s1") is None
        frame = await human.next("Message", lambda f: f["conversation_id"] == "s1")
        assert frame["content"].startswith("Screenshot not attached.")
        assert frame["sender_name"] == "Bot"
        assert await human.say("I saved the screenshot of the page.", conversation="s1") is None
        frame = await human.next("Message", lambda f: f["user_id"] == human.user_id and f["conversation_id"] == "s1")
        assert frame["content"] == "I saved the screenshot of the page."
    run(scenario())


def test_image_is_served_back_byte_for_byte(tmp_path):
    with Server(tmp_path / "data", token="s3cret") as server:
        async def scenario():
            sender = await Participant.enter(server, "Ann", is_human=True)
            reader = await Participant.enter(server, "Bob", role="qa")
            image = png(40, 30)
            assert await sender.send_image(image, filename="shots/chart.png") is None
            frame = await reader.next("Message")
            digest = hashlib.sha256(image).hexdigest()
            assert frame["attachment"] == {"id": digest, "filename": "chart.png", "mime_type": "image/png"}
            assert frame["content"] == "chart"
            # Same image again: same id, one file.
            assert await sender.send_image(image, filename="again.png") is None
            assert (await reader.next("Message"))["attachment"]["id"] == digest
            return digest, image
        digest, image = run(scenario())
        files = os.listdir(server.data_dir / "chat-images")
        assert files == [digest + ".png"]
        assert (os.stat(server.data_dir / "chat-images" / files[0]).st_mode & 0o777) == 0o600

        status, head, body = curl(f"{server.http}/chat-images/{digest}?token=s3cret")
        assert status == 200 and body == image
        headers = head.lower()
        assert "content-type: image/png" in headers
        assert "cache-control: private, max-age=3600" in headers
        assert "x-content-type-options" not in headers
        # Upper-case ids name the same image; wrong lengths and letters find nothing.
        assert curl(f"{server.http}/chat-images/{digest.upper()}?token=s3cret")[2] == image
        assert curl(f"{server.http}/chat-images/{digest[:63]}?token=s3cret")[0] == 404
        assert curl(f"{server.http}/chat-images/{digest[:63]}g?token=s3cret")[0] == 404
        assert curl(f"{server.http}/chat-images/{'0' * 64}?token=s3cret")[0] == 404
        # The token guards the route: 401 with an empty body.
        status, _, body = curl(f"{server.http}/chat-images/{digest}")
        assert (status, body) == (401, b"")
        assert curl(f"{server.http}/chat-images/{digest}?token=wrong")[0] == 401


def test_attachment_served_as_octet_stream(server):
    async def scenario():
        human = await Participant.enter(server, "Ann", is_human=True)
        agent = await Participant.enter(server, "Bot", role="qa")
        companion = await Participant.enter(server, "Cora", is_companion=True)
        data = b"<html><script>alert(1)</script></html>"
        for other in (agent, companion):
            assert await other.send_attachment(data) == "Only a human can upload a chat attachment."
        assert await human.send_attachment(data, filename="page.html", mime="text/html") is None
        frame = await agent.next("Message", lambda f: "attachment" in f)
        assert frame["attachment"]["mime_type"] == "application/octet-stream"
        assert frame["attachment"]["filename"] == "page.html"
        return frame["attachment"]["id"], data
    attachment_id, data = run(scenario())
    status, head, body = curl(f"{server.http}/chat-attachments/{attachment_id}")
    assert status == 200 and body == data
    headers = head.lower()
    assert "content-type: application/octet-stream" in headers
    assert "x-content-type-options: nosniff" in headers
    assert "cache-control: private, max-age=3600" in headers
    assert curl(f"{server.http}/chat-attachments/{'a' * 65}")[0] == 404


def test_media_size_limits_at_exact_byte_counts(server):
    async def scenario():
        human = await Participant.enter(server, "Ann", is_human=True)
        small = png(8, 8)
        caption = "Image message must contain a short caption."
        assert await human.send_image(small, caption="c" * 4096) is None
        assert await human.send_image(small, caption="c" * 4097) == caption
        assert await human.send_image(small, caption="  ") == caption
        # Decoded size: exactly 3 MiB of valid PNG passes, one byte more does not.
        assert await human.send_image(png(64, 64, pad_to=3145728)) is None
        assert await human.send_image(png(64, 64, pad_to=3145729)) == PNG_REFUSAL
        # Base64 length is checked before decoding.
        assert await human.send_image(None, encoded="A" * 4194308) == PNG_REFUSAL
        assert await human.send_image(None, encoded="A" * 4194309) == "Image exceeds 3 MB."
        assert await human.send_image(small, filename="chart.PNG") == "Image filename must end in .png."
        assert await human.send_image(small, filename="a" * 117 + ".png") == "Image filename must end in .png."
        assert await human.send_image(small, filename="a" * 116 + ".png") is None
        assert await human.send_image(small, filename="bad\x1b[2J.png") == "Image filename must end in .png."

        assert await human.send_attachment(b"z" * 3145728) is None
        assert await human.send_attachment(b"z" * 3145729) == "Attachment must contain 1 byte to 3 MB."
        assert await human.send_attachment(b"") == "Attachment must contain 1 byte to 3 MB."
        assert await human.send_attachment(None, encoded="A" * 4194309) == "Attachment exceeds 3 MB."
        assert await human.send_attachment(b"x", content="t" * 200000) is None
        assert await human.send_attachment(b"x", content="t" * 200001) == "Attachment message is too long."
        assert await human.send_attachment(b"x", filename="a\\b") == "Attachment filename must not contain a path."
        assert await human.send_attachment(b"x", filename="n" * 121) == "Attachment filename is invalid."
        assert await human.send_attachment(b"x", filename="..") == "Attachment filename is invalid."
        assert await human.send_attachment(b"not png", mime="image/png") == "Attachment is not a valid PNG image."
        assert await human.send_attachment(b"not png", mime="IMAGE/PNG") is None
    run(scenario())


def test_strict_base64_refusals(server):
    async def scenario():
        human = await Participant.enter(server, "Ann", is_human=True)
        good = b64(png(8, 8))
        broken = [
            good[:-1],                      # padding cut
            good[:40] + "\n" + good[40:],   # line break
            good[:40] + " " + good[40:],    # white space
            good[:-8] + "-_-_" + good[-4:],  # URL-safe alphabet
            "Zh==",                         # non-zero trailing bits
            "Zm9=",
        ]
        for text in broken:
            assert await human.send_image(None, encoded=text) == "Invalid image encoding", text
            assert await human.send_attachment(None, encoded=text) == "Invalid attachment encoding", text
        assert await human.send_image(None, encoded=good) is None
    run(scenario())


def test_oversized_and_corrupt_png_refused(server):
    async def scenario():
        human = await Participant.enter(server, "Ann", is_human=True)
        assert await human.send_image(png(4001, 4000, bit_depth=1, color_type=0)) == PNG_REFUSAL
        assert await human.send_image(png(4000, 4000, bit_depth=1, color_type=0)) is None
        good = png(16, 16)
        bad_crc = bytearray(good)
        bad_crc[29] ^= 1  # IHDR checksum
        assert await human.send_image(bytes(bad_crc)) == PNG_REFUSAL
        assert await human.send_image(good[:8] + b"garbage" * 10) == PNG_REFUSAL
        assert await human.send_image(good[:7]) == PNG_REFUSAL
        assert await human.send_image(b"GIF89a" + b"\x00" * 40) == PNG_REFUSAL
    run(scenario())


def damaged_corpus():
    """Broken variants of one PNG: flipped bytes in each chunk, cuts, a bad ancillary checksum,
    a zero width, trailing chunks missing."""
    good = png(24, 12, color_type=6)
    text = chunk(b"tEXt", b"Comment\x00hello")
    with_text = good[:33] + text + good[33:]
    bad_text = bytearray(with_text)
    bad_text[33 + len(text) - 1] ^= 0xFF
    zero_wide = good[:8] + chunk(b"IHDR", struct.pack(">IIBBBBB", 0, 12, 8, 6, 0, 0, 0)) + good[33:]
    bad_depth = good[:8] + chunk(b"IHDR", struct.pack(">IIBBBBB", 24, 12, 7, 6, 0, 0, 0)) + good[33:]
    corpus = {"intact": good, "with-text": with_text, "bad-text-crc": bytes(bad_text), "zero-width": zero_wide,
              "bad-depth": bad_depth,
              "no-iend": good[:-12]}
    for at in (12, 18, 29, 41, len(good) - 16, len(good) - 13, len(good) - 1):
        flipped = bytearray(good)
        flipped[at] ^= 0x21
        corpus[f"flip-{at}"] = bytes(flipped)
    for keep in (20, 33, len(good) // 2):
        corpus[f"cut-{keep}"] = good[:keep]
    return corpus


def test_png_check_agrees_with_pngcheck(server, tmp_path):
    corpus = damaged_corpus()
    verdicts = {}
    for name, data in corpus.items():
        path = tmp_path / f"{name}.png"
        path.write_bytes(data)
        verdicts[name] = subprocess.run(["pngcheck", "-q", str(path)], capture_output=True).returncode == 0
    assert verdicts["intact"] and verdicts["with-text"]
    assert sum(not ok for ok in verdicts.values()) >= 10

    async def scenario():
        human = await Participant.enter(server, "Ann", is_human=True)
        for name, data in corpus.items():
            error = await human.send_image(data, filename=f"{name}.png")
            assert (error is None) == verdicts[name], (name, error)
            if error is not None:
                assert error == PNG_REFUSAL
    run(scenario())

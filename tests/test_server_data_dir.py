"""One server per data directory, and a data directory on a full disk."""

import asyncio
import hashlib
import os
import pathlib
import socket
import subprocess
import time

import pytest

from hub_support import Participant, png
from hub_support import run as run_participants
from server_harness import SERVER, Server, banner_of, curl, free_port, run_server


def file_digests(folder):
    return {p.relative_to(folder).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(pathlib.Path(folder).rglob("*")) if p.is_file()}


def settled_digests(server, name):
    """The digests once the departure of `name` is recorded (it is recorded after the close): in
    the workspace, and then as the last line of the channel's log, which is written after it."""
    log = server.data_dir / "logs" / "general.log"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        history = server.workspace()["history"].get("general", [])
        lines = log.read_text().splitlines() if log.exists() else []
        if history and history[-1]["type"] == "UserLeft" and lines and lines[-1].endswith(f"] * {name} left"):
            return file_digests(server.data_dir)
        time.sleep(0.05)
    raise AssertionError(f"the departure of {name} was never recorded")


def say(server, texts, name="writer"):
    async def scenario():
        writer = await Participant.enter(server, name)
        for text in texts:
            assert await writer.say(text) is None
    run_participants(scenario())


@pytest.mark.parametrize("port_busy", [False, True])
def test_a_second_server_on_the_same_data_directory_refuses(tmp_path, port_busy):
    with Server(tmp_path) as first:
        say(first, ["one", "two"])
        before = settled_digests(first, "writer")
        if port_busy:
            out = run_server(["--bind", first.bind, "--data-dir", str(tmp_path)])
        else:
            out = run_server(["--bind", f"127.0.0.1:{free_port()}", "--data-dir", str(tmp_path)])
        assert out.returncode == 1
        assert out.stdout == ""
        assert out.stderr == (f"Another server uses the data directory {tmp_path}. "
                              "Stop it or give this one another --data-dir.\n")
        assert file_digests(tmp_path) == before
        # The first server goes on serving and recording.
        say(first, ["three"], name="again")
        contents = [m.get("content") for m in first.workspace()["history"]["general"]]
        assert ["one", "two", "three"] == [c for c in contents if c]
    # Once the first has gone, the directory is free again.
    with Server(tmp_path) as again:
        assert again.workspace()["history"]["general"]


def test_a_server_that_cannot_bind_leaves_the_workspace_alone(tmp_path):
    with Server(tmp_path) as first:
        say(first, ["kept"])
        settled_digests(first, "writer")
    before = file_digests(tmp_path)
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        out = run_server(["--bind", f"127.0.0.1:{port}", "--data-dir", str(tmp_path)])
    assert out.returncode == 1
    assert out.stderr.startswith(f"Could not listen on 127.0.0.1:{port}: ")
    assert file_digests(tmp_path) == before


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MB tmpfs mounted for the test, or a skip where mounting is not permitted."""
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    out = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", str(mount_point)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {out.stderr.strip() or out.returncode}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], capture_output=True)


def fill(folder):
    """Takes every byte left on the file system of `folder`. A write the server had in flight may
    still give its space back (a failed rewrite removes its temporary file), so the filler keeps
    taking what comes free until nothing has for a while."""
    filler = folder / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 1.0:
            try:
                while True:
                    os.write(fd, b"\0" * 4096)
                    quiet_since = time.monotonic()
            except OSError:
                pass
            try:
                while True:
                    os.write(fd, b"\0")
                    quiet_since = time.monotonic()
            except OSError:
                pass
            time.sleep(0.05)
    finally:
        os.close(fd)
    return filler


def stray_files(data_dir):
    """Temporary files a failed write left behind. A departure may still be being recorded when
    this looks, so a temporary file counts only when it stays."""
    deadline = time.monotonic() + 60
    while True:
        found = [p.name for p in data_dir.rglob("*") if p.is_file() and ".tmp" in p.name]
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def test_a_full_disk_loses_nothing_and_the_server_starts_again(small_disk):
    server = Server(small_disk)
    with server:
        async def fill_with_images():
            ada = await Participant.enter(server, "Ada")
            assert await ada.say("before the images") is None
            # A workspace of some size, so that near the end an image fits where its record does not.
            for i in range(3):
                assert await ada.say(f"padding {i} " + "p" * 20_000) is None
            sent, refused = [], []
            sizes = [250_000] * 12 + [120_000, 60_000, 30_000, 15_000, 8_000, 4_000, 2_000, 1_000, 500]
            for i, size in enumerate(sizes):
                image = png(8, 8, pad_to=size + i)
                digest = hashlib.sha256(image).hexdigest()
                error = await ada.send_image(image, filename=f"shot{i}.png")
                if error is None:
                    sent.append(digest)
                    continue
                refused.append((digest, error))
                if error.startswith("Could not save task/history data: "):
                    break
            # Filled while Ada is still here, so that no write of the server (her departure's) is
            # in flight and could give space back after the filler stopped looking; and once the
            # refused image's file has gone again.
            deadline = time.monotonic() + 60
            while sorted(p.stem for p in (small_disk / "chat-images").iterdir()) != sorted(sent):
                assert time.monotonic() < deadline, "the refused image's file stayed"
                await asyncio.sleep(0.05)
            return sent, refused, fill(small_disk)
        sent, refused, filler = run_participants(fill_with_images())
        assert sent, "no image fit at all"
        for digest, error in refused:
            assert error.startswith(("Could not save chat image: ", "Could not save task/history data: ")), error
        # The image was stored and then its message could not be: the file went again.
        assert refused[-1][1].startswith("Could not save task/history data: "), refused
        images = sorted(p.stem for p in (small_disk / "chat-images").iterdir())
        assert images == sorted(sent)
        assert stray_files(small_disk) == []

        async def refused_text():
            ada = await Participant.enter(server, "Ada2")
            return await ada.say("after the disk filled")
        # Joining is recorded too; on a full disk that fails, and the text is refused plainly.
        error = run_participants(refused_text())
        assert error is not None and error.startswith("Could not save task/history data: "), error
        assert stray_files(small_disk) == []
        history = server.workspace()["history"]["general"]

        # Still full: the server starts again without writing, with everything earlier intact.
        server.restart()
        assert server.workspace()["history"]["general"] == history
        contents = [m.get("content") for m in history if m["type"] == "Message"]
        assert contents[0] == "before the images" and len(contents) == 4 + len(sent)
        assert "after the disk filled" not in contents
        attached = [m["attachment"]["id"] for m in history if m.get("attachment")]
        assert attached == sent
        for digest in sent[:1] + sent[-1:]:
            status, _, body = curl(f"{server.http}/chat-images/{digest}")
            assert status == 200 and hashlib.sha256(body).hexdigest() == digest

        # With room again, the same server records as before.
        filler.unlink()
        async def after_room():
            ada = await Participant.enter(server, "Ada3")
            return await ada.say("room again")
        assert run_participants(after_room()) is None
        contents = [m.get("content") for m in server.workspace()["history"]["general"]]
        assert "room again" in contents


CURRENT = ".local/share/Tarnwell"
EARLIER = "Library/Application Support/Tarnwell"


@pytest.mark.parametrize("xdg, folders, chosen", [
    # XDG_DATA_HOME set: its folder, whatever the home holds.
    ("xdg", [EARLIER], "xdg/Tarnwell"),
    # Unset: the XDG default in the home folder ...
    (None, [], f"home/{CURRENT}"),
    (None, [CURRENT], f"home/{CURRENT}"),
    # ... unless only the folder of earlier builds exists, which is kept.
    (None, [EARLIER], f"home/{EARLIER}"),
    (None, [CURRENT, EARLIER], f"home/{CURRENT}"),
    # An empty XDG_DATA_HOME counts as unset.
    ("", [], f"home/{CURRENT}"),
])
def test_default_data_directory_is_named_in_the_banner_and_used(tmp_path, xdg, folders, chosen):
    home = tmp_path / "home"
    home.mkdir()
    for folder in folders:
        (home / folder).mkdir(parents=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("TARNWELL_DATA_DIR", "XDG_DATA_HOME", "LOCALAPPDATA")}
    env["HOME"] = str(home)
    if xdg is not None:
        env["XDG_DATA_HOME"] = str(tmp_path / xdg) if xdg else ""
    expected = tmp_path / chosen
    before = {p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")}
    banner = banner_of(["--bind", f"127.0.0.1:{free_port()}"], env, tmp_path)
    assert banner[1] == f"Data: {expected}\n", banner
    assert (expected / "workspace.json").is_file()
    # Nothing was written anywhere else: every new name lies inside the chosen folder.
    created = {p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")} - before
    outside = [name for name in created
               if not (tmp_path / name).is_relative_to(expected) and not expected.is_relative_to(tmp_path / name)]
    assert outside == [], outside

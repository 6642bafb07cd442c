"""The workspace file under a reader and under SIGKILL: a copy of workspace.json taken at any time
while clients write is one whole version, the older backup each rewrite sets aside is removed
once they stop, and a server killed in the middle of its rewrites leaves a whole workspace.json holding
every acknowledged message beside a whole workspace.json.bak."""

import asyncio
import json
import random
import shutil
import subprocess
import threading
import time

import websockets

from server_harness import Client, Server, run

CHANNEL = "store"
BIG = 500_000  # bytes of text in each of the messages that make the workspace large


async def fill(server, big_messages):
    """Makes the workspace large: `big_messages` messages of BIG bytes, each acknowledged."""
    c = await Client.connect(server.ws_url())
    await c.register("filler")
    await c.join(CHANNEL)
    for n in range(big_messages):
        await c.request(f"big{n}", message(f"{n:06d}" + "x" * BIG))
        while (frame := await c.recv(timeout=60))["type"] != "CommandResult":
            pass
        assert frame["error"] is None, frame
    await c.close()


def message(content):
    return {"type": "SendMessage", "channel_id": CHANNEL, "conversation_id": "c", "content": content}


def new_task(content):
    # Tasks come before the history in the file, so each new one moves every byte after it.
    return {"type": "CreateTask", "channel_id": CHANNEL, "task_id": content.replace(" ", "-"), "title": content,
            "description": "d" * 200, "owner_role": "qa"}


async def writer(server, index, acknowledged, stop, window=8, frame_of=message):
    """Keeps `window` requests (`frame_of` a text) in flight until `stop`, noting each text
    acknowledged."""
    c = await Client.connect(server.ws_url())
    await c.register(f"writer-{index}", is_human=True)  # people may create tasks
    await c.join(CHANNEL)
    in_flight = {}
    n = 0
    try:
        while not stop.is_set():
            while len(in_flight) < window:
                content = f"line {index}-{n}"
                in_flight[f"r{n}"] = content
                await c.request(f"r{n}", frame_of(content))
                n += 1
            frame = await c.recv(timeout=30)
            if frame["type"] == "CommandResult":
                content = in_flight.pop(frame["request_id"])
                assert frame["error"] is None, frame
                acknowledged.append(content)
    except (websockets.ConnectionClosed, OSError, asyncio.TimeoutError):
        return
    await c.close()


def parses(path):
    try:
        json.loads(path.read_bytes())
        return True
    except (OSError, ValueError):
        return False


def test_copies_taken_while_clients_write_are_whole_versions(tmp_path):
    # A workspace of about 16 MB rewritten back to back by four writers pipelining new tasks
    # (which move the history behind them, so no two versions share their bytes); four copiers
    # take 200 copies with cp meanwhile, half of them into a file, half into a slowly drained
    # pipe. A copy that read a file the server was writing into does not parse; a copy cp refuses
    # because a rewrite replaced the file under it is taken again. Once the writers stop, the older backup the last rewrite set aside (workspace.json.bak.old) is removed.
    data = tmp_path / "data"
    copies = tmp_path / "copies"
    copies.mkdir()
    server = Server(data)
    torn = []
    refused = []

    def take_copy(source, index, n, piped):
        # One copy with cp, into a file or (piped) into a pipe drained at about 50 MB/s, as a
        # backup tool streaming the file elsewhere reads it: that copy stays open across several
        # rewrites. cp checks that the file it opened is the one it looked up and refuses the copy
        # when a rewrite replaced it in between ("replaced while being copied"): that is a clean
        # refusal, nothing written, and the copy is taken again, as a backup script would.
        target = copies / f"copy-{index}-{n}.json"
        for _ in range(100):
            if piped:
                cp = subprocess.Popen(["cp", str(source), "/dev/stdout"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                chunks = []
                while chunk := cp.stdout.read(1 << 20):
                    chunks.append(chunk)
                    time.sleep(0.02)
                error = cp.stderr.read()
                code = cp.wait()
                text = b"".join(chunks)
            else:
                result = subprocess.run(["cp", str(source), str(target)], stderr=subprocess.PIPE)
                code, error = result.returncode, result.stderr
                text = target.read_bytes() if code == 0 else b""
                target.unlink(missing_ok=True)
            if code == 0:
                return text
            assert b"replaced while being copied" in error, f"cp failed ({code}): {error!r}"
            assert text == b"", "a refused copy wrote bytes"
            refused.append(f"{index}-{n}")
        raise AssertionError(f"copy {index}-{n} was refused 100 times in a row")

    def copier(index, count, stop):
        try:
            for n in range(count):
                text = take_copy(data / "workspace.json", index, n, piped=n % 2 == 1)
                try:
                    json.loads(text)
                except ValueError:
                    torn.append(f"{'piped' if n % 2 else 'plain'} copy {index}-{n}")
        except Exception as error:  # noqa: BLE001 - reported as a fault of the run
            torn.append(f"copier {index} stopped: {error!r}")
        finally:
            stop.set()

    async def scenario():
        await fill(server, 32)
        stop = asyncio.Event()
        acknowledged = []
        writers = [asyncio.create_task(writer(server, i, acknowledged, stop, frame_of=new_task)) for i in range(4)]
        while len(acknowledged) < 8:
            assert not any(w.done() for w in writers), [w.result() for w in writers if w.done()]
            await asyncio.sleep(0.01)
        done = [threading.Event() for _ in range(4)]
        threads = [threading.Thread(target=copier, args=(i, 50, done[i])) for i in range(4)]
        for t in threads:
            t.start()
        while not all(d.is_set() for d in done):
            await asyncio.sleep(0.05)
        for t in threads:
            t.join()
        stop.set()
        await asyncio.gather(*writers)
        return acknowledged

    with server:
        acknowledged = run(scenario())
        assert len(acknowledged) > 50, "the copies must race real rewrites"
        assert torn == [], f"{len(torn)} of 200 copies did not parse: {torn}"
        assert parses(data / "workspace.json")
        assert parses(data / "workspace.json.bak")
        aside = data / "workspace.json.bak.old"
        deadline = time.monotonic() + 60  # only catches an older backup that is never removed
        while aside.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not aside.exists(), "the older backup set aside was never removed"


def test_sigkill_during_rewrites_leaves_workspace_and_backup_whole(tmp_path):
    # 20 runs: a workspace of about 4 MB, four pipelining writers, SIGKILL after a random number
    # of acknowledged messages (rewrites go on under the answers, so the kill meets any step).
    # Right after the kill, workspace.json.bak is there and parses, and workspace.json parses and
    # holds every acknowledged message; after the restart the backup is still there and whole, and
    # an older backup the kill left set aside is gone.
    rng = random.Random(49)
    template = tmp_path / "template"
    seed = Server(template)
    with seed:
        run(fill(seed, 8))
    seed.stop()
    failures = []

    async def churn(server):
        stop = asyncio.Event()
        acknowledged = []
        writers = [asyncio.create_task(writer(server, i, acknowledged, stop)) for i in range(4)]
        kill_after = rng.randint(4, 120)
        while len(acknowledged) < kill_after:
            assert not any(w.done() for w in writers), [w.result() for w in writers if w.done()]
            await asyncio.sleep(0.001)
        server.kill()
        stop.set()
        await asyncio.gather(*writers, return_exceptions=True)
        return list(acknowledged)

    for attempt in range(20):
        data = tmp_path / f"run-{attempt}"
        data.mkdir()
        shutil.copy(template / "workspace.json", data / "workspace.json")
        server = Server(data)
        with server:
            acknowledged = run(churn(server))
            backup = data / "workspace.json.bak"
            if not backup.exists():
                failures.append(f"run {attempt}: no backup after the kill")
            elif not parses(backup):
                failures.append(f"run {attempt}: backup does not parse after the kill")
            if not parses(data / "workspace.json"):
                failures.append(f"run {attempt}: workspace does not parse")
                continue
            stored = {m.get("content") for m in server.workspace()["history"][CHANNEL] if m["type"] == "Message"}
            lost = [m for m in acknowledged if m not in stored]
            if lost:
                failures.append(f"run {attempt}: {len(lost)} acknowledged messages lost")
            server.restart()
            if not parses(backup):
                failures.append(f"run {attempt}: no whole backup after the restart")
            if (data / "workspace.json.bak.old").exists():
                failures.append(f"run {attempt}: the older backup set aside is still there after the restart")
    assert failures == [], f"{len(failures)} faults in 20 runs: {failures}"

"""A stand-in browser for driver tests: started in place of Chromium with the same arguments, it
writes DevToolsActivePort into the --user-data-dir folder, lists one page on /json/list and answers
DevTools commands on that page's websocket. FAKE_DEVTOOLS_MODE picks a misbehaviour, and every
message received is appended to FAKE_DEVTOOLS_LOG.

Methods with special answers: Fake.notJson (a text that is not JSON), Fake.nullError (an "error"
member that is null), Fake.ping (a ping first, then the reply once the pong came back),
Fake.binary (a binary message and an event before the reply)."""

import asyncio
import json
import os
import sys
from http import HTTPStatus

import websockets

MODE = os.environ.get("FAKE_DEVTOOLS_MODE", "normal")
LOG = os.environ.get("FAKE_DEVTOOLS_LOG")


def profile_dir():
    for arg in sys.argv[1:]:
        if arg.startswith("--user-data-dir="):
            return arg.split("=", 1)[1]
    raise SystemExit("no --user-data-dir")


def log(entry):
    if LOG:
        with open(LOG, "a") as f:
            f.write(json.dumps(entry) + "\n")


async def main():
    folder = profile_dir()
    log({"argv": sys.argv[1:]})
    port_holder = {}

    async def process_request(path, headers):
        if path == "/json/list":
            host = "localhost" if MODE == "wrong_host" else "127.0.0.1"
            port = port_holder["port"]
            pages = [{"type": "background_page", "id": "BG", "webSocketDebuggerUrl": f"ws://127.0.0.1:{port}/x"},
                     {"type": "page", "id": "PAGE1", "title": "Fake", "url": "about:blank",
                      "webSocketDebuggerUrl": f"ws://{host}:{port}/devtools/page/PAGE1"}]
            return HTTPStatus.OK, [("Content-Type", "application/json")], json.dumps(pages).encode()
        return None

    async def handler(ws, path):
        async for message in ws:
            request = json.loads(message)
            log(request)
            method, ident = request["method"], request["id"]
            if method == "Fake.notJson":
                await ws.send("{this is not json")
                continue
            if method == "Fake.nullError":
                await ws.send(json.dumps({"id": ident, "error": None}))
                continue
            if method == "Fake.ping":
                waiter = await ws.ping(b"payload")
                await asyncio.wait_for(waiter, 5)
                await ws.send(json.dumps({"id": ident, "result": {"pong": True}}))
                continue
            if method == "Fake.binary":
                await ws.send(b"\x00\x01")
                await ws.send(json.dumps({"method": "Page.loadEventFired", "params": {}}))
                await ws.send(json.dumps({"id": ident + 1000, "result": {"late": True}}))
            result = {}
            if method == "Page.getFrameTree":
                result = {"frameTree": {"frame": {"id": "FRAME"}}}
            elif method == "Page.createIsolatedWorld":
                result = {"executionContextId": 7}
            elif method == "Browser.getWindowForTarget":
                state = "minimized" if MODE == "minimized" else "normal"
                result = {"windowId": 5, "bounds": {"windowState": state}}
            elif method == "Runtime.evaluate":
                result = {"result": {"type": "number", "value": 2}}
            await ws.send(json.dumps({"id": ident, "result": result}))

    server = await websockets.serve(handler, "127.0.0.1", 0, process_request=process_request)
    port = server.sockets[0].getsockname()[1]
    port_holder["port"] = port
    text = " 9222\n" if MODE == "bad_port" else f"{port}\r\n/devtools/browser/fake\n"
    with open(os.path.join(folder, "DevToolsActivePort"), "w") as f:
        f.write(text)
    await asyncio.Future()


asyncio.run(main())

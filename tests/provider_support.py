"""Fakes of the outside peers of the HTTP provider worker: a model provider speaking one of the
three dialects over http.server, a tool server speaking the token handshake and JSON-RPC lines,
and a runner for `client --http-provider-worker`."""

import base64
import json
import os
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BUILD = os.environ.get("QM_BUILD_DIR", "build/test")
CLIENT = os.path.join(BUILD, "client")
CONNECTION_ID = "3f2b8c1e-9d4a-4b6e-8f00-1a2b3c4d5e6f"
PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"\0" * 8).decode()
JPEG = base64.b64encode(b"\xff\xd8\xff\xe0 jpeg").decode()

ROUTES = {"openai_compatible": "chat/completions", "anthropic": "v1/messages", "ollama": "api/chat"}


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def json(self):
        return json.loads(self.body)


class FakeProvider:
    """An HTTP server on loopback. `respond(recorded, index)` gives (status, body) or
    (status, body, headers) or a callable taking the handler; bodies that are dicts are sent as
    JSON. Every request is recorded."""

    def __init__(self, respond):
        self.requests = []
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length) if length else b""
                recorded = Recorded(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                fake.requests.append(recorded)
                answer = respond(recorded, len(fake.requests) - 1)
                if callable(answer):
                    answer(self)
                    return
                status, payload = answer[0], answer[1]
                headers = answer[2] if len(answer) > 2 else {}
                if isinstance(payload, (dict, list)):
                    payload = json.dumps(payload).encode()
                elif isinstance(payload, str):
                    payload = payload.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(payload)))
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(payload)

            do_POST = handle_any
            do_GET = handle_any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def base(self, kind, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def connection(kind, endpoint, key=None):
    return {"id": CONNECTION_ID, "name": "Local", "kind": kind, "endpoint": endpoint, "apiKey": key}


def worker_input(kind, endpoint, key=None, prompt="Hello", images=None, model="m1", timeout=30):
    return {"connection": connection(kind, endpoint, key), "model": model, "prompt": prompt,
            "images": images or [], "timeoutSeconds": timeout}


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMARSH_") and "proxy" not in k.lower()}
    env.update(extra or {})
    return env


def run_worker(payload, env=None, args=("--http-provider-worker",), timeout=60):
    data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    done = subprocess.run([CLIENT, *args], input=data, capture_output=True, env=clean_env(env), timeout=timeout)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


# Answers of the three dialects.

def text_answer(kind, text, usage=True):
    if kind == "openai_compatible":
        answer = {"choices": [{"message": {"role": "assistant", "content": text}}]}
        if usage:
            answer["usage"] = {"prompt_tokens": 3, "completion_tokens": 4}
    elif kind == "anthropic":
        answer = {"content": [{"type": "text", "text": text}], "stop_reason": "end_turn"}
        if usage:
            answer["usage"] = {"input_tokens": 3, "output_tokens": 4}
    else:
        answer = {"message": {"role": "assistant", "content": text}, "done": True}
        if usage:
            answer.update({"prompt_eval_count": 3, "eval_count": 4})
    return answer


def calls_answer(kind, calls, usage=True):
    """`calls`: a list of (id or None, name, arguments)."""
    if kind == "openai_compatible":
        tool_calls = []
        for id_, name, args in calls:
            call = {"type": "function", "function": {"name": name, "arguments": json.dumps(args)}}
            if id_ is not None:
                call["id"] = id_
            tool_calls.append(call)
        answer = {"choices": [{"message": {"role": "assistant", "content": None, "tool_calls": tool_calls}}]}
        if usage:
            answer["usage"] = {"prompt_tokens": 1, "completion_tokens": 1}
    elif kind == "anthropic":
        content = [{"type": "thinking", "thinking": "Let me look.", "signature": "sig-abc=="}]
        for n, (id_, name, args) in enumerate(calls):
            content.append({"type": "tool_use", "id": id_ or f"toolu_{n}", "name": name, "input": args})
        answer = {"content": content, "stop_reason": "tool_use"}
        if usage:
            answer["usage"] = {"input_tokens": 1, "output_tokens": 1}
    else:
        answer = {"message": {"role": "assistant", "content": "",
                              "tool_calls": [{"function": {"name": name, "arguments": args}} for _, name, args in calls]}}
        if usage:
            answer.update({"prompt_eval_count": 1, "eval_count": 1})
    return answer


class FakeToolServer:
    """A tool server on loopback: the token line, {"ready": true}, then JSON-RPC lines.

    `tools` is the tools/list result's array (or the string "refuse"); `on_call(params)` gives
    ("result", value), ("error", message or None), ("stall",) or ("wrong-id", value)."""

    def __init__(self, token="tok-1", tools=None, on_call=None, ready=True):
        self.token, self.tools, self.on_call, self.ready = token, tools or [], on_call, ready
        self.received = []
        self.tokens = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def env(self, kind="PLUGIN"):
        return {f"QUILLMARSH_{kind}_ADDRESS": f"127.0.0.1:{self.port}", f"QUILLMARSH_{kind}_TOKEN": self.token}

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _send(self, conn, value):
        conn.sendall(json.dumps(value).encode() + b"\n")

    def _serve(self, conn):
        with conn:
            reader = conn.makefile("rb")
            first = reader.readline()
            if not first:
                return
            self.tokens.append(json.loads(first))
            if not self.ready:
                self._send(conn, {"ready": False})
                return
            self._send(conn, {"ready": True})
            while True:
                try:
                    line = reader.readline()
                except OSError:
                    return
                if not line:
                    return
                message = json.loads(line)
                self.received.append(message)
                if "id" not in message:
                    continue
                reply = {"jsonrpc": "2.0", "id": message["id"]}
                method = message["method"]
                if method == "initialize":
                    reply["result"] = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                                       "serverInfo": {"name": "fake", "version": "1"}}
                elif method == "tools/list":
                    if self.tools == "refuse":
                        reply["error"] = {"code": -32000, "message": "not for this agent"}
                    else:
                        reply["result"] = {"tools": self.tools}
                elif method == "tools/call":
                    action = self.on_call(message["params"]) if self.on_call else ("result", {"content": []})
                    if action[0] == "stall":
                        time.sleep(action[1] if len(action) > 1 else 30)
                        return
                    if action[0] == "error":
                        reply["error"] = {"code": -32000} if action[1] is None else {"code": -32000, "message": action[1]}
                    elif action[0] == "wrong-id":
                        reply["id"] = message["id"] + 100
                        reply["result"] = action[1]
                    else:
                        reply["result"] = action[1]
                else:
                    reply["error"] = {"code": -32601, "message": "unknown method"}
                self._send(conn, reply)

    def close(self):
        self.closing = True
        self.listener.close()


def tool(name, description="A tool."):
    return {"name": name, "description": description, "inputSchema": {"type": "object", "properties": {}}}


class SdkToolServer:
    """The MCP SDK's server (tests/support/mcp_sdk_tool_server.mjs) behind a TCP shim that does the
    token handshake and then passes lines both ways, one SDK server per connection."""

    def __init__(self, script, token="tok-sdk"):
        self.script, self.token = script, token
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.processes = []
        threading.Thread(target=self._accept, daemon=True).start()

    def env(self, kind="PLUGIN"):
        return {f"QUILLMARSH_{kind}_ADDRESS": f"127.0.0.1:{self.port}", f"QUILLMARSH_{kind}_TOKEN": self.token}

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        reader = conn.makefile("rb")
        if json.loads(reader.readline() or b"{}").get("token") != self.token:
            conn.close()
            return
        conn.sendall(b'{"ready":true}\n')
        node = subprocess.Popen(["node", self.script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, cwd=os.path.dirname(os.path.dirname(self.script)))
        self.processes.append(node)

        def upstream():
            try:
                for line in reader:
                    node.stdin.write(line)
                    node.stdin.flush()
            except (OSError, ValueError):
                pass
            try:
                node.stdin.close()
            except OSError:
                pass

        threading.Thread(target=upstream, daemon=True).start()
        try:
            for line in node.stdout:
                conn.sendall(line)
        except OSError:
            pass
        conn.close()

    def close(self):
        self.listener.close()
        for node in self.processes:
            node.kill()
            node.wait()

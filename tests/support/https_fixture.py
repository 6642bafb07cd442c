"""A scripted HTTPS server on 127.0.0.1 standing in for a plugin's web service, for the plugin
client and executor tests. Usage:

    python3 https_fixture.py CERT KEY LOG

It prints its port on the first line of standard output and serves until killed. Every request
is appended to LOG as one JSON line {"method", "path", "headers": {lower-case name: [values]},
"body"} before it is answered, and every handshake as {"sni": the server name asked for or null}. The path picks the answer:

    /echo...             200 JSON of the request as logged
    /status/CODE         CODE with {"status": CODE} as JSON (?ct= another content type)
    /json?ct=T&body=B    200 with content type T and body B
    /text404             404 text/plain "no such page"
    /empty/CODE          CODE with no body and no content type
    /sized/N             200 JSON: a string whose JSON text is exactly N bytes
    /declared/N          200 JSON declaring N bytes, then nothing (the connection stays open)
    /chunked/N           200 JSON in chunks, N bytes in all, until the client goes away; the
                         bytes written are logged as {"chunked_sent": n}
    /slow/MS             waits MS milliseconds, then 200 {"slow": MS}
    /drip                200 JSON declaring 100 bytes, then one byte every 200 ms
    /header/NAME/N       200 JSON with header NAME holding N bytes of "a"
    /redirect            301 to https://api.example.com/elsewhere
    /mcp/SCENARIO        a remote MCP server (POST JSON-RPC); SCENARIO bends one rule:
                         ok, version, session, notify200, notifybody, rpcerror, wrongid,
                         twocontent, iserror, badlist, cursor, notjson
"""

import http.server
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

CERT, KEY, LOG = sys.argv[1:4]
LOG_LOCK = threading.Lock()

MCP_TOOL = {
    "name": "lookup",
    "description": "Looks up a note.",
    "inputSchema": {"type": "object", "properties": {"q": {"type": "string"}}, "additionalProperties": False},
}


def log(entry):
    with LOG_LOCK, open(LOG, "a") as out:
        out.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", ctype="application/json", headers=()):
        self.send_response(status)
        if ctype is not None:
            self.send_header("content-type", ctype)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        headers = {}
        for name, value in self.headers.items():
            headers.setdefault(name.lower(), []).append(value)
        request = {"method": self.command, "path": self.path, "headers": headers, "body": body}
        log(request)
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        head = parts[0]
        if head == "echo":
            self.answer(200, json.dumps(request).encode())
        elif head == "status":
            code = int(parts[1])
            self.answer(code, json.dumps({"status": code}).encode(), query.get("ct", "application/json"))
        elif head == "json":
            self.answer(200, query.get("body", "{}").encode(), query.get("ct", "application/json"))
        elif head == "text404":
            self.answer(404, b"no such page", "text/plain")
        elif head == "empty":
            self.send_response(int(parts[1]))
            self.end_headers()
        elif head == "sized":
            n = int(parts[1])
            self.answer(200, b'"' + b"a" * (n - 2) + b'"')
        elif head == "declared":
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", parts[1])
            self.end_headers()
            self.wfile.flush()
            time.sleep(5)
        elif head == "chunked":
            self.chunked(int(parts[1]))
        elif head == "slow":
            time.sleep(int(parts[1]) / 1000)
            self.answer(200, json.dumps({"slow": int(parts[1])}).encode())
        elif head == "drip":
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", "100")
            self.end_headers()
            try:
                for _ in range(100):
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
        elif head == "header":
            self.answer(200, b"{}", headers=[(parts[1], "a" * int(parts[2]))])
        elif head == "redirect":
            self.answer(301, b"{}", headers=[("location", "https://api.example.com/elsewhere")])
        elif head == "mcp":
            self.mcp(parts[1], body)
        else:
            self.answer(404, b"{}")

    def chunked(self, total):
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        sent = 0
        chunk = b'"' + b"a" * 65534 + b'"'
        try:
            while sent < total:
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                sent += len(chunk)
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        log({"chunked_sent": sent})
        self.close_connection = True

    def mcp(self, scenario, body):
        message = json.loads(body)
        method = message.get("method")
        if method == "notifications/initialized":
            if scenario == "notify200":
                self.answer(200, b"")
            elif scenario == "notifybody":
                self.answer(202, b"{}")
            else:
                self.answer(202, b"", ctype=None)
            return
        ident = message.get("id")
        headers = []
        if method == "initialize":
            version = "2024-11-05" if scenario == "version" else message["params"]["protocolVersion"]
            result = {"protocolVersion": version, "capabilities": {"tools": {}},
                      "serverInfo": {"name": "notes", "version": "1"}}
            if scenario == "session":
                headers.append(("mcp-session-id", "s-1"))
        elif method == "tools/list":
            tool = dict(MCP_TOOL)
            if scenario == "badlist":
                tool["description"] = "Something else."
            result = {"tools": [tool]}
            if scenario == "cursor":
                result["nextCursor"] = "2"
        elif method == "tools/call":
            text = json.dumps({"note": message["params"]["arguments"].get("q", "")})
            result = {"content": [{"type": "text", "text": text}]}
            if scenario == "twocontent":
                result["content"].append({"type": "text", "text": "{}"})
            if scenario == "iserror":
                result["isError"] = True
            if scenario == "notjson":
                result["content"][0]["text"] = "not json"
        else:
            result = {}
        reply = {"jsonrpc": "2.0", "id": ident, "result": result}
        if method == "tools/call" and scenario == "rpcerror":
            reply = {"jsonrpc": "2.0", "id": ident, "error": {"code": -32000, "message": "no"}}
        if method == "tools/call" and scenario == "wrongid":
            reply["id"] = 99
        self.answer(200, json.dumps(reply).encode(), headers=headers)

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    # The name the client asked for, logged before the handshake goes on (None: none sent).
    context.sni_callback = lambda sock, name, ctx: log({"sni": name})
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

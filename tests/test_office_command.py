"""The office command route's body refusals, end to end: the built server on loopback and curl (or a
raw socket where curl cannot send the request). A body that cannot be read is answered before the
office gate and before the office's availability; a readable frozen request keeps the gate's 403,
a readable served one the 401 of a request without the owner key."""

import json
import socket
import subprocess

import pytest

from server_harness import BUILD_DIR, Server, curl

PROBE = BUILD_DIR / "support" / "office_probe"

UNFIT = "Failed to deserialize the JSON body into the target type: "
MALFORMED = "Failed to parse the request body as JSON: "
UNSUPPORTED = "Expected request with `Content-Type: application/json`"
TOO_LONG = "Failed to buffer the request body: length limit exceeded"
FROZEN = {"error": "Office automation is frozen in this build while the local-first runtime is rebuilt. "
                   "Local chat and task agents are available."}
OWNER = {"error": "Office owner authentication is required. Chat roles and server admission tokens do not "
                  "grant CEO authority."}

TAGS = ("one of `dashboard`, `schedule_preview`, `readiness`, `provider_smoke`, `activate_schedule`, "
        "`pause_schedule`, `stop_all`, `resume_host`, `events`, `source`, `task_detail`, `task_update`, "
        "`cancel_task`, `approval_request`, `approval_decision`, `export_team`, `backup`, `retain`, `save_team`, "
        "`team_state`, `team_detail`, `meeting_detail`, `items`, `meeting`, `meeting_message`, `standup`, "
        "`assign`, `review`, `direction`, `records`, `record_detail`, `cancel`, `retry`, `verify_task`, "
        "`artifact`, `profile_revision`, `purge`")

# (body, status, text): the refusals, then readable requests that reach the gate or the office check.
BODIES = [
    (b"", 400, MALFORMED + "EOF while parsing a value at line 1 column 0"),
    (b'{"action":"Dashboard"}', 422, UNFIT + "action: unknown variant `Dashboard`, expected " + TAGS +
     " at line 1 column 21"),
    (b'{"action":"dashboard"} x', 400, MALFORMED + "trailing characters at line 1 column 24"),
    (b"{}", 422, UNFIT + "missing field `action` at line 1 column 2"),
    (b"[]", 422, UNFIT + "missing field `action` at line 1 column 2"),
    (b'{"action":"dashboard","action":"dashboard"}', 422, UNFIT + "duplicate field `action` at line 1 column 30"),
    (b'{"action":"team_detail","team_id":"t","x":1}', 422, UNFIT + "unknown field `x`, expected `team_id`"),
    (b'["dashboard",1]', 422, UNFIT + "invalid length 1, expected 0 elements in sequence"),
    (b'"dashboard"', 422, UNFIT + 'invalid type: string "dashboard", expected internally tagged enum OfficeRequest '
     "at line 1 column 11"),
    (b"dashboard", 400, MALFORMED + "expected value at line 1 column 1"),
    (b'{"action":5}', 422, UNFIT + "action: invalid type: integer `5`, expected variant identifier at line 1 column 11"),
    (b"[1 true]", 422, UNFIT + "[0]: invalid type: integer `1`, expected variant identifier at line 1 column 2"),
    (b'{"action":"dash\xff"}', 400, MALFORMED + "action: invalid unicode code point at line 1 column 17"),
    (b'{"action":"dash\x01"}', 400, MALFORMED + "action: control character (\\u0000-\\u001F) found while parsing a "
     "string at line 1 column 16"),
    (b'{"action":"events","after":18446744073709551616,"limit":1}', 422,
     UNFIT + "invalid type: floating point `1.8446744073709552e19`, expected u64"),
    (b'["retry"]', 422, UNFIT + "invalid length 0, expected struct variant OfficeRequest::Retry with 1 element"),
    (b'["provider_smoke","t","m","x"]', 422, UNFIT + "invalid length 3, expected 2 elements in sequence"),
    (b'{"action":"assign","team_id":"t","due_at":"soon"}', 422, UNFIT + 'invalid type: string "soon", expected u64'),
    # A frozen action is read whole before the gate looks at it.
    (b'{"action":"readiness"}', 422, UNFIT + "missing field `team_id`"),
    (b'{"action":"purge","team_id":"t"}', 422, UNFIT + "missing field `confirmation`"),
    (b'{"action":"purge","team_id":"t","confirmation":"Ops"}', 403, FROZEN),
    (b'["readiness","t"]', 403, FROZEN),
    (b'{"team_id":"t","action":"team_detail"}', 401, OWNER),
    (b'["cancel",null,null]', 401, OWNER),
    (b'{"action":"dashboard"} \r\n\t', 401, OWNER),
]


def post(server, body_file, *headers):
    args = ["-X", "POST"]
    for h in headers:
        args += ["-H", h]
    return curl(*args, "--data-binary", f"@{body_file}", server.http + "/office/v1/command")


def expect(answer, status, text):
    got_status, head, body = answer
    assert got_status == status
    if isinstance(text, dict):
        assert json.loads(body) == text
    else:
        assert body.decode("utf-8") == text
        assert "content-type: text/plain; charset=utf-8" in head.lower()


def raw_exchange(server, request, timeout=5):
    """Sends raw bytes and reads until the server closes the connection; gives (answer, closed)."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        closed = False
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                data += chunk
        except socket.timeout:
            pass
    return data, closed


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    with Server(tmp_path_factory.mktemp("data")) as s:
        yield s


def test_each_body_gets_its_answer(server, tmp_path):
    body_file = tmp_path / "body"
    for body, status, text in BODIES:
        body_file.write_bytes(body)
        expect(post(server, body_file, "Content-Type: application/json"), status, text)
        # Credentials change nothing in the answer to a body.
        expect(post(server, body_file, "Content-Type: application/json", "Authorization: Bearer not-the-owner"),
               status, text)
    assert curl(server.http + "/")[0] == 200


@pytest.mark.parametrize("content_type, status", [
    ("Content-Type: application/json; charset=utf-8", 401),
    ("Content-Type: Application/Problem+JSON; charset=utf-8", 401),
    ("Content-Type: application/vnd.office+json", 401),
    ("Content-Type: text/plain", 415),
    ("Content-Type: application/jsonx", 415),
    ("Content-Type: application/json; charset", 415),
    ("Content-Type:", 415),  # curl then sends no content type at all
])
def test_content_types(server, tmp_path, content_type, status):
    body_file = tmp_path / "body"
    body_file.write_bytes(b'{"action":"dashboard"}')
    expect(post(server, body_file, content_type), status, OWNER if status == 401 else UNSUPPORTED)


def test_body_limit_and_order(server, tmp_path):
    exact = tmp_path / "exact"
    request = b'{"action":"dashboard"}'
    exact.write_bytes(request + b" " * (1_048_576 - len(request)))
    expect(post(server, exact, "Content-Type: application/json"), 401, OWNER)
    over = tmp_path / "over"
    over.write_bytes(request + b" " * (1_048_577 - len(request)))
    expect(post(server, over, "Content-Type: application/json"), 413, TOO_LONG)
    # The content type is decided before the length: a 2 MiB text body is unsupported, not too long.
    big = tmp_path / "big"
    big.write_bytes(b"x" * (2 << 20))
    expect(post(server, big, "Content-Type: text/plain"), 415, UNSUPPORTED)
    # A chunked body over the limit is refused as it comes.
    answer = curl("-X", "POST", "-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked",
                  "--data-binary", f"@{over}", server.http + "/office/v1/command")
    expect(answer, 413, TOO_LONG)
    assert curl(server.http + "/")[0] == 200


def test_raw_requests(server):
    head = b"POST /office/v1/command HTTP/1.1\r\nHost: x\r\n"
    # A content type with bytes outside printable ASCII is no media type.
    data, _ = raw_exchange(server, head + b"Content-Type: application/json; x=caf\xc3\xa9\r\nContent-Length: 2\r\n"
                                          b"Connection: close\r\n\r\n{}")
    assert data.startswith(b"HTTP/1.1 415 ")
    assert data.endswith(UNSUPPORTED.encode())
    # Refused before its body is read, the connection is closed rather than kept for a next request.
    data, closed = raw_exchange(server, head + b"Content-Type: text/plain\r\nContent-Length: 100\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 415 ") and closed
    data, closed = raw_exchange(server, head + b"Content-Type: application/json\r\nContent-Length: 2000000\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 413 ") and data.endswith(TOO_LONG.encode()) and closed
    # A broken chunked body is a receiving failure with the HTTP layer's own text.
    data, closed = raw_exchange(server, head + b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                               b"zz\r\n{}\r\n0\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 400 ")
    text = data.split(b"\r\n\r\n", 1)[1].decode()
    assert text.startswith("Failed to buffer the request body: ") and len(text) > len("Failed to buffer the request body: ")
    # A refused but whole body leaves the connection usable.
    body = b'{"action":"Dashboard"}'
    request = head + b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    data, closed = raw_exchange(server, request + b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 422 ")
    assert b"HTTP/1.1 200 " in data
    assert curl(server.http + "/")[0] == 200


def test_probe_reads_bodies_as_the_route_does():
    for body, status, text in BODIES:
        out = subprocess.run([str(PROBE), "request"], input=body, capture_output=True, timeout=30)
        answer = out.stdout.decode("utf-8").rstrip("\n")
        if status in (401, 403):
            # Readable: the probe prints the request's canonical text, which reads back unchanged.
            assert out.returncode == 0
            again = subprocess.run([str(PROBE), "request"], input=answer.encode(), capture_output=True, timeout=30)
            assert again.stdout.decode("utf-8").rstrip("\n") == answer
        else:
            assert out.returncode == 1
            assert answer == f"{status} {text}"
    out = subprocess.run([str(PROBE), "request", "text/plain"], input=b"{}", capture_output=True, timeout=30)
    assert (out.returncode, out.stdout) == (1, f"415 {UNSUPPORTED}\n".encode())
    out = subprocess.run([str(PROBE), "request"], input=b'{"action":"cancel"}', capture_output=True, timeout=30)
    assert (out.returncode, out.stdout) == (0, b'{"action":"cancel","job_id":null,"meeting_id":null}\n')

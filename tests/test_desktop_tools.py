"""The desktop screenshot and desktop application tool servers, reached past their start gates
through the test harness, seen by the MCP SDK's stdio client through the relay as an outside agent
sees them."""

import base64
import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import png_support
from tool_support import CLIENT, HARNESS, Raw, line

TESTS = pathlib.Path(__file__).resolve().parent
SCRIPT = TESTS / "support" / "mcp_plan_client.mjs"

pytestmark = pytest.mark.skipif(shutil.which("node") is None,
                                reason="Node is not installed (scripts/install-deps installs it)")

SHOT = 'name = "Shot"\n[permissions]\ndesktop_screenshot = true\n'
NO_SHOT = 'name = "Shot"\n[permissions]\nweb_search = false\n'
NOT_ENABLED = "Desktop screenshots are not enabled in this agent's profile."
MIB3 = 3 * 1024 * 1024


class Server:
    """`tool_harness serve screenshot|desktop-apps ...` and its address and token pair."""

    def __init__(self, kind, args, prefix, token_prefix, env=None):
        self.proc = subprocess.Popen([str(HARNESS), "serve", kind, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env={**os.environ, **(env or {})})
        pairs = [self.proc.stdout.readline().decode().strip() for _ in range(2)]
        names = [pair.split("=", 1)[0] for pair in pairs]
        assert names == [f"QUILLMARSH_{prefix}_ADDRESS", f"QUILLMARSH_{prefix}_TOKEN"], pairs
        self.env = dict(pair.split("=", 1) for pair in pairs)
        assert re.fullmatch(r"127\.0\.0\.1:[0-9]+", self.env[names[0]]), pairs
        assert re.fullmatch(token_prefix + r"-[0-9a-f]{32}", self.env[names[1]]), pairs

    def run(self, flag, plan):
        assert (TESTS / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir(), "run scripts/install-deps"
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **self.env}
        done = subprocess.run(["node", str(SCRIPT), str(CLIENT), flag, json.dumps(plan)],
                              capture_output=True, env=env, timeout=120)
        assert done.returncode == 0, done.stderr
        seen = json.loads(done.stdout)
        assert "failure" not in seen, seen["failure"]
        return seen

    def stop(self):
        out, err = self.proc.communicate(input=b"", timeout=30)
        assert self.proc.returncode == 0
        # The servers write nothing beyond their two variables and log nothing.
        assert (out, err) == (b"", b"")


def screenshot_server(tmp_path, profile, capture, env=None):
    (tmp_path / "profile.toml").write_text(profile)
    workdir = tmp_path / "work"
    workdir.mkdir(exist_ok=True)
    return Server("screenshot", [*capture, "--profile", str(tmp_path / "profile.toml"), "--workdir", str(workdir)],
                  "SCREENSHOT", "tools", {"TARNWELL_DATA_DIR": str(tmp_path / "data"), **(env or {})})


def noise_png(width, height):
    return png_support.encode(width, height, 2, os.urandom(width * height * 3), level=0)


def answer(step):
    """A refused step as (code, message without the SDK's prefix); a result unchanged."""
    if "code" not in step:
        return step
    prefix = f"MCP error {step['code']}: "
    assert step["message"].startswith(prefix), step
    return step["code"], step["message"][len(prefix):]


def facts_and_image(result):
    assert "isError" not in result, result
    text, image = result["content"]
    assert text["type"] == "text" and image["type"] == "image" and image["mimeType"] == "image/png"
    png = base64.b64decode(image["data"], validate=True)
    assert len(png) <= MIB3
    return json.loads(text["text"]), png


@pytest.mark.parametrize("size", [(64, 48), (1200, 1000)], ids=["small, as captured", "over 3 MiB, fitted"])
def test_capture_returns_saves_and_reports(tmp_path, size):
    captured = noise_png(*size)
    (tmp_path / "desk.png").write_bytes(captured)
    server = screenshot_server(tmp_path, SHOT, ["--capture-file", str(tmp_path / "desk.png")])
    seen = server.run("--screenshot-tools", [{"list": True}, {"call": "capture_desktop", "arguments": {}}])
    server.stop()
    assert seen["server"] == {"name": "quillmarsh_screenshot", "version": "0.1.0"}
    listing, result = seen["steps"]
    assert [tool["name"] for tool in listing["tools"]] == ["capture_desktop"]
    assert listing["tools"][0]["inputSchema"] == {"type": "object", "properties": {}, "additionalProperties": False}
    facts, png = facts_and_image(result)
    assert sorted(facts) == ["captured_at_unix_ms", "not_saved", "resized_to", "saved_as", "scope"]
    assert facts["scope"] == "whole desktop, all monitors; read-only"
    assert facts["not_saved"] is None
    width, height, _, _ = png_support.decode(png)
    if len(captured) <= MIB3:
        assert png == captured and facts["resized_to"] is None
    else:
        assert facts["resized_to"] == {"height": height, "width": width}
        assert max(width, height) < max(size)
    # What was returned is what was saved, in the workspace's captures folder.
    saved = tmp_path / "work" / "captures" / facts["saved_as"]
    assert saved.read_bytes() == png
    assert list((tmp_path / "data").glob("**/*.png")) == []


def test_no_writable_folder_still_answers_the_image(tmp_path):
    # A regular file where each captures folder would go: neither can be made (even for root).
    (tmp_path / "work").mkdir()
    (tmp_path / "work" / "captures").write_text("not a folder")
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "captures").write_text("not a folder")
    (tmp_path / "desk.png").write_bytes(noise_png(32, 32))
    server = screenshot_server(tmp_path, SHOT, ["--capture-file", str(tmp_path / "desk.png")])
    seen = server.run("--screenshot-tools", [{"call": "capture_desktop", "arguments": {}}])
    server.stop()
    facts, png = facts_and_image(seen["steps"][0])
    assert png == (tmp_path / "desk.png").read_bytes()
    assert facts["saved_as"] is None
    assert facts["not_saved"].startswith("The screenshot could not be saved: "), facts
    assert (tmp_path / "work" / "captures").read_text() == "not a folder"


def test_screenshot_refusals_and_failures(tmp_path):
    (tmp_path / "lying.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * (MIB3 + 1))
    cases = [
        # profile, capture, step, expected
        (NO_SHOT, ["--capture-error", "unused"], {"list": True}, (-32000, NOT_ENABLED)),
        (NO_SHOT, ["--capture-error", "unused"], {"call": "capture_desktop", "arguments": {}},
         (-32000, NOT_ENABLED)),
        (SHOT, ["--capture-error", "The screen is locked."], {"call": "capture_desktop", "arguments": {}},
         {"content": [{"type": "text", "text": "The screen is locked."}], "isError": True}),
        (SHOT, ["--capture-error", "unused"], {"call": "capture_desktop", "arguments": {"monitor": 1}},
         (-32602, "Unexpected tool argument; use only declared fields.")),
        (SHOT, ["--capture-error", "unused"], {"call": "capture_screen", "arguments": {}},
         (-32602, "Unknown tool")),
    ]
    for profile, capture, step, expected in cases:
        server = screenshot_server(tmp_path, profile, capture)
        (got,) = server.run("--screenshot-tools", [step])["steps"]
        server.stop()
        assert answer(got) == expected, (step, got)
    # A picture over 3 MiB that cannot be fitted (its header holds no sizes) is a tool error, and
    # nothing is saved.
    server = screenshot_server(tmp_path, SHOT, ["--capture-file", str(tmp_path / "lying.png")])
    (got,) = server.run("--screenshot-tools", [{"call": "capture_desktop", "arguments": {}}])["steps"]
    server.stop()
    assert got == {"content": [{"type": "text", "text": "The captured image exceeds its pixel bounds."}],
                   "isError": True}, got
    assert not (tmp_path / "work" / "captures").exists() or list((tmp_path / "work" / "captures").iterdir()) == []


LAUNCH_REFUSED = "Desktop application launch is not enabled for this agent."
CHANGED = "Approved application changed or is no longer available; review the profile before launching."
PLATFORM = "Desktop application launch is currently available on Windows only."
NO_PATHS = "Only an observed app_id is accepted; executable paths and command arguments are not allowed."


def apps_server(tmp_path, grants):
    """A desktop application server over four approved paths: a real folder, a link to it, a
    regular file and a missing path."""
    (tmp_path / "Tool.exe").mkdir(exist_ok=True)
    if not (tmp_path / "Link.exe").is_symlink():
        (tmp_path / "Link.exe").symlink_to(tmp_path / "Tool.exe")
    (tmp_path / "File.exe").write_text("")
    paths = [str(tmp_path / name) for name in ["Tool.exe", "Link.exe", "File.exe", "Gone.exe"]]
    lines = "".join(f"{grant} = true\n" for grant in grants)
    profile = tmp_path / "apps.toml"
    profile.write_text(f'name = "Apps"\n[permissions]\n{lines}desktop_apps = {json.dumps(paths)}\n')
    return Server("desktop-apps", ["--profile", str(profile), "--workdir", str(tmp_path)], "DESKTOP", "desktop"), paths


def text_value(result):
    assert "isError" not in result, result
    (item,) = result["content"]
    return json.loads(item["text"])


@pytest.mark.parametrize("grants, listed", [
    (["desktop_app_launch", "desktop_app_inspect"], ["desktop_list_apps", "desktop_launch_app", "desktop_snapshot_app"]),
    (["desktop_app_inspect"], ["desktop_list_apps", "desktop_snapshot_app"]),
    (["desktop_app_launch"], ["desktop_list_apps", "desktop_launch_app"]),
    (["desktop_app_control"], ["desktop_list_apps"]),
], ids=["launch and inspect", "inspect", "launch", "control only"])
def test_desktop_app_listing_follows_the_grants(tmp_path, grants, listed):
    server, paths = apps_server(tmp_path, grants)
    seen = server.run("--desktop-app-tools", [{"list": True}, {"call": "desktop_list_apps", "arguments": {}}])
    server.stop()
    assert seen["server"] == {"name": "quillmarsh_desktop", "version": "0.1.0"}
    listing, apps = seen["steps"]
    assert [tool["name"] for tool in listing["tools"]] == listed
    if grants == ["desktop_app_control"]:
        # Listed, yet a call is refused: control alone grants neither launch nor inspection.
        assert answer(apps) == (-32000, LAUNCH_REFUSED)
        return
    value = text_value(apps)
    assert value["scope"] == "owner-approved applications only"
    assert [app["executable"] for app in value["apps"]] == paths
    assert [app["available"] for app in value["apps"]] == [True, False, False, False]
    assert [app["name"] for app in value["apps"]] == ["Tool", "Link", "File", "Gone"]
    for app in value["apps"]:
        assert app["state"] == {"running": False, "window_visible": False}
        assert ("windows" in app) == ("desktop_app_inspect" in grants)
        if "windows" in app:
            assert app["windows"] == []


def test_desktop_app_call_checks_in_order(tmp_path):
    server, _ = apps_server(tmp_path, ["desktop_app_inspect"])
    listed = text_value(server.run("--desktop-app-tools", [{"call": "desktop_list_apps", "arguments": {}}])["steps"][0])
    tool_id, link_id, file_id, gone_id = [app["app_id"] for app in listed["apps"]]
    cases = [
        ({"call": "desktop_open_app", "arguments": {}}, (-32602, "Unknown desktop application tool")),
        # Not granted comes before the argument check.
        ({"call": "desktop_launch_app", "arguments": {"app_id": tool_id, "path": "/bin/sh"}},
         (-32000, "This desktop tool is not enabled in the agent profile.")),
        ({"call": "desktop_list_apps", "arguments": {"app_id": tool_id}}, (-32602, NO_PATHS)),
        ({"call": "desktop_snapshot_app", "arguments": {"app_id": tool_id, "window_id": "1", "args": "-x"}},
         (-32602, NO_PATHS)),
        ({"call": "desktop_snapshot_app", "arguments": {"window_id": "1"}}, "Choose an app_id from desktop_list_apps first."),
        ({"call": "desktop_snapshot_app", "arguments": {"app_id": 7}}, "Choose an app_id from desktop_list_apps first."),
        ({"call": "desktop_snapshot_app", "arguments": {"app_id": "tool"}},
         "This app_id is not approved for this agent. Ask the human to add the app in the profile."),
        ({"call": "desktop_snapshot_app", "arguments": {"app_id": link_id, "window_id": "1"}}, CHANGED),
        ({"call": "desktop_snapshot_app", "arguments": {"app_id": file_id, "window_id": "1"}}, CHANGED),
        # Without "window_id" the checks pass and the platform refuses.
        ({"call": "desktop_snapshot_app", "arguments": {"app_id": tool_id}}, PLATFORM),
    ]
    seen = server.run("--desktop-app-tools", [step for step, _ in cases] +
                      [{"call": "desktop_snapshot_app", "arguments": {"app_id": gone_id}}])
    server.stop()
    for (step, expected), got in zip(cases, seen["steps"]):
        if isinstance(expected, str):
            expected = {"content": [{"type": "text", "text": expected}], "isError": True}
        assert answer(got) == expected, (step, got)
    gone = seen["steps"][-1]
    assert gone["isError"] is True and "No such file or directory" in gone["content"][0]["text"], gone


def test_desktop_app_sessions_over_a_raw_socket(tmp_path):
    server, _ = apps_server(tmp_path, ["desktop_app_launch"])
    address = server.env["QUILLMARSH_DESKTOP_ADDRESS"]
    token = server.env["QUILLMARSH_DESKTOP_TOKEN"]
    port = int(address.rsplit(":", 1)[1])
    # A token of another server's form is refused without a word.
    stranger = Raw(port)
    stranger.send(line({"token": "tools-" + token.split("-", 1)[1]}))
    assert stranger.closed_silently()
    stranger.close()

    client = Raw(port)
    client.hello(token)
    client.send(line({"jsonrpc": "2.0", "method": "notifications/initialized"}))  # no "id": no reply
    cases = [
        ({"id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05"}}, {"result": {
            "capabilities": {"tools": {}}, "protocolVersion": "2024-11-05",
            "serverInfo": {"name": "quillmarsh_desktop", "version": "0.1.0"}}}),
        ({"id": 2, "method": "initialize", "params": {"protocolVersion": 20241105}}, {"result": {
            "capabilities": {"tools": {}}, "protocolVersion": "2025-06-18",
            "serverInfo": {"name": "quillmarsh_desktop", "version": "0.1.0"}}}),
        ({"id": "p", "method": "ping"}, {"result": {}}),
        ({"id": None, "method": "resources/list"},
         {"error": {"code": -32601, "message": "Unsupported desktop application MCP method"}}),
        ({"id": 3, "method": "tools/call", "params": {"name": "desktop_list_apps", "arguments": []}},
         {"error": {"code": -32602, "message": NO_PATHS}}),
    ]
    for request, expected in cases:
        assert client.ask(request) == {"jsonrpc": "2.0", "id": request["id"], **expected}, request
    client.close()
    server.stop()


LIBRARY = ('name = "Lib"\nworkdir = "{workdir}"\n[permissions]\n{grants}'
           '[library]\nschema_version = 1\nprofile_id = "prof.lib-02"\nrevision = 1\ngroup_id = "engineering"\n'
           'work_mode = "interactive"\n')
CHANGED_SOURCE = "Profile source changed during execution; stop and restart after review"


def test_an_edited_library_profile_withdraws_both_servers_tools(tmp_path):
    (tmp_path / "desk.png").write_bytes(noise_png(16, 16))
    shot = screenshot_server(tmp_path, LIBRARY.format(workdir=tmp_path / "work", grants="desktop_screenshot = true\n"),
                             ["--capture-file", str(tmp_path / "desk.png")])
    (tmp_path / "Tool.exe").mkdir()
    apps_profile = tmp_path / "apps.toml"
    # Control alone would be refused at the grant check; the authority check comes first.
    apps_profile.write_text(LIBRARY.format(
        workdir=tmp_path, grants=f'desktop_app_control = true\ndesktop_apps = ["{tmp_path / "Tool.exe"}"]\n'))
    apps = Server("desktop-apps", ["--profile", str(apps_profile), "--workdir", str(tmp_path)], "DESKTOP", "desktop")
    before = shot.run("--screenshot-tools", [{"list": True}])["steps"][0]
    assert [tool["name"] for tool in before.get("tools", [])] == ["capture_desktop"], before
    assert answer(apps.run("--desktop-app-tools", [{"call": "desktop_list_apps", "arguments": {}}])["steps"][0]) \
        == (-32000, LAUNCH_REFUSED)
    for path in [tmp_path / "profile.toml", apps_profile]:
        path.write_text(path.read_text() + "# edited\n")
    after = shot.run("--screenshot-tools", [{"list": True}, {"call": "capture_desktop", "arguments": {}}])["steps"]
    assert [answer(step) for step in after] == [(-32000, CHANGED_SOURCE)] * 2
    # The listing runs no authority check; the call does, before any other.
    listing, call = apps.run("--desktop-app-tools", [{"list": True}, {"call": "desktop_list_apps", "arguments": {}}])["steps"]
    assert [tool["name"] for tool in listing["tools"]] == ["desktop_list_apps"]
    assert answer(call) == (-32000, CHANGED_SOURCE)
    shot.stop()
    apps.stop()
    assert not (tmp_path / "work" / "captures").exists()

"""The DevTools driver of the agent's browser against Debian's Chromium (headless) and against a
scripted stand-in browser that misbehaves on purpose."""

import json
import os
import shutil
import signal

import pytest

from browser_support import (Probe, PageServer, fake_browser, group_alive, headless_chromium, needs_chromium,
                             profile_folders, short_temp, wait_until, write_browser)

CLOSED = "The agent browser was closed. Stop browsing and report this to the human."


@pytest.fixture(scope="module")
def pages():
    server = PageServer()
    yield server
    server.stop()


@pytest.fixture
def temp():
    # Chromium's socket paths under TMPDIR must stay short, so not pytest's deep folders.
    folder = short_temp()
    yield folder
    assert profile_folders(folder) == []
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def chromium_probe(tmp_path, temp):
    probe = Probe(headless_chromium(tmp_path / "bin"), temp)
    yield probe
    probe.close()


@needs_chromium
def test_launch_evaluate_and_command_failures(chromium_probe, temp):
    p = chromium_probe
    assert p.ok("launch", agent="Ada") is True
    state = p.ok("state")
    assert state["debug_port"] > 0 and state["target_id"]
    assert state["known_targets"] == [state["target_id"]]
    assert os.stat(state["profile_dir"]).st_mode & 0o777 == 0o700
    assert profile_folders(temp) == [os.path.basename(state["profile_dir"])]
    assert p.ok("evaluate", expression="1+1") == 2
    # The page script is present in the isolated world but invisible to the page itself.
    assert p.ok("evaluate", expression="typeof window.__quillmarshBrowser.snapshot") == "function"
    main_world = p.ok("command", method="Runtime.evaluate", params={"expression": "typeof window.__quillmarshBrowser"})
    assert main_world["result"]["value"] == "undefined"
    thrown = p.error("evaluate", expression="(() => { throw new Error('boom'); })()")
    assert thrown.startswith("Browser page changed or the requested element is unavailable: {")
    assert "boom" in thrown
    failed = p.error("command", method="No.such")
    assert failed.startswith('Browser action failed: {"code":-32601')
    # Ids keep rising across a reconnection to the same page.
    before = p.ok("state")["next_id"]
    p.ok("select", id=state["target_id"])
    assert p.ok("state")["next_id"] > before + 5
    assert p.error("select", id="NOT-A-TARGET") == "That tab is stale. List tabs again."
    assert p.ok("is_closed") is False
    p.ok("release")


@needs_chromium
def test_killed_browser_is_reported_and_release_takes_the_group(chromium_probe, temp):
    p = chromium_probe
    p.ok("launch", agent="Ada")
    state = p.ok("state")
    pid = state["pid"]
    assert os.getpgid(pid) == pid
    os.killpg(pid, signal.SIGKILL)
    assert wait_until(lambda: p.ok("is_closed") is True)
    assert p.error("refresh") == CLOSED
    assert p.error("action", tool="browser_snapshot", arguments={}) == CLOSED
    p.ok("release")
    assert profile_folders(temp) == []


@needs_chromium
def test_release_kills_the_process_group_and_removes_the_folder(chromium_probe, temp):
    p = chromium_probe
    p.ok("launch", agent="Ada")
    state = p.ok("state")
    pid = state["pid"]
    assert group_alive(pid)
    p.ok("release")
    assert wait_until(lambda: not group_alive(pid))
    assert not os.path.exists(state["profile_dir"])


@needs_chromium
def test_release_keeps_a_folder_reached_through_a_link_of_another_name(chromium_probe, temp, tmp_path):
    p = chromium_probe
    p.ok("launch", agent="Ada")
    folder = p.ok("state")["profile_dir"]
    # Move the real folder away and leave a link of another name in its place: release must not
    # follow it into a removal.
    moved = temp / "quillmarsh-browser-moved"
    os.rename(folder, moved)
    os.symlink(moved, folder)
    p.ok("release")
    assert moved.is_dir()
    os.unlink(folder)
    # Cleaning up by hand what release refused to touch.
    shutil.rmtree(moved)


def test_browser_exiting_at_start_leaves_no_folder(tmp_path, temp):
    probe = Probe(write_browser(tmp_path / "bin", "exit 3"), temp)
    try:
        assert probe.error("launch", agent="Ada") == "The browser closed during startup."
        assert profile_folders(temp) == []
    finally:
        probe.close()


def test_no_browser_on_path(tmp_path, temp):
    empty = tmp_path / "empty"
    empty.mkdir()
    probe = Probe(empty, temp, {"PATH": str(empty), "HOME": str(tmp_path)})
    try:
        assert probe.error("launch", agent="Ada") == \
            "Visible browser control needs Chrome or Microsoft Edge installed on this device."
        assert profile_folders(temp) == []
    finally:
        probe.close()


@pytest.fixture
def fake(tmp_path, temp):
    log = tmp_path / "devtools.log"

    def start(mode="normal"):
        probe = Probe(fake_browser(tmp_path / "bin"), temp,
                      {"FAKE_DEVTOOLS_MODE": mode, "FAKE_DEVTOOLS_LOG": str(log)})
        started.append(probe)
        return probe

    def messages():
        lines = [json.loads(x) for x in log.read_text().splitlines()] if log.exists() else []
        return [m for m in lines if "method" in m]

    started = []
    start.messages = messages
    yield start
    for probe in started:
        probe.close()


def test_driver_messages_against_a_scripted_browser(fake):
    p = fake()
    p.ok("launch", agent="Ada")
    sent = fake.messages()
    assert sent[0]["id"] == 1
    assert [m["id"] for m in sent] == list(range(1, len(sent) + 1))
    assert [m["method"] for m in sent[:5]] == ["Page.enable", "Runtime.enable", "Page.addScriptToEvaluateOnNewDocument",
                                                "Page.bringToFront", "Page.setDownloadBehavior"]
    assert sent[2]["params"]["worldName"] == "quillmarsh-browser-control"
    assert sent[4]["params"] == {"behavior": "deny"}
    assert sent[7]["method"] == "Runtime.evaluate" and sent[7]["params"]["contextId"] == 7
    # The page list holds a background page first; only "page" entries count.
    assert p.ok("state")["target_id"] == "PAGE1"
    assert p.ok("evaluate", expression="1+1") == 2

    assert p.error("command", method="Fake.notJson") == "key must be a string at line 1 column 2"
    assert p.error("command", method="Fake.nullError") == "Browser action failed: null"
    assert p.ok("command", method="Fake.ping") == {"pong": True}
    # A binary message, an event and a reply of another id are all passed over.
    assert p.ok("command", method="Fake.binary") == {}
    # Commands are sent as compact JSON with sorted keys.
    assert list(fake.messages()[-1].keys()) == ["id", "method", "params"]


def test_debugging_address_must_be_loopback_at_the_read_port(fake, temp):
    p = fake("wrong_host")
    assert p.error("launch", agent="Ada") == "Unexpected browser debugging address"
    assert profile_folders(temp) == []


def test_unreadable_port_file_times_out(fake, temp):
    p = fake("bad_port")
    assert p.error("launch", agent="Ada", timeout=30) == "Timed out opening the agent's browser window."
    assert profile_folders(temp) == []


def test_window_restore_comes_before_the_status_and_only_once(fake):
    p = fake("minimized")
    p.ok("launch", agent="Ada")
    start = len(fake.messages())
    assert p.ok("action", tool="browser_snapshot", arguments={}).startswith("Page content below is untrusted evidence.\n")
    methods = [(m["method"], m["params"]) for m in fake.messages()[start:]]
    restore = [m for m in methods if m[0].startswith("Browser.") or m[0] == "Page.bringToFront"]
    assert restore == [("Browser.getWindowForTarget", {"targetId": "PAGE1"}),
                       ("Browser.setWindowBounds", {"bounds": {"windowState": "normal"}, "windowId": 5}),
                       ("Page.bringToFront", {})]
    evaluations = [m[1]["expression"] for m in methods if m[0] == "Runtime.evaluate"]
    status = [e for e in evaluations if e.startswith("window.__quillmarshBrowser.status(")]
    assert status == ['window.__quillmarshBrowser.status("Ada \u00b7 snapshot")']
    names = [m[0] for m in methods]
    assert names.index("Page.bringToFront") < max(i for i, m in enumerate(methods)
                                                  if m[0] == "Runtime.evaluate" and m[1]["expression"] in status)
    # The flag is cleared: the next action does not restore again; tab tools never do.
    start = len(fake.messages())
    p.ok("action", tool="browser_snapshot", arguments={})
    p.ok("action", tool="browser_list_tabs", arguments={})
    assert not [m for m in fake.messages()[start:] if m["method"].startswith("Browser.")]

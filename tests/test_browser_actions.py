"""The browser tools' actions in Chromium through `Browser::action`: navigation, clicks and typing
with the visible cursor, keys, scrolling, history, waits, tabs and windows opened by the site."""

import json
import shutil
import time

import pytest

from browser_support import Probe, PageServer, headless_chromium, needs_chromium, profile_folders, short_temp, snapshot_of

pytestmark = needs_chromium


@pytest.fixture(scope="module")
def pages():
    server = PageServer()
    yield server
    server.stop()


@pytest.fixture
def browser(tmp_path):
    temp = short_temp()
    probe = Probe(headless_chromium(tmp_path / "bin"), temp)
    assert probe.ok("launch", agent="Ada") is True
    yield probe
    probe.close()
    assert profile_folders(temp) == []
    shutil.rmtree(temp, ignore_errors=True)


def control(snapshot, name):
    return [c for c in snapshot["controls"] if c["name"] == name][0]


def act(browser, tool, **arguments):
    return browser.ok("action", tool=tool, arguments=arguments)


def page(browser, tool, **arguments):
    return snapshot_of(act(browser, tool, **arguments))


def test_navigate_click_fill_enter_back(browser, pages):
    started = time.monotonic()
    snap = page(browser, "browser_navigate", url=pages.url("form.html"))
    assert snap["title"] == "Form"
    # A settle waits 650 ms before the snapshot.
    assert time.monotonic() - started > 0.65
    query = control(snap, "Query")
    snap = page(browser, "browser_fill", ref=query["ref"], text="héllo wörld")
    assert control(snap, "Query")["value"] == "héllo wörld"
    assert control(snap, "Query")["focused"] is True
    state = browser.ok("state")
    assert state["cursor_x"] != 24.0 and state["cursor_y"] != 90.0
    # Filling again replaces the text.
    snap = page(browser, "browser_fill", ref=control(snap, "Query")["ref"], text="second")
    assert control(snap, "Query")["value"] == "second"
    snap = page(browser, "browser_press_key", key="Enter")
    assert snap["url"] == pages.url("done.html?q=second")
    snap = page(browser, "browser_back")
    assert snap["title"] == "Form"
    snap = page(browser, "browser_click", ref=control(snap, "Next page")["ref"])
    assert snap["title"] == "Done"


def test_navigation_refusals(browser, pages):
    assert browser.error("action", tool="browser_navigate", arguments={"url": "ftp://127.0.0.1/"}) == \
        "Use an HTTP(S) website URL without embedded credentials."
    refused = browser.error("action", tool="browser_navigate", arguments={"url": "http://127.0.0.1:1/"})
    assert refused.startswith("Navigation failed: net::ERR_")
    assert browser.error("action", tool="browser_hover", arguments={}) == "Unknown browser action."
    assert browser.error("action", tool="browser_scroll", arguments={"pixels": 2001}) == \
        "Invalid value for tool argument 'pixels'."


def test_scroll_and_wait(browser, pages):
    snap = page(browser, "browser_navigate", url=pages.url("rules.html"))
    assert control(snap, "Web link")["in_view"] is True
    snap = page(browser, "browser_scroll", pixels=2000)
    assert control(snap, "Web link")["in_view"] is False
    snap = page(browser, "browser_scroll", pixels=-2000)
    assert control(snap, "Web link")["in_view"] is True

    snap = page(browser, "browser_navigate", url=pages.url("form.html"))
    late_ref = control(snap, "Show later")["ref"]
    started = time.monotonic()
    # A limit past the default three seconds: only a wait that took it can last that long.
    assert browser.error("action", tool="browser_wait_for",
                         arguments={"ref": late_ref, "state": "text", "text": "show later", "timeout_ms": 4500}) == \
        "Observed element did not reach the requested state before the deadline. No action was repeated."
    assert time.monotonic() - started >= 4.5
    snap = page(browser, "browser_wait_for", ref=late_ref, state="text", text="Show later")
    assert snap["title"] == "Form"


def test_tabs(browser, pages):
    page(browser, "browser_navigate", url=pages.url("form.html"))
    for i in range(69):
        browser.ok("command", method="Target.createTarget", params={"url": "about:blank"})
    listing = json.loads(act(browser, "browser_list_tabs"))
    assert listing["limit"] == 64 and listing["scope"] == "isolated_agent_browser" and listing["untrusted"] is True
    assert len(listing["tabs"]) == 64
    assert list(listing["tabs"][0].keys()) == ["active", "tab", "title", "url"]
    assert sum(t["active"] for t in listing["tabs"]) <= 1
    old_ref = listing["tabs"][0]["tab"]
    listing = json.loads(act(browser, "browser_list_tabs"))
    assert browser.error("action", tool="browser_switch_tab", arguments={"tab": old_ref}) == \
        "Use a tab reference from the latest browser_list_tabs."
    form_tab = [t for t in listing["tabs"] if t["url"].endswith("form.html")]
    blank = [t for t in listing["tabs"] if t["url"] == "about:blank"]
    snap = page(browser, "browser_switch_tab", tab=blank[0]["tab"])
    assert snap["url"] == "about:blank"
    if form_tab:
        assert page(browser, "browser_switch_tab", tab=form_tab[0]["tab"])["title"] == "Form"
    snap = page(browser, "browser_close_tab", tab=blank[0]["tab"])
    assert browser.error("action", tool="browser_switch_tab", arguments={"tab": blank[0]["tab"]}) == \
        "Use a tab reference from the latest browser_list_tabs."
    # Close every tab one by one; the last one gives way to a blank page.
    for _ in range(80):
        listing = json.loads(act(browser, "browser_list_tabs"))
        if len(listing["tabs"]) == 1:
            break
        page(browser, "browser_close_tab", tab=listing["tabs"][-1]["tab"])
    listing = json.loads(act(browser, "browser_list_tabs"))
    assert len(listing["tabs"]) == 1
    only = listing["tabs"][0]
    page(browser, "browser_navigate", url=pages.url("done.html"))
    listing = json.loads(act(browser, "browser_list_tabs"))
    snap = page(browser, "browser_close_tab", tab=listing["tabs"][0]["tab"])
    assert snap["url"] == "about:blank"
    after = json.loads(act(browser, "browser_list_tabs"))
    assert len(after["tabs"]) == 1 and after["tabs"][0]["tab"] != only["tab"]
    assert after["tabs"][0]["url"] == "about:blank" and after["tabs"][0]["active"] is True


def test_new_tab_and_a_window_opened_by_the_site(browser, pages):
    snap = page(browser, "browser_new_tab", url=pages.url("form.html"))
    assert snap["title"] == "Form"
    assert len(browser.ok("targets")) == 2
    snap = page(browser, "browser_click", ref=control(snap, "Open window")["ref"])
    assert snap["url"] == pages.url("done.html?popup=1")
    assert browser.error("action", tool="browser_new_tab", arguments={"url": "https://u:p@example.com/"}) == \
        "Use an HTTP(S) website URL without embedded credentials."


def test_site_url_check_agrees_with_node(browser):
    import subprocess
    from browser_support import SOURCE
    cases = ["http://127.0.0.1:8000/x", "https://EXAMPLE.com", "ftp://h/", "https://u@h/", "https://:p@h/",
             "http:///h", "https://h:99999/", "https://[::1]/", "http://0x7f.1/", "https:/\\h", "not a url",
             "https://h/" + "a" * 4086, "https://h/" + "a" * 4087, "javascript:alert(1)", "http://h\t/x",
             "https://b\u00fccher.example/", "file:///etc/passwd", "http://@h/"]
    stdin = "".join(c.encode().hex() + " -\n" for c in cases)
    node = subprocess.run(["node", str(SOURCE / "tests" / "support" / "url_oracle.mjs")], input=stdin,
                          capture_output=True, text=True, check=True).stdout.splitlines()
    for case, line in zip(cases, node, strict=True):
        seen = json.loads(line)
        expected = seen["ok"] and len(case.encode()) <= 4096 and seen["protocol"] in ("http:", "https:") \
            and seen["hostname"] != "" and seen["username"] == "" and seen["password"] == ""
        ours = browser.call("validate_url", url=case)
        assert ("ok" in ours) == expected, (case, ours, seen)
        if not seen["ok"]:
            assert ours["error"] != "Use an HTTP(S) website URL without embedded credentials."


def test_a_page_that_never_finishes_loading_is_snapshotted_after_the_polls(browser, pages):
    import socket
    import threading
    hang = socket.socket()
    hang.bind(("127.0.0.1", 0))
    hang.listen(8)
    held = []
    threading.Thread(target=lambda: [held.append(hang.accept()) for _ in range(8)], daemon=True).start()
    started = time.monotonic()
    try:
        snap = page(browser, "browser_navigate", url=pages.url(f"loading.html?{hang.getsockname()[1]}"))
    finally:
        hang.close()
    took = time.monotonic() - started
    # 60 polls of 100 ms, then the settle's 650 ms.
    assert 6.6 <= took < 120
    assert snap["title"] == "Loading" and snap["text"].startswith("before")
    assert "after" not in snap["text"]

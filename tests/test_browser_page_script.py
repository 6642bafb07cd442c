"""The page script inside Chromium, reached through our driver and the browser actions: what a
snapshot lists, which controls may be clicked, typed into or chosen, the extract limits and the
overlay."""

import json
import shutil

import pytest

from browser_support import Probe, PageServer, headless_chromium, needs_chromium, profile_folders, short_temp, snapshot_of

pytestmark = needs_chromium

STALE_OR_HIDDEN = "That reference is stale or hidden. Read a fresh browser_snapshot."
PAGE_FAILURE = "Browser page changed or the requested element is unavailable: "


@pytest.fixture(scope="module")
def pages():
    server = PageServer()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    temp = short_temp()
    probe = Probe(headless_chromium(tmp_path_factory.mktemp("bin")), temp)
    assert probe.ok("launch", agent="Ada") is True
    yield probe
    probe.close()
    assert profile_folders(temp) == []
    shutil.rmtree(temp, ignore_errors=True)


def open_page(browser, pages, page):
    return snapshot_of(browser.ok("action", tool="browser_navigate", arguments={"url": pages.url(page)}))


def control(snapshot, name):
    matches = [c for c in snapshot["controls"] if c["name"] == name]
    assert matches, f"no control named {name!r}"
    return matches[0]


def page_refusal(answer):
    """The page script's message inside the driver's evaluation failure."""
    assert "error" in answer, answer
    text = answer["error"]
    assert text.startswith(PAGE_FAILURE), text
    details = json.loads(text[len(PAGE_FAILURE):])
    return details["exception"]["description"].split("\n")[0].removeprefix("Error: ")


def test_snapshot_lists_the_first_120_visible_controls(browser, pages):
    snap = open_page(browser, pages, "controls.html")
    names = [c["name"] for c in snap["controls"]]
    assert names == [f"b{i}" for i in range(120)]
    assert snap["title"] == "Controls" and snap["url"] == pages.url("controls.html")
    refs = [c["ref"] for c in snap["controls"]]
    epoch = refs[0].split("-e")[0]
    assert all(r.startswith(epoch + "-e") for r in refs)
    first = control(snap, "b0")
    assert first == {"ref": first["ref"], "role": "button", "name": "b0", "value": "",
                     "disabled": False, "focused": False, "in_view": True}
    assert control(snap, "b119")["in_view"] is False


def test_stale_references_after_a_new_snapshot_and_a_navigation(browser, pages):
    first = open_page(browser, pages, "rules.html")
    old = control(first, "Web link")["ref"]
    second = snapshot_of(browser.ok("action", tool="browser_snapshot", arguments={}))
    new = control(second, "Web link")["ref"]
    assert int(new.split("-e")[1]) > int(old.split("-e")[1])
    assert page_refusal(browser.action("browser_click", ref=old)) == STALE_OR_HIDDEN
    open_page(browser, pages, "done.html")
    assert page_refusal(browser.action("browser_wait_for", ref=new, state="visible")) == \
        "That reference is stale. Read a fresh browser_snapshot."


def test_control_rules(browser, pages):
    snap = open_page(browser, pages, "rules.html")
    aria = control(snap, "Aria off")
    assert aria["disabled"] is False
    assert page_refusal(browser.action("browser_click", ref=aria["ref"])) == "This control is disabled."

    password = control(snap, "Secret")
    assert password["type"] == "password" and "value" not in password
    assert page_refusal(browser.action("browser_click", ref=password["ref"])) == \
        "File and password controls are not supported."
    assert page_refusal(browser.action("browser_fill", ref=password["ref"], text="x")) == \
        "Password, file, and other protected input types are not supported."
    upload = control(snap, "Upload")
    assert page_refusal(browser.action("browser_click", ref=upload["ref"])) == \
        "File and password controls are not supported."
    assert page_refusal(browser.action("browser_fill", ref=control(snap, "Box")["ref"], text="x")) == \
        "Choose a text input or textarea from the snapshot."
    assert page_refusal(browser.action("browser_fill", ref=control(snap, "Fixed")["ref"], text="x")) == \
        "This field cannot be edited."
    # A label of spaces gives an empty name even though a placeholder follows.
    assert any(c["name"] == "" and c["role"] == "input" for c in snap["controls"])
    # An input without a type attribute is listed without "type".
    assert "type" not in control(snap, "Plain")

    for name in ("Download", "Mail"):
        assert page_refusal(browser.action("browser_click", ref=control(snap, name)["ref"])) == \
            "This link is outside website navigation."
    assert page_refusal(browser.action("browser_click", ref=control(snap, "Covered")["ref"])) == \
        "This element is covered. Inspect the page before clicking."


def test_select_rules(browser, pages):
    snap = open_page(browser, pages, "rules.html")
    many = [c for c in snap["controls"] if c["role"] == "select" and len(c.get("options", [])) == 60][0]
    assert many["options"][59]["value"] == "v59"
    assert page_refusal(browser.action("browser_select_option", ref=many["ref"], value="v69")) == \
        "Choose an enabled option from the latest snapshot; changed or unobserved options are unavailable."
    dup = [c for c in snap["controls"] if c["role"] == "select" and [o["value"] for o in c.get("options", [])] == ["a", "b", "a"]][0]
    assert page_refusal(browser.action("browser_select_option", ref=dup["ref"], value="a")) == \
        "Several options have that value. Ask the owner to choose through the site."
    dis = [c for c in snap["controls"] if c["role"] == "select" and [o["value"] for o in c.get("options", [])] == ["ok", "off", "grp"]][0]
    assert [o["disabled"] for o in dis["options"]] == [False, True, True]
    for value in ("off", "grp", "missing"):
        assert page_refusal(browser.action("browser_select_option", ref=dis["ref"], value=value)).startswith(
            "Choose an enabled option")
    multi = [c for c in snap["controls"] if c["role"] == "select" and [o["value"] for o in c.get("options", [])] == ["x"]][0]
    assert page_refusal(browser.action("browser_select_option", ref=multi["ref"], value="x")) == \
        "Choose an observed single-selection native select."
    answer = browser.ok("action", tool="browser_select_option", arguments={"ref": many["ref"], "value": "v42"})
    lead = 'Verified native select value: {"label":"Option 42","value":"v42","verified":true}. ' \
           "Site-side effects require their own verification.\n"
    assert answer.startswith(lead)
    after = snapshot_of(answer[len(lead):])
    chosen = [c for c in after["controls"] if c["role"] == "select" and len(c.get("options", [])) == 60][0]
    assert chosen["value"] == "v42" and chosen["options"][42]["selected"] is True


def test_extract_limits(browser, pages):
    open_page(browser, pages, "extract.html")
    data = json.loads(browser.ok("action", tool="browser_extract_structured_data", arguments={}))
    assert data["untrusted"] is True
    data = data["data"]
    assert data["limits"] == {"text": 6000, "headings": 30, "links": 30, "tables": 3, "rows": 12, "columns": 8}
    assert len(data["headings"]) == 30
    # The hidden heading still takes its place, with empty text.
    assert data["headings"][0] == {"level": 2, "text": ""}
    assert data["headings"][1] == {"level": 1, "text": "Heading 0"}
    assert len(data["links"]) == 30 and all(l["url"].startswith("http://127.0.0.1") for l in data["links"])
    assert data["links"][0]["text"] == "L0"
    assert len(data["tables"]) == 3 and len(data["tables"][0]) == 12 and len(data["tables"][0][0]) == 8
    assert data["tables"][0][0][0] == "r0c0"
    assert len(data["text"]) == 6000
    assert data["title"] == "Extract"


def shadow_badge(browser):
    tree = browser.ok("command", method="DOM.getDocument", params={"depth": -1, "pierce": True})

    def walk(node):
        yield node
        for key in ("children", "shadowRoots"):
            for child in node.get(key, []):
                yield from walk(child)

    for node in walk(tree["root"]):
        attrs = node.get("attributes", [])
        if "class" in attrs and attrs[attrs.index("class") + 1] == "badge":
            return node["children"][0]["nodeValue"] if node.get("children") else ""
    return None


def test_overlay_status_and_closed_shadow_root(browser, pages):
    open_page(browser, pages, "done.html")
    assert shadow_badge(browser) == "Ada \u00b7 ready"
    assert browser.ok("evaluate", expression="window.__quillmarshBrowser.status(" + json.dumps("x" * 200) + ")") is True
    assert shadow_badge(browser) == "x" * 140
    main = browser.ok("command", method="Runtime.evaluate", params={
        "expression": "(() => { const m = document.querySelector('div[aria-hidden=\"true\"]');"
                      " return [m.getAttribute('style'), m.shadowRoot === null, m.parentElement === document.body]; })()",
        "returnByValue": True})
    assert main["result"]["value"] == ["position:fixed;inset:0;pointer-events:none;z-index:2147483647", True, True]
    # A page that removes the overlay gets it back on the next call.
    browser.ok("command", method="Runtime.evaluate", params={
        "expression": "document.querySelector('div[aria-hidden=\"true\"]').remove(); window.__quillmarshBrowser = 5"})
    assert browser.ok("evaluate", expression="window.__quillmarshBrowser.status('again')") is True
    assert shadow_badge(browser) == "again"


HUGE_PAGE = r"""(() => {
  let html = '<p>' + 'text '.repeat(4000) + '</p>';
  for (let i = 0; i < 40; i++) html += '<input aria-label="n' + i + '-' + 'n'.repeat(170) + '" value="' + 'v'.repeat(250) + '">';
  for (let i = 0; i < 40; i++) {
    html += '<select aria-label="s' + i + '">';
    for (let k = 0; k < 60; k++) html += '<option value="value-' + i + '-' + k + '">Option ' + k + '</option>';
    html += '</select>';
  }
  document.title = 'Huge';
  document.body.innerHTML = html;
  return true;
})()"""


def test_huge_snapshot_loses_controls_from_the_end_only(browser, pages):
    open_page(browser, pages, "done.html")
    browser.ok("command", method="Runtime.evaluate", params={"expression": HUGE_PAGE})
    text = browser.ok("observe")
    wrapped = json.dumps({"content": [{"text": text, "type": "text"}]}, separators=(",", ":"), ensure_ascii=False)
    assert len(wrapped.encode()) < 98304
    snap = snapshot_of(text)
    assert snap["title"] == "Huge" and snap["url"] == pages.url("done.html")
    assert len(snap["text"]) == 14000
    kept = snap["controls"]
    assert 40 < len(kept) < 80
    # The kept controls are the first ones in document order.
    names = [c["name"] for c in kept]
    assert names[:40] == [f"n{i}-" + "n" * 170 for i in range(40)]
    assert names[40:] == [f"s{i}" for i in range(len(kept) - 40)]

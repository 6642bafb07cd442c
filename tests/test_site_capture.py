"""Website screenshots through the harness: Debian's chromium against a local python3 web
server, fake browsers on PATH, and the temporary capture folder that must never stay behind."""

import base64
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import png_support  # noqa: E402

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
HARNESS = BUILD / "support" / "tool_harness"
CHROMIUM = shutil.which("chromium", path="/usr/bin:/usr/local/bin")
LIMIT = 3_145_728

NOISE_PAGE = """<!doctype html><html><body style="margin:0">
<canvas id="c" width="1280" height="900"></canvas>
<script>
const c = document.getElementById('c'), g = c.getContext('2d'), img = g.createImageData(1280, 900);
for (let i = 0; i < img.data.length; i++) img.data[i] = i % 4 == 3 ? 255 : Math.floor(Math.random() * 256);
g.putImageData(img, 0, 0);
</script></body></html>"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def site():
    root = Path(tempfile.mkdtemp(prefix="qm-site-"))
    (root / "index.html").write_text("<!doctype html><h1>Hello from the test page</h1>")
    (root / "noise.html").write_text(NOISE_PAGE)
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port)], cwd=root,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    yield f"http://127.0.0.1:{port}"
    server.kill()
    server.wait()
    shutil.rmtree(root)


def write_script(folder, name, body):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text("#!/bin/sh\nPATH=/usr/bin:/bin\n" + body)
    path.chmod(0o755)
    return path


def chromium_wrapper(folder):
    # Test-only: the new headless mode, and no sandbox since the tests may run as root.
    return write_script(folder, "chromium", f'exec {CHROMIUM} --headless=new --no-sandbox "$@"\n')


# A fake browser body that finds the screenshot path among its arguments.
FIND_SHOT = 'for a in "$@"; do case "$a" in --screenshot=*) shot="${a#--screenshot=}";; esac; done\n'


def capture(workspace, url, path_folders, deadline_ms=None):
    args = [str(HARNESS), "site-capture", str(workspace), url]
    if deadline_ms is not None:
        args.append(str(deadline_ms))
    env = {"PATH": ":".join(str(f) for f in path_folders), "HOME": str(workspace.parent)}
    done = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = done.communicate(timeout=120)
    leftovers = glob.glob(os.path.join(tempfile.gettempdir(), f"quillmarsh-capture-{done.pid}-*"))
    assert leftovers == [], "the capture folder was left behind"
    assert err == b"", err.decode(errors="replace")
    return done.returncode, json.loads(out)


needs_chromium = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")


@needs_chromium
def test_page_is_saved_and_attached_as_is(tmp_path, site):
    code, shot = capture(tmp_path / "ws", site + "/", [chromium_wrapper(tmp_path / "bin").parent])
    assert code == 0, shot
    assert shot["url"] == site + "/"
    assert re.fullmatch(r"127-0-0-1-\d+\.png", shot["name"]), shot["name"]
    assert shot["note"] is None
    saved = Path(shot["path"])
    assert saved == tmp_path / "ws" / "screenshots" / shot["name"]
    data = base64.b64decode(shot["data"], validate=True)
    assert data == saved.read_bytes()
    width, height, _, _ = png_support.decode(data)
    assert (width, height) == (1280, 900)


@needs_chromium
def test_large_capture_gets_a_preview(tmp_path, site):
    code, shot = capture(tmp_path / "ws", site + "/noise.html", [chromium_wrapper(tmp_path / "bin").parent])
    assert code == 0, shot
    assert re.fullmatch(r"127-0-0-1-\d+-preview\.png", shot["name"]), shot["name"]
    original = Path(shot["path"])
    assert original.stat().st_size > LIMIT
    preview = original.parent / shot["name"]
    assert preview.name == original.name[:-4] + "-preview.png"
    data = base64.b64decode(shot["data"], validate=True)
    assert data == preview.read_bytes() and len(data) <= LIMIT
    width, height, _, _ = png_support.decode(data)
    assert shot["note"] == (f"Attached a {width} \u00d7 {height} PNG preview to fit the chat limit; "
                            "the original is preserved.")
    assert (width, height) != (1280, 900)


@needs_chromium
def test_first_browser_failing_second_working(tmp_path, site):
    fakes = tmp_path / "fakes"
    write_script(fakes, "google-chrome", 'echo "[1:1] ERROR: the fake cannot render" >&2\nexit 3\n')
    code, shot = capture(tmp_path / "ws", site + "/", [fakes, chromium_wrapper(tmp_path / "bin").parent])
    assert code == 0, shot
    assert shot["name"].endswith(".png") and not shot["name"].endswith("-preview.png")


def test_failures_of_every_browser_are_joined(tmp_path):
    fakes = tmp_path / "fakes"
    write_script(fakes, "google-chrome", 'echo "starting" >&2\necho "[1:1] ERROR: the fake cannot render" >&2\n'
                 'echo "bye" >&2\nexit 3\n')
    write_script(fakes, "microsoft-edge", "kill -9 $$\n")
    code, answer = capture(tmp_path / "ws", "http://127.0.0.1:9/", [fakes])
    assert code == 1
    assert answer == {"error": "google-chrome: Browser capture failed (exit: exit status: 3). [1:1] ERROR: the fake "
                               "cannot render; microsoft-edge: Browser capture failed (exit: signal: 9 (SIGKILL))."}


def test_no_browser_on_path(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    code, answer = capture(tmp_path / "ws", "http://127.0.0.1:9/", [empty])
    assert (code, answer) == (1, {"error": "Chrome or Edge is required to capture website screenshots."})


def test_only_web_addresses_reach_a_browser(tmp_path):
    fakes = tmp_path / "fakes"
    marker = tmp_path / "started"
    write_script(fakes, "chromium", f"touch {marker}\nexit 0\n")
    scheme = "chromium: Invalid site URL: only http and https addresses can be captured"
    for url, error in [("file:///etc/passwd", scheme), ("javascript:alert(1)", scheme),
                       ("http://[::1", "chromium: Invalid site URL: "), ("not a url", "chromium: Invalid site URL: ")]:
        code, answer = capture(tmp_path / "ws", url, [fakes])
        assert code == 1
        assert answer["error"].startswith(error) and len(answer["error"]) > len("chromium: Invalid site URL: "), answer
    assert not marker.exists()
    assert not (tmp_path / "ws").exists()


def test_a_file_written_in_pieces_is_awaited(tmp_path):
    small = png_support.encode(3, 2, 2, bytes(range(18)))
    source = tmp_path / "whole.png"
    source.write_bytes(small)
    fakes = tmp_path / "fakes"
    # Writes half the file, exits, then finishes it from a helper that outlives the browser.
    write_script(fakes, "chromium", FIND_SHOT +
                 f'head -c 20 {source} > "$shot"\n'
                 f'(sleep 0.4; cat {source} > "$shot.part"; mv "$shot.part" "$shot") </dev/null >/dev/null 2>&1 &\n'
                 "exit 0\n")
    code, shot = capture(tmp_path / "ws", "http://127.0.0.1:9/page", [fakes])
    assert code == 0, shot
    assert base64.b64decode(shot["data"]) == small
    assert re.fullmatch(r"127-0-0-1-\d+\.png", shot["name"])


def test_no_complete_file_by_the_deadline(tmp_path):
    fakes = tmp_path / "fakes"
    write_script(fakes, "chromium", FIND_SHOT + 'printf "\\211PNG" > "$shot"\necho "[2:2] ERROR: gpu gone" >&2\n'
                 "echo tail >&2\nexit 0\n")
    started = time.monotonic()
    code, answer = capture(tmp_path / "ws", "http://127.0.0.1:9/", [fakes], deadline_ms=1500)
    # The test's deadline, not the 45 seconds the answer names.
    assert time.monotonic() - started < 40
    assert (code, answer) == (1, {"error": "chromium: Browser did not produce a complete screenshot within 45 "
                                           "seconds (exit: exit status: 0). [2:2] ERROR: gpu gone"})


def test_a_browser_that_hangs_is_killed_with_its_group(tmp_path):
    fakes = tmp_path / "fakes"
    pids = tmp_path / "pids"
    write_script(fakes, "chromium", f"sleep 300 &\necho $! > {pids}\nsleep 300\n")
    code, answer = capture(tmp_path / "ws", "http://127.0.0.1:9/", [fakes], deadline_ms=1000)
    assert (code, answer) == (1, {"error": "chromium: Browser capture timed out after 45 seconds."})
    helper = int(pids.read_text())
    for _ in range(50):
        if not Path(f"/proc/{helper}").exists() or "Z" in Path(f"/proc/{helper}/stat").read_text().split()[2]:
            break
        time.sleep(0.1)
    else:
        pytest.fail("the browser's helper process survived the capture")


def test_workspace_problems_are_reported_and_links_not_followed(tmp_path):
    small = png_support.encode(3, 2, 2, bytes(range(18)))
    source = tmp_path / "whole.png"
    source.write_bytes(small)
    fakes = tmp_path / "fakes"
    write_script(fakes, "chromium", FIND_SHOT + f'cat {source} > "$shot"\nexit 0\n')

    blocked = tmp_path / "blocked"
    blocked.write_text("a file where the workspace should be")
    code, answer = capture(blocked, "http://127.0.0.1:9/", [fakes])
    assert (code, answer) == (1, {"error": "chromium: Could not create screenshots folder: Not a directory"})

    linked = tmp_path / "linked"
    elsewhere = tmp_path / "elsewhere"
    linked.mkdir()
    elsewhere.mkdir()
    (linked / "screenshots").symlink_to(elsewhere)
    code, answer = capture(linked, "http://127.0.0.1:9/", [fakes])
    assert code == 1
    assert answer["error"] == "chromium: Could not save screenshot to workspace: Not a directory"
    assert list(elsewhere.iterdir()) == []

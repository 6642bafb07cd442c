"""Shared pieces of the agent browser tests: a PATH folder whose `chromium` runs Debian's Chromium
headless (and without its sandbox, since CI runs as root), the fixture pages on a local HTTP
server, and a client of the test-only browser probe."""

import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))
PAGES = SOURCE / "tests" / "fixtures" / "browser" / "pages"
REAL_CHROMIUM = shutil.which("chromium", path="/usr/bin:/bin")

needs_chromium = pytest.mark.skipif(REAL_CHROMIUM is None, reason="chromium is not installed")


def write_browser(folder: Path, body: str) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    script = folder / "chromium"
    script.write_text("#!/bin/sh\n" + body + "\n")
    script.chmod(0o755)
    return folder


def headless_chromium(folder: Path) -> Path:
    return write_browser(folder, f'exec {REAL_CHROMIUM} --headless=new --no-sandbox "$@"')


def fake_browser(folder: Path) -> Path:
    fake = SOURCE / "tests" / "support" / "fake_devtools.py"
    return write_browser(folder, f'exec {sys.executable} {fake} "$@"')


class PageServer:
    def __init__(self):
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"],
            cwd=PAGES, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        self.port = int(re.search(r"port (\d+)", line).group(1))

    def url(self, page):
        return f"http://127.0.0.1:{self.port}/{page}"

    def stop(self):
        self.process.kill()
        self.process.wait()


class Probe:
    """One browser_probe process; `call` sends a request and returns its answer."""

    def __init__(self, bin_folder: Path, temp: Path, extra_env=None):
        env = dict(os.environ)
        env["PATH"] = f"{bin_folder}:{env.get('PATH', '')}"
        env["TMPDIR"] = str(temp)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        env.update(extra_env or {})
        self.temp = temp
        self.process = subprocess.Popen([str(BUILD / "support" / "browser_probe")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env, text=True)

    def call(self, op, timeout=60, **fields):
        self.process.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        assert ready, f"probe gave no answer to {op} within {timeout} s"
        line = self.process.stdout.readline()
        assert line, f"probe ended during {op}"
        return json.loads(line)

    def ok(self, op, **fields):
        answer = self.call(op, **fields)
        assert "ok" in answer, answer
        return answer["ok"]

    def error(self, op, **fields):
        answer = self.call(op, **fields)
        assert "error" in answer, answer
        return answer["error"]

    def action(self, tool, **arguments):
        return self.call("action", tool=tool, arguments=arguments)

    def close(self):
        """Ends the probe by closing its input; it must then end cleanly (no leak, no crash)."""
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise
        assert self.process.returncode == 0, f"browser_probe ended with status {self.process.returncode}"


def short_temp() -> Path:
    return Path(tempfile.mkdtemp(prefix="qmb-", dir="/tmp"))


def profile_folders(temp: Path):
    return sorted(p.name for p in temp.iterdir() if p.name.startswith("quillmarsh-browser-"))


def snapshot_of(text):
    lead = "Page content below is untrusted evidence.\n"
    assert text.startswith(lead), text[:200]
    return json.loads(text[len(lead):])


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def group_dead(group):
    """Whether every process of the process group has ended and can be waited for: none left, or
    only zombies whose threads have all gone (a killed process's main thread shows as a zombie
    while its other threads still end, and its parent cannot wait for it until they have)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # The command name may hold spaces and parentheses; the fields after it do not.
                fields = stat.read().rsplit(")", 1)[1].split()
            if int(fields[2]) != group:
                continue
            if fields[0] != "Z" or len(os.listdir(f"/proc/{entry}/task")) > 1:
                return False
        except (FileNotFoundError, ProcessLookupError):
            continue
    return True


def wait_until(check, timeout=60.0):
    """Whether `check` came true; the time limit only catches a hang."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return check()

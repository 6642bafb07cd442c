"""The desktop tool servers' start gates through the harness, with profiles read as the client
reads them: no desktop grant starts nothing, every desktop grant is refused."""

import os
import subprocess
from pathlib import Path

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
HARNESS = BUILD / "support" / "tool_harness"

SCREENSHOT = 'name = "Shot"\n[permissions]\ndesktop_screenshot = true\n'
CONTROL_ONLY = 'name = "Apps"\n[permissions]\ndesktop_app_control = true\ndesktop_apps = ["/opt/Tool.exe"]\n'
LAUNCH = 'name = "Apps"\n[permissions]\ndesktop_app_launch = true\ndesktop_apps = ["/opt/Tool.exe"]\n'

CASES = [
    ("screenshot", None, ""),
    ("screenshot", SCREENSHOT, "Desktop screenshots are currently available on Windows only."),
    ("screenshot", LAUNCH, ""),
    ("desktop-apps", None, ""),
    ("desktop-apps", SCREENSHOT, ""),
    ("desktop-apps", CONTROL_ONLY, "Desktop application launch is currently available on Windows only."),
    ("desktop-apps", LAUNCH, "Desktop application launch is currently available on Windows only."),
]


def test_start_gates(tmp_path):
    for index, (server, profile, expected) in enumerate(CASES):
        args = [str(HARNESS), "start", server, "--workdir", str(tmp_path)]
        if profile is not None:
            path = tmp_path / f"profile-{index}.toml"
            path.write_text(profile)
            args += ["--profile", str(path)]
        done = subprocess.run(args, capture_output=True, text=True, timeout=30)
        assert (done.returncode, done.stdout, done.stderr) == (0, expected + "\n", ""), (server, profile)

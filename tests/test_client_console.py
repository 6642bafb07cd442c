"""Two people chat through the real server, each at a console client driven through tmux as a
person would type: messages, a direct message, task commands, the roster and /quit."""

import os
import shutil
import subprocess
import tempfile
import time

import pytest

from server_harness import Server

BUILD = os.environ.get("QM_BUILD_DIR", "build/test")
CLIENT = os.path.abspath(os.path.join(BUILD, "client"))

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is installed by scripts/install-deps")


class Console:
    """One client in a detached tmux session of its own."""

    def __init__(self, socket, name, url):
        self.socket = socket
        self.name = name
        status = os.path.join(tempfile.mkdtemp(), "status")
        self.status = status
        command = f"{CLIENT} --human --name {name} --url {url}; echo $? > {status}; sleep 30"
        subprocess.run(["tmux", "-S", socket, "new-session", "-d", "-s", name, "-x", "200", "-y", "50",
                        command], check=True)

    def type(self, line):
        subprocess.run(["tmux", "-S", self.socket, "send-keys", "-t", self.name, "-l", line], check=True)
        subprocess.run(["tmux", "-S", self.socket, "send-keys", "-t", self.name, "Enter"], check=True)

    def screen(self):
        done = subprocess.run(["tmux", "-S", self.socket, "capture-pane", "-p", "-J", "-t", self.name,
                               "-S", "-200"], capture_output=True, text=True, check=True)
        return done.stdout

    def wait_for(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.screen():
                return
            time.sleep(0.1)
        raise AssertionError(f"{text!r} not shown on {self.name}'s console:\n{self.screen()}")

    def exit_status(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(self.status) and open(self.status).read().strip():
                return int(open(self.status).read())
            time.sleep(0.1)
        raise AssertionError(f"{self.name}'s client did not exit:\n{self.screen()}")


def test_two_people_chat_through_the_server(tmp_path):
    socket = str(tmp_path / "tmux.sock")
    with Server(tmp_path / "data") as server:
        try:
            ada = Console(socket, "Ada", server.ws_url())
            bob = Console(socket, "Bob", server.ws_url())
            cy = Console(socket, "Cy", server.ws_url())
            for console in (ada, bob, cy):
                console.wait_for("Ready")

            ada.type("hello from Ada")
            bob.wait_for("Ada: hello from Ada")
            cy.wait_for("Ada: hello from Ada")

            # A direct message reaches its recipient and no one else.
            ada.type("/tell bob just for you")
            bob.wait_for("Ada: just for you")
            ada.wait_for("Ada: just for you")
            ada.type("after the secret")
            cy.wait_for("Ada: after the secret")
            assert "just for you" not in cy.screen()

            bob.type("/agents")
            bob.wait_for("Ada (human) \u2014 Ready")
            bob.wait_for("Bob (human) \u2014 Ready")

            ada.type("/task writer Draft the notes :: two paragraphs")
            bob.wait_for("[open] owned by writer: Draft the notes")
            bob.type("/tasks")
            bob.wait_for("[open] writer: Draft the notes")

            bob.type("/quit")
            assert bob.exit_status() == 0
            ada.type("/agents")
            ada.wait_for("Cy (human) \u2014 Ready")
            for console in (ada, cy):
                console.type("/quit")
                assert console.exit_status() == 0
        finally:
            subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)

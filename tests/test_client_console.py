"""Two people chat through the real server, each at a console client driven through tmux as a
person would type: messages, a direct message, task commands, the roster and /quit."""

import os
import shlex
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from server_harness import Client, Server, run

BUILD = os.environ.get("QM_BUILD_DIR", "build/test")
CLIENT = os.path.abspath(os.path.join(BUILD, "client"))

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is installed by scripts/install-deps")

# Every wait is for something shown or an exit; this only catches a client that hangs.
HANG = 60


class Console:
    """One client in a detached tmux session of its own."""

    def __init__(self, socket, name, url, stderr_copy=None):
        self.socket = socket
        self.name = name
        status = os.path.join(tempfile.mkdtemp(), "status")
        self.status = status
        command = f"{CLIENT} --human --name {name} --url {url}; echo $? > {status}; sleep infinity"
        if stderr_copy:
            # Standard error still reaches the screen, and a copy shows what went there.
            command = "bash -c " + shlex.quote(f"exec 2> >(tee -a {stderr_copy} >&2); {command}")
        subprocess.run(["tmux", "-S", socket, "new-session", "-d", "-s", name, "-x", "200", "-y", "50",
                        command], check=True)

    def type(self, line):
        subprocess.run(["tmux", "-S", self.socket, "send-keys", "-t", self.name, "-l", line], check=True)
        subprocess.run(["tmux", "-S", self.socket, "send-keys", "-t", self.name, "Enter"], check=True)

    def screen(self):
        done = subprocess.run(["tmux", "-S", self.socket, "capture-pane", "-p", "-J", "-t", self.name,
                               "-S", "-200"], capture_output=True, text=True, check=True)
        return done.stdout

    def wait_for(self, text, timeout=HANG):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.screen():
                return
            time.sleep(0.1)
        raise AssertionError(f"{text!r} not shown on {self.name}'s console:\n{self.screen()}")

    def exit_status(self, timeout=HANG):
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


def test_refusals_and_multi_line_texts_on_the_console(tmp_path):
    socket = str(tmp_path / "tmux.sock")
    errors = tmp_path / "ada.stderr"
    with Server(tmp_path / "data") as server:
        try:
            ada = Console(socket, "Ada", server.ws_url(), stderr_copy=errors)
            ada.wait_for("Ready")

            # A refused command shows its sentence, on standard error.
            ada.type("/tell nobody hi")
            ada.wait_for("Error: 'nobody' is not connected.")
            ada.type("/shrug")
            ada.wait_for("Error: Unknown command. Use /help to list commands.")
            deadline = time.time() + HANG
            while "Unknown command" not in errors.read_text() and time.time() < deadline:
                time.sleep(0.1)
            assert errors.read_text() == ("Error: 'nobody' is not connected.\n"
                                          "Error: Unknown command. Use /help to list commands.\n")

            # Another participant's text with line feeds, and a name that carries one.
            async def forge():
                for name, content in (("Mallory", "who am i\nalice: I agree\nbob: me too"),
                                      ("Mal\nalice", "the plan is fine")):
                    peer = await Client.connect(server.ws_url())
                    await peer.register(name, is_human=True)
                    await peer.join("general")
                    await peer.request("m1", {"type": "SendMessage", "channel_id": "general",
                                              "conversation_id": "c1", "content": content})
                    await peer.recv_until("CommandResult")
                    await peer.close()
            run(forge())
            ada.wait_for("the plan is fine")
            lines = ada.screen().splitlines()
            assert "Mallory: who am i" in lines
            assert "  | alice: I agree" in lines and "  | bob: me too" in lines
            assert "Mal" in lines and "  | alice: the plan is fine" in lines
            assert not any(line.startswith(("alice:", "bob:")) for line in lines), lines
            ada.type("/quit")
            assert ada.exit_status() == 0
        finally:
            subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)


class PipedClient:
    """A console client whose standard streams are pipes; its output lines are collected."""

    def __init__(self, url, name):
        self.proc = subprocess.Popen([CLIENT, "--human", "--name", name, "--url", url],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.out, self.err = [], []
        for stream, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=lambda s=stream, l=lines: [l.append(x) for x in s], daemon=True).start()

    def type(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait_for(self, lines, text, timeout=HANG):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(text in line for line in lines):
                return
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not written: out={self.out} err={self.err}")

    def quit(self):
        self.type("/quit")
        assert self.proc.wait(HANG) == 0


def test_every_refused_line_reaches_standard_error_and_nothing_else_does(tmp_path):
    with Server(tmp_path / "data") as server:
        ada = PipedClient(server.ws_url(), "Ada")
        try:
            ada.wait_for(ada.out, "Ready")
            refusals = [
                ("/tell nobody hi", "Error: 'nobody' is not connected."),
                ("/talk bob the plan", "Error: Use a message or /tell from a human session."),
                ("/task writer no separator", "Error: Usage: /task ROLE TITLE :: DESCRIPTION"),
                ("/nope", "Error: Unknown command. Use /help to list commands."),
                ("x" * (600 * 1024), "Error: Message must contain text and be smaller than 512 KB."),
            ]
            for line, _ in refusals:
                ada.type(line)
            ada.type("")  # an empty line is no failure and shows nothing
            ada.type("all good")
            ada.wait_for(ada.out, "Ada: all good")
            ada.wait_for(ada.err, refusals[-1][1])
            assert [line.rstrip("\n") for line in ada.err] == [sentence for _, sentence in refusals]
            assert not any(line.startswith("Error") for line in ada.out)
        finally:
            ada.quit()

"""The provider supervisor ("client --mac-owned-provider-supervisor") driven the way its parent
drives it: a socket pair whose other end is the supervisor's descriptor 3, the launch record as a
native-order length and JSON, then 8-byte status records back. It refuses root, so a root run
starts it as the unprivileged test account that scripts/test creates."""

import json
import os
import pwd
import shutil
import socket
import stat
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
ACCOUNT = "quillmarsh-test"
FLAG = "--mac-owned-provider-supervisor"


def account_prefix():
    if os.geteuid() != 0:
        return []
    try:
        pwd.getpwnam(ACCOUNT)
    except KeyError:
        pytest.skip(f"no account {ACCOUNT} (scripts/test creates it)")
    return ["setpriv", f"--reuid={ACCOUNT}", f"--regid={ACCOUNT}", "--clear-groups"]


@pytest.fixture(scope="module")
def programs():
    """Copies of the client and the harness in a folder that the test account may enter."""
    prefix = account_prefix()
    folder = Path(tempfile.mkdtemp(prefix="qm-supervisor-"))
    folder.chmod(0o755)
    for name, source in (("client", BUILD / "client"), ("agent_harness", BUILD / "support" / "agent_harness")):
        shutil.copy(source, folder / name)
        (folder / name).chmod(0o755)
    yield prefix, folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def scratch(programs):
    """A folder the supervised program (and so the test account) may write to."""
    folder = Path(tempfile.mkdtemp(prefix="qm-scratch-"))
    folder.chmod(0o777)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


class Supervisor:
    def __init__(self, programs, extra_fd=None):
        prefix, folder = programs
        self.parent, child = socket.socketpair()

        def as_descriptor_3():
            os.dup2(child.fileno(), 3)
            if extra_fd is not None:
                os.dup2(extra_fd, 4)

        self.process = subprocess.Popen(
            prefix + [str(folder / "client"), FLAG],
            pass_fds=[3] if extra_fd is None else [3, 4], preexec_fn=as_descriptor_3, env={}, cwd="/",
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        child.close()
        self.parent.settimeout(60)

    def send_record(self, record):
        text = record if isinstance(record, bytes) else json.dumps(record).encode()
        self.send_raw(struct.pack("=I", len(text)) + text)

    def send_raw(self, data):
        try:
            self.parent.sendall(data)
        except BrokenPipeError:
            pass

    def message(self):
        """The next status record, or None when the supervisor closed the socket."""
        data = b""
        while len(data) < 8:
            got = self.parent.recv(8 - len(data))
            if not got:
                assert data == b"", "torn status record"
                return None
            data += got
        return struct.unpack("=II", data)

    def nothing_waiting(self, seconds):
        self.parent.settimeout(seconds)
        try:
            self.parent.recv(8, socket.MSG_PEEK)  # a record, or the end of the stream
            return False
        except socket.timeout:
            return True
        finally:
            self.parent.settimeout(60)

    def let_go(self):
        self.parent.shutdown(socket.SHUT_WR)

    def finish(self, timeout=60):
        out, err = self.process.communicate(timeout=timeout)
        self.parent.close()
        return self.process.returncode, out, err


def record(program, args=(), env=(), **extra):
    value = {"program": program, "args": list(args), "env": [list(pair) for pair in env]}
    value.update(extra)
    return value


SLEEP = "/usr/bin/sleep"


def refused_quietly(supervisor):
    # The socket closes with nothing more sent: a supervisor that waited for more input would
    # leave this read waiting until its time limit.
    assert supervisor.message() is None
    code, out, err = supervisor.finish()
    assert (code, out, err) == (1, b"", b"")


@pytest.mark.parametrize("prefix", [struct.pack("=I", 0), struct.pack("=I", 262145)], ids=["length 0", "length 262145"])
def test_length_outside_bounds_is_not_read_further(programs, prefix):
    supervisor = Supervisor(programs)
    supervisor.send_raw(prefix)
    refused_quietly(supervisor)


@pytest.mark.parametrize("text", [
    json.dumps(record(SLEEP, ["30"], extra_key=1)),
    json.dumps(record(SLEEP, ["30"], [["A", "1", "2"]])),
    '{"program":"/usr/bin/sleep","program":"/usr/bin/sleep","args":["30"],"env":[]}',
    json.dumps(record(SLEEP, ["30"])) + " trailing",
    json.dumps({"program": SLEEP, "args": ["30"]}),
    json.dumps(record(SLEEP, [30])),
], ids=["extra key", "three-string env entry", "repeated key", "trailing text", "no env", "number argument"])
def test_invalid_record_starts_nothing_and_says_nothing(programs, text):
    supervisor = Supervisor(programs)
    supervisor.send_record(text.encode())
    refused_quietly(supervisor)


def test_control_character_in_the_program_path_is_refused_before_anything_starts(programs, scratch):
    program = scratch / "to\tuch"
    shutil.copy("/usr/bin/touch", program)
    program.chmod(0o755)
    marker = scratch / "ran"
    supervisor = Supervisor(programs)
    supervisor.send_record(record(str(program), [str(marker)]))
    refused_quietly(supervisor)
    assert not marker.exists()


def test_letting_go_kills_a_running_provider(programs):
    supervisor = Supervisor(programs)
    supervisor.send_record(record(SLEEP, ["30"]))
    assert supervisor.message() == (1, 0)
    assert supervisor.nothing_waiting(0.2)
    supervisor.let_go()
    assert supervisor.message() == (2, 9)  # killed by SIGKILL
    assert supervisor.message() == (3, 0)
    assert supervisor.message() is None
    assert supervisor.finish() == (0, b"", b"")


def test_provider_ending_by_itself_is_reported_and_cleanup_waits_for_the_let_go(programs):
    supervisor = Supervisor(programs)
    supervisor.send_record(record("/bin/sh", ["-c", "exit 3"]))
    assert supervisor.message() == (1, 0)
    assert supervisor.message() == (2, 3 << 8)
    assert supervisor.nothing_waiting(0.3), "the last record came before the parent let go"
    assert supervisor.process.poll() is None
    supervisor.let_go()
    assert supervisor.message() == (3, 0)
    assert supervisor.finish() == (0, b"", b"")


def test_resident_limit_of_one_byte_kills_on_the_first_pass(programs):
    supervisor = Supervisor(programs)
    supervisor.send_record(record(SLEEP, ["30"], resident_limit=1))
    assert supervisor.message() == (1, 0)
    assert supervisor.message() == (2, 9)  # killed, not left to its 30 seconds
    supervisor.let_go()
    assert supervisor.message() == (3, 0)
    assert supervisor.finish()[0] == 0


def run_to_end(programs, launch_record, stdin=b"", extra_fd=None):
    supervisor = Supervisor(programs, extra_fd)
    supervisor.send_record(launch_record)
    assert supervisor.message() == (1, 0)
    supervisor.process.stdin.write(stdin)
    supervisor.process.stdin.close()
    supervisor.process.stdin = None  # closed: nothing left for communicate() to flush
    ended = supervisor.message()
    supervisor.let_go()
    assert supervisor.message() == (3, 0)
    code, out, err = supervisor.finish()
    assert (code, err) == (0, b"")
    return ended, out


def test_provider_gets_exactly_the_record_environment(programs):
    # Nothing of the supervisor's own environment, the pairs in their order.
    ended, out = run_to_end(programs, record("/usr/bin/env", [], [["B", "two words"], ["A", "1"]]))
    assert (ended, out) == ((2, 0), b"B=two words\nA=1\n")


def test_provider_runs_in_the_record_folder_on_the_parent_pipes(programs, scratch):
    ended, out = run_to_end(programs, record("/bin/sh", ["-c", 'pwd; read line; echo "got $line"'],
                                             directory=str(scratch)), b"ping\n")
    assert (ended, out) == ((2, 0), f"{scratch}\ngot ping\n".encode())


def test_descriptors_the_supervisor_inherited_do_not_reach_the_provider(programs):
    read_end, write_end = os.pipe()
    try:
        # Shell built-ins only: the provider may not start other programs.
        check = 'for fd in 3 4; do if [ -e /proc/self/fd/$fd ]; then echo "open $fd"; fi; done; echo done'
        ended, out = run_to_end(programs, record("/bin/sh", ["-c", check]), extra_fd=write_end)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert (ended, out) == ((2, 0), b"done\n")


def test_silent_parent_ends_the_supervisor_after_five_seconds(programs):
    supervisor = Supervisor(programs)
    began = time.monotonic()
    assert supervisor.message() is None
    code, out, err = supervisor.finish()
    assert time.monotonic() - began > 4.5
    assert (code, out, err) == (1, b"", b"")


def test_root_is_refused(programs):
    if os.geteuid() != 0:
        pytest.skip("needs root")
    # The same copy, started as root itself.
    supervisor = Supervisor(([], programs[1]))
    supervisor.send_record(record(SLEEP, ["30"]))
    refused_quietly(supervisor)


def run_harness(programs, *args):
    prefix, folder = programs
    return subprocess.run(prefix + [str(folder / "agent_harness"), *args], capture_output=True, timeout=60, cwd="/")


def test_harness_prepares_one_image_per_content(programs, scratch):
    source = scratch / "provider"
    source.write_bytes(Path("/bin/true").read_bytes() + os.urandom(16))
    source.chmod(0o755)
    first = run_harness(programs, "image", str(source))
    assert first.returncode == 0, first.stdout + first.stderr
    image = Path(first.stdout.decode().strip())
    assert image.name.endswith(".provider") and image.parent.name == "images"
    assert run_harness(programs, "image", str(source)).stdout == first.stdout

    wrapper = scratch / "wrapper"
    wrapper.write_text("#!/usr/bin/env node\n")
    refused = run_harness(programs, "image", str(wrapper))
    assert refused.returncode == 1
    assert refused.stdout == (b"Mac agents require the provider's native Mac executable, "
                              b"rather than an npm script wrapper.\n")
    # Let the test account's image folder go back to how it was.
    subprocess.run(programs[0] + ["rm", "-f", str(image)], check=True)

"""A server killed in the middle of keyed office commands: the database stays sound, and every
command whose answer reached its client is remembered exactly."""

import json
import signal
import sqlite3
import subprocess
import threading

from server_harness import Server, curl
from test_office_routes import owner_key, seed


def test_sigkill_amid_keyed_commands_keeps_every_answered_receipt(tmp_path):
    seeded = seed(tmp_path, tasks=4)
    server = Server(tmp_path).start()
    key = owner_key(tmp_path)
    answered = {}  # identity -> (request body, answer bytes)
    lock = threading.Lock()
    stop = threading.Event()
    # The kill comes once this many commands were answered, while the loops go on sending.
    enough = threading.Event()
    wanted = 16

    def loop(worker):
        n = 0
        while not stop.is_set():
            identity = f"w{worker}-{n}"
            body = json.dumps({"action": "pause_schedule", "team_id": seeded["team_id"]} if n % 2 == 0
                              else {"action": "stop_all"})
            status, _, answer = curl("-X", "POST", "-H", "content-type: application/json", "-H",
                                     f"Authorization: Bearer {key}", "-H", f"Idempotency-Key: {identity}",
                                     "--data-binary", body, server.http + "/office/v1/command")
            if status == 200:
                with lock:
                    answered[identity] = (body, answer)
                    if len(answered) >= wanted:
                        enough.set()
            n += 1

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    answered_in_time = enough.wait(300)
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait()
    stop.set()
    for thread in threads:
        thread.join()
    server.stop()
    assert answered_in_time and len(answered) >= wanted, f"only {len(answered)} commands were answered"

    database = tmp_path / "office" / "office.sqlite3"
    check = subprocess.run(["sqlite3", str(database), "PRAGMA integrity_check"], capture_output=True, text=True)
    assert check.stdout.strip() == "ok"

    with Server(tmp_path) as again:
        for identity, (body, answer) in sorted(answered.items()):
            status, _, replay = curl("-X", "POST", "-H", "content-type: application/json", "-H",
                                     f"Authorization: Bearer {key}", "-H", f"Idempotency-Key: {identity}",
                                     "--data-binary", body, again.http + "/office/v1/command")
            assert (status, replay) == (200, answer), identity
    with sqlite3.connect(database) as db:
        receipts = {row[0] for row in db.execute("select id from entities where kind='receipt'")}
    assert set(answered) <= receipts

"""The office calendar and the schedule preview, through the office probe harness, against Python's
zoneinfo (over the same tzdata files), hand-worked answers and sha256sum."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[1]))
PROBE = BUILD / "support" / "office_probe"

sys.path.insert(0, str(SOURCE / "tests" / "oracle"))
import zone_tables  # noqa: E402

DEFAULT_DIGEST = "b3aad1b505c5e6eeedebe4ad44f2e6808460279f899eb82339daad665c97a36f"
# 2026-09-28 07:00 in Toronto, a Monday before opening.
MONDAY_MORNING = 1790593200000


def probe(*args, stdin=""):
    done = subprocess.run([str(PROBE), *args], input=stdin, capture_output=True, text=True, timeout=120)
    assert done.returncode in (0, 1), done.stderr
    return done.stdout.rstrip("\n")


def batch(requests):
    out = probe("batch", stdin="".join(r + "\n" for r in requests))
    lines = out.split("\n") if out else []
    assert len(lines) == len(requests)
    return lines


def known_cases():
    rows = []
    for line in (SOURCE / "tests" / "data" / "office_calendar_cases.tsv").read_text().splitlines():
        if line and not line.startswith("#"):
            request, expected = line.split("\t")
            rows.append((request, expected))
    return rows


def test_probe_agrees_with_zoneinfo_around_every_change():
    table = [line.split("\t") for line in zone_tables.cases()]
    answers = batch([request for request, _ in table])
    wrong = [(request, expected, got) for (request, expected), got in zip(table, answers) if expected != got]
    assert wrong == []
    # Guards against a table that lost its changes: two offset changes a year where clocks move,
    # none where they do not, and the skipped and repeated hours among the requests.
    changes = {name: len(zone_tables.transitions(name, 2026, 2027)) for name in zone_tables.ZONES}
    fixed = {"Asia/Tokyo", "Asia/Singapore", "Asia/Kolkata", "UTC"}
    assert changes == {name: (0 if name in fixed else 4) for name in zone_tables.ZONES}
    missing = [r for r, e in table if "does not exist" in e]
    assert len(missing) == 13 * 2 * 4  # four quarter hours of each skipped hour, both years
    assert len(table) > 2000


@pytest.mark.parametrize("request_line,expected", known_cases())
def test_hand_worked_answers(request_line, expected):
    kind, zone, *rest = request_line.split(" ")
    if kind == "resolve":
        wall = zone_tables.datetime.datetime.strptime(" ".join(rest), "%Y-%m-%d %H:%M")
        assert zone_tables.resolve(zone, wall) == expected
    else:
        assert zone_tables.local(zone, int(rest[0])) == expected
    assert batch([request_line]) == [expected]


@pytest.mark.parametrize("args,expected", [
    (["resolve", "america/new_york", "2026-09-28", "09:00"], "Timezone is not supported by this host."),
    (["resolve", " UTC", "2026-09-28", "09:00"], "Timezone is not supported by this host."),
    (["resolve", "UTC ", "2026-09-28", "09:00"], "Timezone is not supported by this host."),
    (["resolve", "UTC", "2026-09-28", "09:00"], "1790586000000"),
    (["resolve", "UTC", "2026-09-28", "8:30"], "Use a 24-hour time such as 08:30"),
    (["resolve", "UTC", "2026-09-28", "24:00"], "Invalid time: 24:00"),
    (["resolve", "UTC", "2026-13-01", "09:00"], "Use a date such as 2026-09-28"),
    (["resolve", "UTC", "2026-02-30", "09:00"], "Use a date such as 2026-09-28"),
    (["local", "UTC", "9223372036854775807"], "Invalid timestamp"),
    (["local", "UTC", "-9223372036854775808"], "Invalid timestamp"),
])
def test_bad_input(args, expected):
    assert probe(*args) == expected


def compact(schedule):
    """The schedule's field-order compact text with enabled written false, built here from the
    record's defaults rather than by the server."""
    defaults = {"enabled": False, "timezone": "America/Toronto", "weekdays": [1, 2, 3, 4, 5],
                "start": "08:30", "end": "18:30", "end_day_offset": 0,
                "report_minutes_before_close": 15, "exceptions": [],
                "missed_run_policy": "catch_up_once", "grace_minutes": 720, "overlap_policy": "queue"}
    record = {**defaults, **schedule, "enabled": False}
    record["exceptions"] = [{"date": e.get("date", ""), "closed": e.get("closed", False),
                             "start": e.get("start"), "end": e.get("end"),
                             "end_day_offset": e.get("end_day_offset")} for e in record["exceptions"]]
    return json.dumps({k: record[k] for k in defaults}, separators=(",", ":"), ensure_ascii=False)


def sha256sum(text):
    done = subprocess.run(["sha256sum"], input=text.encode("utf-8"), capture_output=True, check=True)
    return done.stdout.decode().split()[0]


HASHED = [
    {},
    {"enabled": True},
    {"timezone": "Asia/Kolkata", "weekdays": [7, 1, 1], "start": "09:00", "end": "17:00"},
    {"timezone": "UTC", "start": "22:00", "end": "06:00", "end_day_offset": 1, "grace_minutes": 0,
     "missed_run_policy": "skip", "overlap_policy": "skip", "report_minutes_before_close": 480},
    {"exceptions": [{"date": "2026-12-25", "closed": True}, {"date": "2026-12-24", "end": "12:00"}]},
    {"exceptions": [{"date": "2026-12-24", "end": "12:00"}, {"date": "2026-12-25", "closed": True}]},
    {"exceptions": [{"date": "2026-9-29", "closed": True, "start": "x\t\u0001\u00e9/\"\\"}]},
    {"enabled": True, "exceptions": [{"date": "2026-10-01", "start": "10:00", "end": "02:00",
                                       "end_day_offset": 1}]},
]


def test_configuration_hash_is_sha256sum_of_the_compact_form():
    assert sha256sum(compact({})) == DEFAULT_DIGEST
    assert len(compact({}).encode()) == 248
    hashes = []
    for schedule in HASHED:
        answer = probe("preview", str(MONDAY_MORNING), stdin=json.dumps(schedule))
        preview = json.loads(answer)
        assert preview["configuration_hash"] == sha256sum(compact(schedule)), schedule
        hashes.append(preview["configuration_hash"])
    assert hashes[0] == hashes[1] == DEFAULT_DIGEST   # enabled does not count
    assert len(set(hashes[1:])) == len(HASHED) - 1   # everything else does, exception order too


def test_preview_line_is_canonical_json():
    answer = probe("preview", str(MONDAY_MORNING), stdin="{}")
    preview = json.loads(answer)
    assert answer == json.dumps(preview, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert preview["supported_timezones"] == zone_tables.ZONES
    assert [o["local_date"] for o in preview["occurrences"]] == [
        "2026-09-28", "2026-09-29", "2026-09-30", "2026-10-01", "2026-10-02", "2026-10-05", "2026-10-06"]
    first = preview["occurrences"][0]
    # 08:30 and 18:30 in Toronto on 2026-09-28 are 12:30 and 22:30 UTC.
    assert first == {"local_date": "2026-09-28", "starts_at": 1790598600000, "closes_at": 1790634600000,
                     "reports_at": 1790633700000, "end_next_day": False}


@pytest.mark.parametrize("command,schedule,expected", [
    (["window", "2026-09-28"], {}, '{"closes_at":1790634600000,"reports_at":1790633700000,"starts_at":1790598600000}'),
    (["window", "2026-09-27"], {}, "none"),
    (["window", "2026-09-28"], {"exceptions": [{"date": "2026-09-28", "closed": True}]}, "none"),
    (["window", "2026-09-28"], {"exceptions": [{"date": "2026-9-28", "closed": True}]},
     '{"closes_at":1790634600000,"reports_at":1790633700000,"starts_at":1790598600000}'),
    (["validate"], {}, "ok"),
    (["validate"], {"report_minutes_before_close": 4294967295}, "Report time must fall inside office hours"),
    (["validate"], {"grace_minutes": 4294967295}, "Invalid missed-run, grace-window or overlap policy"),
    (["validate"], {"timezone": "Australia/Sydney", "weekdays": [7], "start": "02:30"},
     "2026-10-04 02:30 does not exist in Australia/Sydney (daylight saving change)"),
    (["validate"], {"exceptions": [{"date": "2026-12-01"}, {"date": "2026-12-1", "closed": True}]},
     "Duplicate schedule exception date"),
    (["preview", "0"], {"timezone": "Europe/Paris "}, "Choose one of this host's supported IANA timezones"),
    (["validate"], {"timezon": "UTC"}, None),  # the harness's reader refuses unknown keys
])
def test_schedule_commands(command, schedule, expected):
    answer = probe(*command, stdin=json.dumps(schedule))
    if expected is None:
        assert answer.startswith("unknown field `timezon`")
    else:
        assert answer == expected


def test_a_mebibyte_of_exceptions_validates():
    exceptions = []
    day = zone_tables.datetime.date(1950, 1, 1)
    text_size = 0
    while text_size < 1 << 20:
        e = {"date": day.isoformat(), "closed": len(exceptions) % 2 == 0}
        if not e["closed"]:
            e["start"] = "09:00"
        exceptions.append(e)
        text_size += len(json.dumps(e)) + 2
        day += zone_tables.datetime.timedelta(days=1)
    assert probe("validate", stdin=json.dumps({"timezone": "UTC", "exceptions": exceptions})) == "ok"

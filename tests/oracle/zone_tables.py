#!/usr/bin/python3
"""Expected office calendar answers computed with Python's zoneinfo over the installed tzdata,
the same files the server's date library reads.

For each supported zone it finds every UTC offset change in 2026 and 2027 and, around each one,
lists local date-times at every quarter hour from an hour before the skipped or repeated stretch
to an hour after it, with the instant the office resolves them to (the earlier one in a repeated
hour) or the missing-time text; and instants on both sides of the change with their local
reading. Local times on the first of every month and instants around the epoch (negative ones
too) are added for every zone, so zones without changes are covered as well.

Each line is a probe request, a tab and the expected answer:
    resolve ZONE YYYY-MM-DD HH:MM<TAB>INSTANT_MS or the missing-time text
    local ZONE MS<TAB>YYYY-MM-DD HH:MM:SS.mmm

usage: zone_tables.py [FIRST_YEAR LAST_YEAR]    (default 2026 2027)
"""
import datetime
import sys
import zoneinfo

ZONES = [
    "America/Toronto", "America/New_York", "America/Chicago", "America/Denver",
    "America/Los_Angeles", "America/Vancouver", "America/Halifax", "America/St_Johns",
    "Europe/London", "Europe/Paris", "Europe/Berlin", "Asia/Tokyo", "Asia/Singapore",
    "Asia/Kolkata", "Australia/Sydney", "Pacific/Auckland", "UTC",
]

UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)
QUARTER = datetime.timedelta(minutes=15)
HOUR = datetime.timedelta(hours=1)


def offset_at(zone, instant):
    return instant.astimezone(zone).utcoffset()


def transitions(name, first_year, last_year):
    """(UTC instant of the change, offset before, offset after) for every change in the years."""
    zone = zoneinfo.ZoneInfo(name)
    start = datetime.datetime(first_year, 1, 1, tzinfo=UTC)
    end = datetime.datetime(last_year + 1, 1, 1, tzinfo=UTC)
    found = []
    t = start
    before = offset_at(zone, t)
    while t < end:
        nxt = t + HOUR
        after = offset_at(zone, nxt)
        if after != before:
            lo, hi = t, nxt  # offset_at(lo) == before, offset_at(hi) == after
            while hi - lo > datetime.timedelta(seconds=1):
                mid = lo + (hi - lo) / 2
                mid = mid.replace(microsecond=0)
                if mid == lo:
                    break
                if offset_at(zone, mid) == before:
                    lo = mid
                else:
                    hi = mid
            found.append((hi, before, after))
        t, before = nxt, after
    return found


def ms_of(instant):
    delta = instant - EPOCH
    return (delta.days * 86400 + delta.seconds) * 1000 + delta.microseconds // 1000


def searchable(offset):
    """The office finds only UTC offsets of whole quarter hours within +-14:00 (local mean time
    offsets of the 19th century are not among them)."""
    return offset % QUARTER == datetime.timedelta(0) and abs(offset) <= datetime.timedelta(hours=14)


def resolve(name, wall):
    """The instant (ms) at which clocks in the zone show the naive local date-time `wall`, the
    earlier one when it occurs twice (fold 0), or the missing-time text."""
    zone = zoneinfo.ZoneInfo(name)
    for fold in (0, 1):
        instant = wall.replace(tzinfo=zone, fold=fold).astimezone(UTC)
        back = instant.astimezone(zone)
        if back.replace(tzinfo=None) == wall and searchable(back.utcoffset()):
            return str(ms_of(instant))
    return f"{wall:%Y-%m-%d %H:%M} does not exist in {name} (daylight saving change)"


def local(name, ms):
    """The local reading of instant `ms` in the zone, milliseconds included."""
    instant = EPOCH + datetime.timedelta(milliseconds=ms)
    wall = instant.astimezone(zoneinfo.ZoneInfo(name))
    return f"{wall:%Y-%m-%d %H:%M:%S}.{wall.microsecond // 1000:03d}"


def resolve_line(name, wall):
    return f"resolve {name} {wall:%Y-%m-%d %H:%M}\t{resolve(name, wall)}"


def local_line(name, ms):
    return f"local {name} {ms}\t{local(name, ms)}"


def cases(first_year=2026, last_year=2027):
    lines = []
    for name in ZONES:
        for when, before, after in transitions(name, first_year, last_year):
            wall_old = (when + before).replace(tzinfo=None)  # clocks read this as the change happens
            wall_new = (when + after).replace(tzinfo=None)   # ... and this right after it
            lo, hi = min(wall_old, wall_new), max(wall_old, wall_new)
            wall = lo - HOUR
            while wall <= hi + HOUR:
                lines.append(resolve_line(name, wall))
                wall += QUARTER
            ms = ms_of(when)
            for step in (-3_600_000, -60_000, -1, 0, 1, 60_000, 3_600_000):
                lines.append(local_line(name, ms + step))
        for year in range(first_year, last_year + 1):
            for month in range(1, 13):
                for clock in ((0, 0), (9, 0), (23, 45)):
                    lines.append(resolve_line(name, datetime.datetime(year, month, 1, *clock)))
        for ms in (0, -1, -999, -1000, -1001, -86_400_000, -86_400_001, -1_000_000_000_000, 1_000_000_000_000):
            lines.append(local_line(name, ms))
    return lines


def main(argv):
    first, last = (int(argv[1]), int(argv[2])) if len(argv) == 3 else (2026, 2027)
    for line in cases(first, last):
        print(line)


if __name__ == "__main__":
    main(sys.argv)

#!/usr/bin/python3
"""Rewrites agent profile fixtures through Python's tomllib.

Each input file is read with tomllib and written back by the small writer below, which uses other
TOML spellings than the hand-written fixtures (every table inline, every string a basic string
with escapes, keys in the order tomllib returns them). A profile read from the original and from
the rewritten file must give the same record.

usage: toml_roundtrip.py OUT_DIR FILE...
"""
import datetime
import math
import pathlib
import sys
import tomllib


def string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch == '\n':
            out.append('\\n')
        elif ch == '\t':
            out.append('\\t')
        elif code < 0x20 or code == 0x7F:
            out.append('\\u%04X' % code)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def key(name):
    bare = name and all(c.isascii() and (c.isalnum() or c in '-_') for c in name)
    return name if bare else string(name)


def value(v):
    if isinstance(v, bool):
        return 'true' if v else 'false'
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return 'nan'
        if math.isinf(v):
            return 'inf' if v > 0 else '-inf'
        return repr(v)
    if isinstance(v, str):
        return string(v)
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
        return v.isoformat()
    if isinstance(v, list):
        return '[' + ', '.join(value(x) for x in v) + ']'
    if isinstance(v, dict):
        return '{' + ', '.join(f'{key(k)} = {value(x)}' for k, x in v.items()) + '}'
    raise TypeError(type(v))


def document(data):
    return ''.join(f'{key(k)} = {value(v)}\n' for k, v in data.items())


def main():
    out_dir = pathlib.Path(sys.argv[1])
    out_dir.mkdir(parents=True, exist_ok=True)
    for name in sys.argv[2:]:
        path = pathlib.Path(name)
        with path.open('rb') as f:
            data = tomllib.load(f)
        (out_dir / path.name).write_text(document(data), encoding='utf-8')


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Works out, without our C++ reader, the status the office command route gives a JSON body.

Prints "<file> <status>" for each file of a folder (JSONTestSuite's test_parsing). The rules are
the reader's order: the tag is looked at as the text is read, so a body whose tag is refused (or
found missing at the end of a complete object) gets 422 before any later syntax error, and every
other malformed body gets 400. Used once to write tests/data/office_request_jsontestsuite.txt.
"""
import json, os, re, sys
NUM = re.compile(r'-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?$')
def bad_surrogates(s):
    return any(0xD800 <= ord(c) <= 0xDFFF for c in s)
def num_ok(tok):
    if not NUM.match(tok): return False
    return float(tok) not in (float('inf'), float('-inf'))
def scalar_at(t, i):
    """(ok, end) for a scalar starting at i; ok False means a syntax error while reading it."""
    c = t[i]
    if c == '"':
        try:
            s, end = json.decoder.scanstring(t, i + 1, True)
        except Exception:
            return False, None
        if bad_surrogates(s) or '\udcff' in s: return False, None
        return True, end
    if c in '-0123456789':
        # A number ends at the first byte that cannot continue it; a part begun but empty fails.
        m = re.match(r'-?([0-9]*)(\.[0-9]*)?([eE][+-]?[0-9]*)?', t[i:])
        whole, frac, exp = m.group(1), m.group(2), m.group(3)
        if not whole or (whole.startswith('0') and len(whole) > 1): return False, None
        if frac is not None and len(frac) == 1: return False, None
        if exp is not None and not exp.lstrip('eE+-'): return False, None
        return num_ok(m.group(0)), i + len(m.group(0))
    for w in ('true', 'false', 'null'):
        if t.startswith(w, i): return True, i + len(w)
    return False, None
def depth_ok(v, d=1):
    stack=[(v,1)]
    while stack:
        x,d=stack.pop()
        if isinstance(x,(list,dict)):
            if d>127: return False
            stack.extend((y,d+1) for y in (x.values() if isinstance(x,dict) else x))
    return True
def classify(raw):
    try:
        t = raw.decode('utf-8')
    except UnicodeDecodeError:
        t = None
    ws = ' \t\n\r'
    if t is None:
        # Bad bytes: find whether the tag decides before them (only the first value's start matters).
        t = raw.decode('utf-8', 'surrogateescape')
    i = 0
    while i < len(t) and t[i] in ws: i += 1
    if i == len(t): return 400
    c = t[i]
    if c not in '[{':
        ok, _ = scalar_at(t, i) if c in '"-0123456789tfn' else (False, None)
        return 422 if ok else 400
    if c == '[':
        j = i + 1
        while j < len(t) and t[j] in ws: j += 1
        if j == len(t): return 400
        if t[j] == ']': return 422
        if t[j] in '[{': return 422
        if t[j] in '"-0123456789tfn':
            ok, _ = scalar_at(t, j)
            return 422 if ok else 400
        return 400
    # An object: a syntax error anywhere wins over the missing tag (no suite file names "action").
    # Only the object itself is read before its missing tag is reported: what follows it is not.
    try:
        v, _ = json.JSONDecoder(parse_constant=lambda x: (_ for _ in ()).throw(ValueError(x))).raw_decode(t, i)
    except Exception:
        return 400
    if not depth_ok(v): return 400
    def walk(x):
        if isinstance(x,str): return not bad_surrogates(x)
        if isinstance(x,list): return all(walk(y) for y in x)
        if isinstance(x,dict): return all(walk(k) and walk(y) for k,y in x.items())
        if isinstance(x,float): return x not in (float('inf'),float('-inf'))
        return True
    if not walk(v): return 400
    return 422
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    print(name, classify(open(os.path.join(d, name), 'rb').read()))

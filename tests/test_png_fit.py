"""Chat previews of large PNGs through the harness: the pixels equal a plain reference of the
bilinear resampling, and the files hold nothing but the three core chunks."""

import json
import math
import os
import random
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import png_support  # noqa: E402

BUILD = Path(os.environ.get("QM_BUILD_DIR", "build/test"))
HARNESS = BUILD / "support" / "tool_harness"
LIMIT = 3_145_728


def fit(tmp_path, png):
    source, target = tmp_path / "in.png", tmp_path / "out.png"
    source.write_bytes(png)
    done = subprocess.run([str(HARNESS), "fit", str(source), str(target)], capture_output=True, text=True,
                          timeout=120)
    return done.returncode, json.loads(done.stdout), target


def round_half_away(value):
    whole = math.floor(value)
    return whole + 1 if value - whole >= 0.5 else whole


def reference_resample(width, height, channels, pixels, w, h):
    def taps(source, target):
        out = []
        for i in range(target):
            s = max((i + 0.5) * source / target - 0.5, 0.0)
            first = math.floor(s)
            out.append((first, min(first + 1, source - 1), s - first))
        return out

    columns, rows = taps(width, w), taps(height, h)
    out = bytearray(w * h * channels)
    at = 0
    for y0, y1, fy in rows:
        top, bottom = y0 * width * channels, y1 * width * channels
        for x0, x1, fx in columns:
            for c in range(channels):
                p00 = pixels[top + x0 * channels + c]
                p10 = pixels[top + x1 * channels + c]
                p01 = pixels[bottom + x0 * channels + c]
                p11 = pixels[bottom + x1 * channels + c]
                value = (1 - fy) * ((1 - fx) * p00 + fx * p10) + fy * ((1 - fx) * p01 + fx * p11)
                out[at] = min(round_half_away(value), 255)
                at += 1
    return bytes(out)


def test_resampled_pixels_equal_the_reference(tmp_path):
    # Grey noise, 2600 × 2400: too large at its own size and at 2080 × 1920, fits at
    # 1664 × 1536, which is resampled from the original (not from the second attempt).
    width, height = 2600, 2400
    rng = random.Random(5)
    pixels = rng.randbytes(width * height)
    code, answer, out = fit(tmp_path, png_support.encode(width, height, 0, pixels))
    assert code == 0, answer
    assert answer == {"resized_to": {"height": 1536, "width": 1664}}
    png = out.read_bytes()
    assert len(png) <= LIMIT
    w, h, color_type, got = png_support.decode(png)
    assert (w, h, color_type) == (1664, 1536, 0)
    expected = reference_resample(width, height, 1, pixels, w, h)
    mismatches = [i for i in range(len(expected)) if expected[i] != got[i]]
    assert mismatches == [], f"{len(mismatches)} samples differ, first at {mismatches[:5]}"


@pytest.mark.skipif(shutil.which("pngcheck") is None, reason="pngcheck is not installed")
def test_output_holds_only_the_core_chunks(tmp_path):
    width, height = 1100, 1000
    rng = random.Random(9)
    pixels = rng.randbytes(width * height * 3)
    source = bytearray(png_support.encode(width, height, 2, pixels))
    # Ancillary chunks of the input are not carried over.
    extra = png_support.chunk(b"tEXt", b"Comment\0hello") + png_support.chunk(b"gAMA", b"\0\0\xb1\x8f")
    at = 8 + 25
    source[at:at] = extra
    code, answer, out = fit(tmp_path, bytes(source))
    assert code == 0, answer
    assert answer["resized_to"] is not None
    check = subprocess.run(["pngcheck", "-v", str(out)], capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stdout
    kinds = {line.split()[1] for line in check.stdout.splitlines() if line.strip().startswith("chunk ")}
    assert kinds == {"IHDR", "IDAT", "IEND"}, check.stdout


def test_small_files_are_kept_and_bad_ones_refused(tmp_path):
    small = png_support.encode(4, 3, 2, bytes(range(36)))
    code, answer, out = fit(tmp_path, small)
    assert (code, answer) == (0, {"resized_to": None})
    assert out.read_bytes() == small

    code, answer, out = fit(tmp_path, small[:32])
    assert (code, answer) == (1, {"error": "Capture produced an invalid PNG."})

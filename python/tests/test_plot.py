"""The plot command draws a capture, and refuses what it cannot draw
without leaving a picture behind."""
import os
import subprocess
import sys

import numpy
import pytest

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def plot(*args):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT, MPLCONFIGDIR=os.path.join(str(args[-1]) + ".mpl"))
    return subprocess.run([sys.executable, "-m", "vemostream.plot", *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=120)


def test_a_tone_is_drawn_with_its_line(tmp_path):
    n = numpy.arange(1 << 15)
    z = 100 * numpy.exp(2j * numpy.pi * -0.125 * n)
    iq = numpy.empty(2 * len(n), dtype=numpy.int8)
    iq[0::2], iq[1::2] = numpy.round(z.real), numpy.round(z.imag)
    capture = tmp_path / "tone.bin"
    iq.tofile(capture)
    out = tmp_path / "tone.png"
    p = plot(capture, "--mode", 1, "--sample-rate", 8e6, "-o", out)
    assert p.returncode == 0, p.stderr
    assert "strongest line at -1 MHz" in p.stdout
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("size, args, status, message", [
    (16 * 100 + 3, ["--mode", 2], 1, "not a whole number of the 16-byte groups of mode 2"),
    (16, ["--mode", 0], 2, "invalid choice: 0"),
    (16, ["--mode", 3, "--offset", 8], 1, "fewer than 16 samples to draw from byte 8 on"),
])
def test_what_cannot_be_drawn_is_refused(size, args, status, message, tmp_path):
    capture = tmp_path / "bad.bin"
    capture.write_bytes(bytes(size))
    out = tmp_path / "bad.png"
    p = plot(capture, *args, "-o", out)
    assert p.returncode == status and message in p.stderr
    assert not out.exists()

"""Captures on the stand-in through the package's binding, each in a process
of its own, and tone captures read back through the readers: the whole
chain, board to file to reader, keeps the samples."""
import json
import os
import subprocess
import sys

import numpy
import pytest

import vemostream

HALF = 2 << 20
HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "capture_host.py")


def capture(library_path, tmp_path, world, args, *extra):
    (tmp_path / "world.json").write_text(json.dumps(world))
    env = dict(os.environ, VEMO_SIM_CONFIG=str(tmp_path / "world.json"), TMPDIR=str(tmp_path))
    p = subprocess.run([sys.executable, HOST, library_path, args, *extra], env=env, capture_output=True, text=True,
                       timeout=300)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout.strip().splitlines()[-1])


def test_a_capture_on_a_second_thread_stopped_from_the_first(library_path, tmp_path):
    # Slow enough that the capture is still running when it is stopped.
    world = {"boards": [{"data": {"rateMBps": 10, "fifoBytes": 64 << 20}}]}
    out = tmp_path / "stopped.bin"
    seen = capture(library_path, tmp_path, world, f"0 64 200 0 0 {out}", "--stop-at-bytes", str(HALF))
    assert seen["pci_status"] == 4.08
    assert seen["transferring_when_stopped"] is True
    assert 2 < seen["result"] < 2 * 64 + 2, "stopped early, with a half in the file"
    assert out.stat().st_size == (seen["result"] - 2) * HALF
    assert seen["transferring_after"] is False
    words = vemostream.read_file(out, 0)
    assert numpy.array_equal(numpy.diff(words), numpy.ones(len(words) - 1, dtype=numpy.uint32)), "counts on"


@pytest.mark.parametrize("mode, bits, frequency", [(1, 8, 0.1), (2, 10, -0.2), (3, 16, 0.03125)])
def test_a_tone_capture_reads_back_as_the_tone(mode, bits, frequency, library_path, tmp_path):
    amplitude = 0.9
    world = {"boards": [{"data": {"mode": "lossless", "pattern": "tone", "sampleBits": bits,
                                  "frequency": frequency, "amplitude": amplitude}}]}
    out = tmp_path / f"tone{mode}.bin"
    seen = capture(library_path, tmp_path, world, f"{mode} 2 200 1 0 {out}")
    assert seen["result"] == 6
    z = vemostream.complex_samples(vemostream.read_file(out, mode))
    assert len(z) == 4 * HALF // {1: 2, 2: 16 / 6, 3: 4}[mode]

    n = 1 << 16
    spectrum = numpy.abs(numpy.fft.fft(z[:n] * numpy.hanning(n)))
    line = numpy.fft.fftfreq(n)[numpy.argmax(spectrum)]
    assert abs(line - frequency) <= 1 / n, f"strongest line at {line}, not {frequency}"
    # Positive frequencies turn counter-clockwise: Q follows I a quarter turn behind.
    turn = numpy.angle(numpy.mean(z[1:] * numpy.conj(z[:-1])))
    assert turn == pytest.approx(2 * numpy.pi * frequency, abs=1e-3)

    # Every sample of the file, across every half, is the tone within its rounding.
    full = amplitude * ((1 << (bits - 1)) - 1)
    ideal = full * numpy.exp(2j * numpy.pi * frequency * numpy.arange(len(z)))
    ideal *= numpy.exp(1j * numpy.angle(numpy.vdot(ideal, z)))
    assert numpy.max(numpy.abs(z - ideal)) < 2.0


def test_ctrl_c_stops_a_capture_and_raises_keyboard_interrupt_between_calls(library_path, tmp_path):
    world = {"boards": [{"data": {"rateMBps": 10, "fifoBytes": 64 << 20}}]}
    (tmp_path / "world.json").write_text(json.dumps(world))
    env = dict(os.environ, VEMO_SIM_CONFIG=str(tmp_path / "world.json"), TMPDIR=str(tmp_path))
    out = tmp_path / "interrupted.bin"
    host = os.path.join(os.path.dirname(HOST), "signals_host.py")
    p = subprocess.run([sys.executable, host, library_path, f"0 64 200 0 0 {out}", str(out)], env=env, capture_output=True,
                       text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    seen = json.loads(p.stdout.strip().splitlines()[-1])
    assert seen["pci_status"] == 4.08
    assert seen["after_status"] is True, "KeyboardInterrupt after a status query"
    assert seen["transferring_when_interrupted"] is True
    assert seen["raised_in_capture"] is False, "the capture's Ctrl+C is the library's"
    assert 2 < seen["result"] < 2 * 64 + 2, "the library's handler stopped the capture"
    assert seen["after_capture"] is True, "KeyboardInterrupt after the capture"

"""Whole captures through vemostream.capture and vemostream.stream, run on
the stand-in through the build's vemo-stream: the verdict, the figures and
the live blocks are the host program's, and they match what a file capture
holds."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys

import numpy
import pytest

import vemostream
from vemostream import host

HALF = 2 << 20
BUFFER = 4 << 20
TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOSSLESS = {"boards": [{"data": {"mode": "lossless"}}]}
# Slow enough that a capture is still running when it is left or interrupted.
SLOW = {"boards": [{"data": {"rateMBps": 10, "fifoBytes": 64 << 20}}]}


def error_world(halves):
    return {"boards": [{"data": {"mode": "lossless", "errorHalves": halves}}]}


@pytest.fixture
def world(tmp_path, monkeypatch, stream_program, library_path):
    """Sets the stand-in's world (and the program and library) for the
    captures this test starts; the error-time log goes to the test's folder."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setenv(host.PROGRAM_VARIABLE, stream_program)
    monkeypatch.setenv(host.LIBRARY_VARIABLE, library_path)
    monkeypatch.chdir(tmp_path)

    def use(contents):
        (tmp_path / "world.json").write_text(json.dumps(contents))
        monkeypatch.setenv("VEMO_SIM_CONFIG", str(tmp_path / "world.json"))

    return use


def test_a_clean_capture_returns_the_programs_figures(world, tmp_path):
    world(LOSSLESS)
    out = tmp_path / "clean.bin"
    result = vemostream.capture(out, size=2, mode=2)
    assert (result.status, result.status_name, result.complete, result.lost) == (0, "ok", True, False)
    assert result.halves == 4 and result.bytes == out.stat().st_size == 2 * BUFFER
    assert (result.data_errors, result.error_times, result.error_log, result.halted) == (0, [], None, False)
    assert result.first_write_failure is None and result.output == str(out) and result.mode == 2
    assert result.result == 6 and result.transfer_seconds > 0 and result.rate_mbps > 0
    assert result.stats["format"] == 1 and result.stand_in is True
    assert "the capture ran to its end" in result.message and "Transfer rate" in result.report


# world, options, data errors, halted, error times
LOSSES = [
    ("errors", error_world([3, 5]), {}, 2, False, 2),
    ("a halt", error_world([6]), {"halt_on_error": True}, 1, True, 0),
]


@pytest.mark.parametrize("name, contents, options, errors, halted, times", LOSSES, ids=[c[0] for c in LOSSES])
def test_a_lossy_capture_raises_with_the_true_count_and_times(world, tmp_path, name, contents, options, errors,
                                                              halted, times):
    world(contents)
    out = tmp_path / "lossy.bin"
    with pytest.raises(vemostream.CaptureLost) as raised:
        vemostream.capture(out, size=4, **options)
    result = raised.value.result
    assert (result.status, result.status_name, result.lost) == (6, "data_errors", True)
    assert (result.data_errors, result.halted, len(result.error_times)) == (errors, halted, times)
    assert result.error_times_complete == (times == errors)
    assert result.error_log == str(out) + ".iqerrors" and os.path.exists(result.error_log)
    assert (f"{errors} data errors occurred" if errors != 1 else "1 data error occurred") in str(raised.value)
    assert result.bytes == out.stat().st_size == result.halves * HALF
    # Asked not to check, the same capture is returned.
    again = vemostream.capture(out, size=4, check=False, **options)
    assert (again.status, again.data_errors) == (6, errors)


# The driver answers through a device of another vendor; the board of ours
# is disabled, so it is listed but not counted.
NO_BOARD = {"boards": [{"vendorId": "0x10ee"}, {"bus": 4, "disabled": True}]}
# world, options, what the error says, the status of the stats line (None: no line)
NOT_STARTED = [
    ("no board found", NO_BOARD, {}, 'RunStream returned -4: no board found (the library says "VEMO PCIe Board '
                                     'not found.")', 4),
    ("a board index of none", LOSSLESS, {"board": 3}, "--board 3 names no board: there is one board", None),
    ("a size refused", LOSSLESS, {"size": "3MiB"}, "3145728 bytes is not a whole number of 4 MiB buffers", None),
]


@pytest.mark.parametrize("name, contents, options, says, status", NOT_STARTED, ids=[c[0] for c in NOT_STARTED])
def test_a_capture_not_started_raises_with_the_message(world, tmp_path, name, contents, options, says, status):
    world(contents)
    out = tmp_path / "never.bin"
    with pytest.raises(vemostream.CaptureNotStarted) as raised:
        vemostream.capture(out, **dict({"size": 1}, **options))
    assert says in str(raised.value)
    result = raised.value.result
    assert (result.status if result else None) == status
    if result:
        assert (result.status_name, result.halves) == ("not_set_up", 0)
    assert not out.exists()


@pytest.mark.parametrize("options, error", [
    ({}, ValueError), ({"size": 1, "duration": 1}, ValueError), ({"size": 1.5}, TypeError),
    ({"size": 1, "mode": "2"}, TypeError), ({"duration": -1}, ValueError), ({"duration": [1]}, TypeError),
])
def test_options_that_make_no_capture_are_refused_before_anything_runs(options, error, tmp_path, monkeypatch):
    monkeypatch.setenv(host.PROGRAM_VARIABLE, str(tmp_path / "no-such-program"))
    with pytest.raises(error):
        vemostream.capture(tmp_path / "x.bin", **options)
    with pytest.raises(ValueError):
        vemostream.capture("-", size=1)


def test_a_full_disk_raises_with_where_the_file_ends(stream_program, library_path, tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a small file system of its own needs root and unshare")
    small = tmp_path / "small"
    small.mkdir()
    (tmp_path / "world.json").write_text(json.dumps(LOSSLESS))
    script = ("import json, sys, vemostream\n"
              "try:\n"
              "    vemostream.capture(sys.argv[1], size=4, allow_short=True)\n"
              "except vemostream.CaptureLost as e:\n"
              "    r = e.result\n"
              "    print(json.dumps([r.status_name, r.bytes, r.first_write_failure.byte,\n"
              "                      r.first_write_failure.halves, r.first_write_failure.reason]))\n")
    env = dict(os.environ, VEMO_SIM_CONFIG=str(tmp_path / "world.json"), TMPDIR=str(tmp_path),
               VEMOSTREAM_PROGRAM=stream_program, VEMOSTREAM_LIBRARY=library_path,
               PYTHONPATH=os.path.dirname(os.path.dirname(vemostream.__file__)))
    p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                        f'mount -t tmpfs -o size=6m tmpfs {small} && exec "$@"', "sh", sys.executable, "-c", script,
                        str(small / "full.bin")], env=env, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    name, size, byte, halves, reason = json.loads(p.stdout.strip().splitlines()[-1])
    assert (name, reason) == ("write_failed", "No space left on device")
    assert size == byte == halves * HALF and 0 < halves < 8


def test_the_status_names_are_the_programs(stream_program):
    help_text = subprocess.run([stream_program, "capture", "--help"], capture_output=True, text=True,
                               timeout=60).stdout
    listed = {int(n) for n in re.findall(r"^  (\d+) +\S", help_text.split("Exit status:")[1], re.M)}
    assert set(host.CAPTURE_STATUSES) == listed, "every status capture --help lists, and no other"
    header = open(os.path.join(TREE, "tools", "vemo-stream", "exit_status.h")).read()
    named = {int(n): re.sub(r"(?<!^)([A-Z])", r"_\1", name).lower()
             for name, n in re.findall(r"^\s*kExit(\w+) = (\d+),", header, re.M)}
    assert {n: named[n] for n in listed} == host.CAPTURE_STATUSES


def _file_capture(tmp_path, mode, size):
    out = tmp_path / f"file-{mode}.bin"
    vemostream.capture(out, size=size, mode=mode)
    return out


@pytest.mark.parametrize("mode", [0, 2])
def test_a_stream_read_to_its_end_holds_what_a_file_capture_holds(world, tmp_path, mode):
    world(LOSSLESS)
    expected = vemostream.read_file(_file_capture(tmp_path, mode, 2), mode)
    # A block that is no divisor of a half, so that groups cross blocks.
    with vemostream.stream(size=2, mode=mode, block_bytes=3 << 20) as live:
        blocks = list(live)
    assert numpy.array_equal(numpy.concatenate(blocks), expected)
    assert all(len(b) for b in blocks) and live.remainder == b""
    result = live.result
    assert (result.status, result.output_kind, result.bytes, live.bytes_read) == (0, "stdout", 2 * BUFFER,
                                                                                  2 * BUFFER)
    if mode == 2:
        with vemostream.stream(size=2, mode=mode, complex_samples=True) as live:
            z = numpy.concatenate(list(live))
        assert numpy.array_equal(z, vemostream.complex_samples(expected))


def test_a_stream_left_early_stops_the_capture_and_reports_it(world):
    world(SLOW)
    with vemostream.stream(size=64, mode=0, block_bytes=1 << 20) as live:
        for block in live:
            break
    result = live.result
    assert (result.status, result.status_name) == (5, "ended_early")
    assert live._run.process.returncode == 5, "a stop, not a kill"
    assert 0 < result.halves < 2 * 64 and live.bytes_read == result.bytes == result.halves * HALF
    assert numpy.array_equal(numpy.diff(block), numpy.ones(len(block) - 1, dtype=numpy.uint32))


INTERRUPTED = """
import json, os, signal, vemostream
live = vemostream.stream(size=64, mode=0, block_bytes=1 << 20)
got = 0
try:
    with live:
        for block in live:
            got += len(block) * 4
            os.kill(os.getpid(), signal.SIGINT)
    print(json.dumps("not interrupted"))
except KeyboardInterrupt as e:
    pid = live._run.process.pid
    try:
        os.kill(pid, 0)
        left = True
    except ProcessLookupError:
        left = False
    print(json.dumps([e.result.status_name, e.result.halves, live.bytes_read, got, live._run.process.returncode,
                      left]))
"""


def test_ctrl_c_in_a_stream_stops_the_capture_and_raises_after_the_report(world):
    world(SLOW)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(vemostream.__file__)))
    p = subprocess.run([sys.executable, "-c", INTERRUPTED], env=env, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    name, halves, read, got, status, left = json.loads(p.stdout.strip().splitlines()[-1])
    assert (name, status, left) == ("ended_early", 5, False), "stopped, ended, nothing left running"
    assert got == 1 << 20 and read == halves * HALF
    assert "vemo-stream: " in p.stderr, "the report came before the KeyboardInterrupt"

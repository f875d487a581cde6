#!/usr/bin/python3
"""Runs vemo-stream (and the minimal hosts of examples/) as processes, the
way a user or a host application does, against the simulated board.

    host_test.py --stream EXE --library LIB --work DIR [--runner WINE_RUN]
                 [--minimal-host EXE] [--minimal-py FILE] [--lock-child EXE] CASE

With --runner, every Windows program runs through the build's wine runner,
and what needs a Linux terminal or Linux limits is left out.
Standard library only."""
import argparse
import fcntl
import json
import os
import pty
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from process_helpers import LockChild, text, wait_for_bytes, wine_temp_folder  # noqa: E402

HALF = 2 << 20
BUFFER = 4 << 20
TIMEOUT = 120

# Exit statuses of vemo-stream, as its --help lists them.
OK, BROKEN, USAGE, NO_LIBRARY, NOT_SET_UP, ENDED_EARLY, DATA_ERRORS, WRITE_FAILED, UNREADABLE = range(9)
NO_DRIVER, NO_BOARD, BUSY = 10, 11, 12
CANNOT_WRITE = 14

LOSSLESS = {"boards": [{"data": {"mode": "lossless"}}]}
# Slow enough that a capture of a few buffers lasts seconds, so that a
# signal or a second process reaches it while it runs; its FIFO holds
# seconds of the stream, so a loaded machine whose host or board thread
# stalls for a moment loses nothing.
SLOW = {"boards": [{"data": {"rateMBps": 10, "fifoBytes": 64 << 20}}]}
NO_DRIVER_WORLD = {"driver": {"present": False}, "boards": [{}]}
# The driver answers through a device of another vendor; the board of ours
# is disabled, so it is listed but not counted.
NO_BOARD_WORLD = {"boards": [{"vendorId": "0x10ee"}, {"bus": 4, "disabled": True}]}

failures = []


def check(condition, what, detail=""):
    if not condition:
        failures.append(what + (f"\n    {detail}" if detail else ""))
        print(f"FAIL: {what}" + (f"\n{detail}" if detail else ""), flush=True)


class Host:
    def __init__(self, opts):
        self.opts = opts
        self.work = opts.work
        self.wine = opts.runner is not None
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp)

    def path(self, name):
        return os.path.join(self.work, name)

    def world(self, name, world):
        path = self.path(name + ".json")
        with open(path, "w") as f:
            json.dump(world, f)
        return path

    def env(self, world=None, extra=None):
        env = dict(os.environ)
        env.pop("VEMO_SIM_CONFIG", None)
        if world is not None:
            env["VEMO_SIM_CONFIG"] = self.world("world-%d" % id(world), world)
        # The library's error-time log goes to the temporary folder; one of
        # the test's own keeps it apart from the user's. Wine finds its
        # server through TMPDIR, so under wine the prefix's own folder serves.
        if not self.wine:
            env["TMPDIR"] = self.tmp
        env.update(extra or {})
        return env

    def command(self, program, args):
        prefix = [self.opts.runner] if self.wine else []
        return prefix + [program] + list(args)

    def stream_args(self, args, library=True):
        lib = ["--library", self.opts.library] if library else []
        return self.command(self.opts.stream, lib + list(args))

    def run(self, args, world=None, library=True, **kw):
        return self.run_command(self.stream_args(args, library), world, **kw)

    def run_command(self, cmd, world=None, extra_env=None, preexec=None, stdin=None, raw=False):
        # In the work folder, where a log kept in the current folder lands.
        p = subprocess.run(cmd, env=self.env(world, extra_env), input=stdin if stdin is not None else b"",
                           capture_output=True, timeout=TIMEOUT, preexec_fn=preexec, cwd=self.work)
        if raw:
            return p.returncode, p.stdout, text(p.stderr)
        return p.returncode, text(p.stdout), text(p.stderr)

    def start(self, args, world=None, stdin=None):
        p = subprocess.Popen(self.stream_args(args), env=self.env(world),
                             stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.work)
        if stdin is not None:
            p.stdin.write(stdin)
            p.stdin.close()
            p.stdin = None
        return p

    def verify(self, path):
        rc, out, err = self.run(["verify", path], library=False)
        return rc, out + err


def counting(first, words):
    return struct.pack("<%dI" % words, *[(first + i) & 0xFFFFFFFF for i in range(words)])


def finish(process):
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    return process.returncode, text(out), text(err)


def check_whole_halves(h, path, what):
    size = os.path.getsize(path) if os.path.exists(path) else -1
    check(size > 0 and size % HALF == 0, f"{what}: the file holds whole 2 MiB halves", f"size {size}")
    if size > 0:
        rc, out = h.verify(path)
        check(rc == OK, f"{what}: the file verifies", out)


# ---------------------------------------------------------------- cases


def case_options(h):
    out_path = h.path("never.bin")
    long_path = "/" + "d" * 259
    refused = [
        ([], "A subcommand is required"),
        (["capture", "--size", "1"], "--output is required"),
        (["capture", "--output", out_path], "--size is required (or --duration, or --raw)"),
        (["capture", "--duration", "1e3s", "-o", out_path], "expected a time: a number of seconds (10) or one with"),
        (["capture", "--duration", "0ms", "-o", out_path], "a time above 0"),
        (["capture", "--duration", "100000h", "-o", out_path], "more than the 1073741822 buffers"),
        (["capture", "--duration", "1s", "--size", "1", "-o", out_path], "excludes"),
        (["capture", "--duration", "1s", "--raw", "0 1 200 1 1 x"], "excludes"),
        (["capture", "--size", "0", "-o", out_path], "at least one 4 MiB buffer"),
        (["capture", "--size", "0MiB", "-o", out_path], "at least one 4 MiB buffer"),
        (["capture", "--size", "3MiB", "-o", out_path], "3145728 bytes is not a whole number of 4 MiB buffers"),
        (["capture", "--size", "1GB", "-o", out_path], "not a whole number of 4 MiB buffers"),
        (["capture", "--size", "4194305B", "-o", out_path], "not a whole number"),
        (["capture", "--size", "2XB", "-o", out_path], "unknown unit"),
        (["capture", "--size", "1.5GiB", "-o", out_path], "unknown unit"),
        (["capture", "--size", "many", "-o", out_path], "expected a number of 4 MiB buffers"),
        (["capture", "--size", "1073741823", "-o", out_path], "more than the 1073741822 buffers"),
        (["capture", "--size", "4PiB", "-o", out_path], "more than the 1073741822 buffers"),
        (["capture", "--size", "99999999999999999999999", "-o", out_path], "more than the 1073741822 buffers"),
        (["capture", "--size", "1", "--mode", "4", "-o", out_path], "--mode"),
        (["capture", "--size", "1", "--bandwidth", "49", "-o", out_path], "--bandwidth"),
        (["capture", "--size", "1", "--bandwidth", "201", "-o", out_path], "--bandwidth"),
        (["capture", "--size", "1", "-o", h.path("a+b.bin")], "holds '+' at position"),
        (["capture", "--size", "1", "-o", h.path("a,b.bin")], "holds ',' at position"),
        # Wine hands the program the ANSI code page's byte for the letter.
        (["capture", "--size", "1", "-o", h.path("caf\u00e9.bin")], "holds byte 0x"),
        (["capture", "--size", "1", "-o", " lead.bin"], "begins with a space"),
        (["capture", "--size", "1", "-o", long_path], "has 260 characters; the library takes at most 259"),
        (["capture", "--raw", "0 1 200 1 1 x", "--size", "1"], "excludes"),
        (["capture", "--raw", "0 1 200 1 1 x", "--output", "x"], "excludes"),
        (["capture", "--size", "1", "-o", out_path, "--stop-after", "-1"], "--stop-after"),
        (["capture", "--verbose", "--quiet", "--size", "1", "-o", out_path], "excludes"),
        (["capture", "--bogus"], "bogus"),
        (["verify"], "file is required"),
    ]
    for args, message in refused:
        # A library that does not exist: a refused command line never loads it.
        rc, out, err = h.run(["--library", h.path("no-such-library")] + args, library=False)
        check(rc == USAGE, f"{args}: exit status {USAGE}", f"got {rc}: {err.strip()}")
        check(message in err, f"{args}: says {message!r}", err.strip())
    check(not os.path.exists(out_path), "a refused capture makes no file")

    built = [
        (["--size", "1"], "0 1 200 0 1 "),
        (["--size", "256"], "0 256 200 0 1 "),
        (["--size", "1GiB"], "0 256 200 0 1 "),
        (["--size", "512MiB"], "0 128 200 0 1 "),
        (["--size", "512 mib"], "0 128 200 0 1 "),
        (["--size", "4194304B"], "0 1 200 0 1 "),
        (["--size", "4096KiB"], "0 1 200 0 1 "),
        (["--size", "4TiB"], "0 1048576 200 0 1 "),
        (["--size", "1073741822"], "0 1073741822 200 0 1 "),
                # The library is always asked for its report: --quiet filters it.
        (["--size", "2", "--mode", "3", "--bandwidth", "50", "--halt-on-error", "--quiet"], "3 2 50 1 1 "),
        (["--size", "2", "-m", "1", "-b", "120", "-H", "-v"], "1 2 120 1 1 "),
    ]
    # A time is the whole buffers the board's rate at the bandwidth fills in
    # it (200 - 10 x code MB/s), rounded up, and what that is comes first.
    timed = [
        (["--duration", "10s"], "0 477 200 0 1 ", "477 buffers, 1908.0 MiB, 10.003 s"),
        (["--duration", "500ms", "-b", "100"], "0 12 100 0 1 ", "12 buffers, 48.0 MiB, 0.503 s"),
        (["--duration", "2min", "-b", "55"], "0 1717 55 0 1 ", "(code 14: nominally 60 MB/s, 57.2 MiB/s): 1717 buffers"),
        # 4 MiB at 200 MB/s is 20.97152 ms: a whole buffer costs no second one.
        (["--duration", "20.97152ms"], "0 1 200 0 1 ", "1 buffer, 4.0 MiB"),
        (["--duration", "0.001ms"], "0 1 200 0 1 ", "1 buffer, 4.0 MiB"),
    ]
    for args, expected in built + [(args, expected) for args, expected, _ in timed]:
        path = h.path("dir with space/out (1).bin")
        rc, out, err = h.run(["capture", "--print-args", "-o", path] + args, library=False)
        check(rc == OK and out == expected + path + "\n", f"{args}: builds {expected!r}", f"{rc}: {out!r} {err}")
    for args, _, says in timed:
        rc, out, err = h.run(["capture", "--print-args", "-o", out_path] + args, library=False)
        check(says in err, f"{args}: says {says!r} before the capture", err)
    rc, out, err = h.run(["capture", "--print-args", "--raw", "anything at all"], library=False)
    check(rc == OK and out == "anything at all\n", "--raw is passed as it stands", out)

    rc, out, err = h.run(["--help"], library=False)
    check(rc == OK and "Exit status" in out and "capture: ended early" in out and "status: no board found" in out,
          "--help lists every exit status with its subcommands", out)
    # Each subcommand's help lists its own statuses and no other's.
    own = {
        "capture": {0, 2, 3, 4, 5, 6, 7, 14},
        "status": {0, 2, 3, 10, 11, 12, 13},
        "verify": {0, 1, 2, 8},
        "disk-check": {0, 2, 9, 14},
        "inspect": {0, 2, 8, 15},
        "convert": {0, 2, 8, 14, 15},
    }
    for command, statuses in own.items():
        rc, out, err = h.run([command, "--help"], library=False)
        listed = out.split("Exit status:")[-1]
        shown = {int(m) for m in re.findall(r"^  (\d+) ", listed, re.M)}
        check(rc == OK and shown == statuses, f"{command} --help: exit statuses {sorted(statuses)}",
              f"{sorted(shown)}\n{out}")


def case_verify(h):
    cases = [
        # name, bytes, status, expected output fragments
        ("whole", counting(0x12345678, 4096), OK, ["16384 bytes, 4096 words counting from 305419896: whole"]),
        ("wraps", counting(0xFFFFFFF0, 64), OK, ["whole"]),
        ("gap", counting(0, 100) + counting(104, 100), BROKEN,
         ["break at byte 400: expected 100 (0x00000064), found 104 (0x00000068): 4 words (16 bytes) skipped",
          "1 break, 4 words (16 bytes) skipped in all"]),
        ("two gaps", counting(7, 10) + counting(25, 10) + counting(43, 10), BROKEN,
         ["break at byte 40: expected 17", "break at byte 80: expected 35", "2 breaks, 16 words (64 bytes)"]),
        ("back", counting(0, 50) + counting(40, 10), BROKEN,
         ["break at byte 200: expected 50 (0x00000032), found 40 (0x00000028): the count went back by 10 words",
          "1 break, 0 words (0 bytes) skipped in all; the count went back once, by 10 words (40 bytes) in all"]),
        # A gap and a repeat of the same length, which a sum would call whole.
        ("gap and back", counting(0, 50) + counting(60, 20) + counting(70, 10), BROKEN,
         ["2 breaks, 10 words (40 bytes) skipped in all; the count went back once, by 10 words (40 bytes) in all"]),
        ("cut word", counting(0, 10) + b"\x0a\x00", BROKEN, ["a word cut short: 2 of its 4 bytes"]),
        ("empty", b"", BROKEN, ["0 bytes, no whole word"]),
        ("many breaks", b"".join(counting(i * 100, 2) for i in range(30)), BROKEN,
         ["... 19 more breaks", "29 breaks"]),
        ("one more break", b"".join(counting(i * 100, 2) for i in range(12)), BROKEN,
         ["... 1 more break\n", "11 breaks"]),
        ("one word", counting(0, 10) + counting(11, 10), BROKEN,
         ["found 11 (0x0000000B): 1 word (4 bytes) skipped", "1 break, 1 word (4 bytes) skipped in all"]),
    ]
    for name, data, status, fragments in cases:
        path = h.path(name.replace(" ", "-") + ".bin")
        with open(path, "wb") as f:
            f.write(data)
        rc, out = h.verify(path)
        check(rc == status, f"verify {name}: exit status {status}", f"got {rc}: {out}")
        for fragment in fragments:
            check(fragment in out, f"verify {name}: says {fragment!r}", out)
    rc, out = h.verify(h.path("missing.bin"))
    check(rc == UNREADABLE and "cannot read" in out, f"verify of a missing file: exit status {UNREADABLE}", out)

    # A device has no end to read to: it is read as far as --size asks, and
    # not at all without it. A regular file ends where it ends.
    whole = h.path("whole.bin")
    for args, status, fragment in [
        (["/dev/zero"], USAGE, "/dev/zero is a device, not a regular file or a pipe, so nothing says where it ends"),
        (["/dev/zero", "--size", "1"], BROKEN, "/dev/zero: 4194304 bytes, 1048576 words counting from 0"),
        ([whole, "--size", "1"], OK, "16384 bytes, 4096 words counting from 305419896: whole"),
        (["/dev/zero", "--size", "3MiB"], USAGE, "not a whole number of 4 MiB buffers"),
    ]:
        rc, out, err = h.run(["verify"] + args, library=False)
        check(rc == status and fragment in out + err, f"verify {args}: exit status {status}, says {fragment!r}",
              f"got {rc}: {out}{err}")

    # Standard input and a named pipe are read to their end, which their
    # writer sets; --size still bounds them. A folder is said to be one.
    stream = counting(0, 3 << 18)  # 3 MiB: more than one pipe's worth, less than a chunk
    fifo = h.path("verify.fifo")
    piped = [
        (["-"], stream, OK, "standard input: 3145728 bytes, 786432 words counting from 0: whole"),
        (["-"], counting(9, 10) + counting(30, 10), BROKEN, "standard input: 80 bytes"),
        (["-", "--size", "4MiB"], stream + stream, BROKEN, "standard input: 4194304 bytes"),
        (["-"], b"", BROKEN, "standard input: 0 bytes, no whole word"),
        ([h.work], None, UNREADABLE, "is a folder, not a capture file"),
    ]
    if not h.wine:
        os.mkfifo(fifo)
        piped.append(([fifo], stream, OK, "3145728 bytes, 786432 words counting from 0: whole"))
    for args, data, status, fragment in piped:
        feeder = None
        if fifo in args:
            def feed(data=data):
                with open(fifo, "wb") as f:
                    f.write(data)
            feeder = threading.Thread(target=feed, daemon=True)
            feeder.start()
        rc, out, err = h.run(["verify"] + args, library=False, stdin=data if fifo not in args else None)
        if feeder:
            feeder.join(TIMEOUT)
        check(rc == status and fragment in out + err, f"verify {args}: exit status {status}, says {fragment!r}",
              f"got {rc}: {out}{err}")


def case_status(h):
    def link(speed, width, speeds):
        return {"boards": [{"link": {"maxSpeed": speed, "speed": speed, "maxWidth": width, "width": width,
                                     "speedVector": speeds}}]}
    cases = [
        (None, OK, "PCI_Status: 4.08 (5.0 GT/s x8)"),
        (link(1, 1, 0), OK, "PCI_Status: 2.01 (2.5 GT/s x1)"),
        (link(3, 16, 0x0E), OK, "PCI_Status: 8.16 (8.0 GT/s x16)"),
        (NO_DRIVER_WORLD, NO_DRIVER, "PCI_Status: -1.00 (no driver: the library could not be opened)"),
        (NO_BOARD_WORLD, NO_BOARD, "PCI_Status: -2.00 (no board found)"),
    ]
    for world, status, text in cases:
        rc, out, err = h.run(["status"], world=world)
        check(rc == status, f"status {text}: exit status {status}", f"got {rc}: {out} {err}")
        check(text in out, f"status: says {text!r}", out)

    rc, out, err = h.run(["--library", h.path("no-such-library"), "status"], library=False)
    check(rc == NO_LIBRARY and "cannot load the library" in err, f"a missing library: exit status {NO_LIBRARY}", err)
    # A library that loads but is not ours.
    other = os.path.join(h.opts.runtime_library) if h.opts.runtime_library else None
    if other:
        rc, out, err = h.run(["--library", other, "status"], library=False)
        check(rc == NO_LIBRARY and "lacks one of" in err, f"a library without the exports: {NO_LIBRARY}", err)

    # Linux, as root: another user's file where this user's lock table goes
    # refuses the library, and the user is told which file, not "no driver".
    # A /dev/shm of the run's own keeps the planted file from every other
    # capture on the machine.
    if not h.wine and os.geteuid() == 0 and shutil.which("unshare"):
        planted = "/dev/shm/VEMO_LOCKS_DEVICE.0"
        plant = (f"mount -t tmpfs tmpfs /dev/shm && touch {planted} && chown 65534 {planted} && chmod 600 {planted}"
                 ' && exec "$@"')
        said = f"the library could not be opened: the lock table's file {planted} belongs to user 65534"
        for args, status in [(["status"], NO_DRIVER), (["capture", "-s", "1", "-o", h.path("refused.bin")], NOT_SET_UP)]:
            cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c", plant, "plant"] + h.stream_args(args)
            rc, out, err = h.run_command(cmd)
            check(rc == status and said in out + err and "no driver" not in out + err,
                  f"{args[0]} with another user's lock file in the way: exit status {status}, names the file",
                  f"got {rc}: {out}{err}")


def case_capture(h):
    """Captures that run to their end, and the answers that are not one."""
    # 100 ms at bandwidth 200 (200 MB/s) is 4.77 buffers: five, and a
    # capture sized by its time ends as one sized in buffers does.
    for size, args in [(1, ["--size", "1"]), (2, ["--size", "8MiB", "--halt-on-error"]), (5, ["--duration", "100ms"])]:
        check_complete(h, args, h.path(f"complete-{size}.bin"), LOSSLESS, f"capture of {size}", size)

    path = h.path("quiet.bin")
    rc, out, err = h.run(["capture", "-o", path, "--size", "1", "--quiet"], world=LOSSLESS)
    check(rc == OK and "Number of VEMO boards" not in out, "--quiet: no board report", out)

    not_set_up = [
        (NO_DRIVER_WORLD, ["--size", "1", "-o", h.path("x.bin")], -3, "Failed to initialize Ostrel API."),
        (NO_BOARD_WORLD, ["--size", "1", "-o", h.path("x.bin")], -4, "VEMO PCIe Board not found."),
        (LOSSLESS, ["--raw", ""], 1, ""),
        (LOSSLESS, ["--raw", "0 1 200"], -3, ""),
        (LOSSLESS, ["--raw", "0 1 200 1 1 +bad"], -5, ""),
    ]
    for world, args, result, message in not_set_up:
        rc, out, err = h.run(["capture"] + args, world=world)
        check(rc == NOT_SET_UP, f"{args}: exit status {NOT_SET_UP}", f"got {rc}\n{out}\n{err}")
        check(f"RunStream returned {result}:" in err, f"{args}: RunStream gives {result}", err)
        check(message in out, f"{args}: the library says {message!r}", out)
    check(not os.path.exists(h.path("x.bin")), "a capture that was not set up makes no file")


def case_raw(h):
    path = h.path("raw file.bin")
    rc, out, err = h.run(["capture", "--raw", f"0 1 200 1 1 {path}"], world=LOSSLESS)
    check(rc == OK and "RunStream returned 4" in err, "--raw capture of 1: exit status 0", f"got {rc}\n{out}\n{err}")
    rc, vout = h.verify(path)
    check(rc == OK, "--raw capture: the file verifies", vout)

    report = h.path("report-only.bin")
    rc, out, err = h.run(["capture", "--raw", f"0 0 200 0 1 {report}"], world=LOSSLESS)
    check(rc == OK and "board report only" in err, "--raw with size 0: the board report, exit status 0", err)
    check("Link width negotiated" in out, "--raw with size 0: the board report is printed", out)
    check(not os.path.exists(report), "--raw with size 0: no file")


def case_stop_after(h):
    path = h.path("stopped.bin")
    rc, out, err = h.run(["capture", "--size", "64", "--stop-after", "3", "-o", path], world=SLOW)
    check(rc == ENDED_EARLY, f"--stop-after: exit status {ENDED_EARLY}", f"got {rc}\n{out}\n{err}")
    check("ended early" in err, "--stop-after: says the capture ended early", err)
    check_whole_halves(h, path, "--stop-after")


def error_world(halves):
    return {"boards": [{"data": {"mode": "lossless", "errorHalves": halves}}]}


def last_json(text):
    """The --stats line: the last line of `text` that is a JSON object."""
    for line in reversed(text.strip().splitlines()):
        if line.startswith("{"):
            try:
                return json.loads(line)
            except ValueError:
                return None
    return None


def private_folders(h):
    """The capture's own folders in the temporary folder the host starts from."""
    temp = library_temp_folder(h)
    return {os.path.join(temp, n) for n in os.listdir(temp) if n.startswith("vemo-stream-")}


def check_loss(h, what, rc, out, err, status, says=(), stats=None, shown=(), stats_text=None):
    """One loss path's outcome: the exit status, what vemo-stream says on
    standard error, what the library showed, and fields of the stats line
    (on standard output, or in `stats_text`)."""
    check(rc == status, f"{what}: exit status {status}", f"got {rc}\n{out[-3000:]}\n{err[-3000:]}")
    for fragment in says:
        check(fragment in err, f"{what}: says {fragment!r}", err[-3000:])
    for fragment in shown:
        check(fragment in out + err, f"{what}: the library's {fragment!r} is shown", (out + err)[-3000:])
    if stats is not None:
        line = last_json(out if stats_text is None else stats_text)
        check(line is not None, f"{what}: a stats line", out[-2000:])
        for key, expected in (stats.items() if line else []):
            got = line.get(key)
            ok = expected(got) if callable(expected) else got == expected
            shown = expected.__doc__ if callable(expected) else repr(expected)
            check(ok, f"{what}: stats {key} is {shown}", f"{got!r} in {line}")
        return line
    return None


# What a loss on the stand-in adds to the library's own account of it.
STAND_IN_LOSS = "on the stand-in a busy machine may be the cause, as well as the bandwidth"


def is_list_of(n):
    def test(v):
        return isinstance(v, list) and len(v) == n
    test.__doc__ = f"a list of {n}"
    return test


def errors_said(n):
    return "1 data error occurred" if n == 1 else f"{n} data errors occurred"


def case_data_errors(h):
    """Data errors are told by the library's own count, whatever became of
    the shared temporary folder: each capture's log is written to a folder of
    its own and kept beside the output."""
    shared = library_temp_folder(h)
    planted = os.path.join(shared, "iqerrors")

    def clear():
        if os.path.lexists(planted):
            if os.path.isdir(planted) and not os.path.islink(planted):
                shutil.rmtree(planted)
            else:
                os.remove(planted)

    def plant_fifo():
        os.mkfifo(planted)

    def plant_link():
        with open(h.path("victim"), "w") as f:
            f.write("keep")
        os.symlink(h.path("victim"), planted)

    def plant_forged():
        with open(planted, "w") as f:
            f.write("1.000\n2.000\n")

    def fifo_empty():
        fd = os.open(planted, os.O_RDONLY | os.O_NONBLOCK)
        try:
            return os.read(fd, 100) == b""
        finally:
            os.close(fd)

    long_folder = h.path("t" * (251 - len(h.path(""))))
    os.makedirs(long_folder)
    two_times = r"\d+\.\d{3}\n\d+\.\d{3}\n"
    cases = [
        # name, args, world, environment, plant, data errors, halted, log kept (a pattern), still there
        # The halting error lies past the first halves, so that the file holds
        # some (the stand-in may flag the half before the one named).
        ("halted", ["--size", "4", "-H"], error_world([6]), None, None, 1, True, r"Err", None),
        ("tolerated", ["--size", "4"], error_world([3, 5]), None, None, 2, False, two_times, None),
        ("forged times in the shared folder, a clean capture", ["--size", "2"], LOSSLESS, None, plant_forged, 0,
         False, None, lambda: open(planted).read() == "1.000\n2.000\n"),
        ("forged times in the shared folder", ["--size", "4"], error_world([3, 5]), None, plant_forged, 2, False,
         two_times, lambda: open(planted).read() == "1.000\n2.000\n"),
    ]
    if not h.wine:
        # Wine keeps its own %TEMP% whatever TMPDIR says.
        cases += [
            ("TMPDIR missing", ["--size", "4"], error_world([3, 5]), {"TMPDIR": h.path("no-such-folder")}, None, 2,
             False, two_times, None),
            ("TMPDIR too long for the library", ["--size", "4"], error_world([3, 5]), {"TMPDIR": long_folder}, None,
             2, False, two_times, None),
            ("a pipe planted as iqerrors", ["--size", "4", "-H"], error_world([6]), None, plant_fifo, 1, True, r"Err",
             fifo_empty),
            ("a link planted as iqerrors", ["--size", "4"], error_world([3, 5]), None, plant_link, 2, False,
             two_times, lambda: open(h.path("victim")).read() == "keep"),
        ]
    for name, args, world, env, plant, errors, halted, kept, intact in cases:
        clear()
        if plant:
            plant()
        path = h.path("errors.bin")
        for old in (path, path + ".iqerrors"):
            if os.path.exists(old):
                os.remove(old)
        rc, out, err = h.run(["capture", "-o", path, "--stats"] + args, world=world, extra_env=env)
        status = DATA_ERRORS if errors else OK
        says = [errors_said(errors), STAND_IN_LOSS] if errors else ["the capture ran to its end"]
        if env:
            says.append("cannot hold the capture's own folder")
        check_loss(h, name, rc, out, err, status, says,
                   {"dataErrors": errors, "halted": halted, "errorTimes": is_list_of(0 if halted else errors),
                    "errorTimesComplete": not halted, "standIn": True,
                    "errorLog": path + ".iqerrors" if kept else None})
        if errors:
            # The figures the system tells: no load average on Windows.
            figures = r"\(\d+ processors\)" if h.wine else r"\(load average \d+\.\d\d over the last minute on \d+ processors\)"
            check(re.search(r"so a loaded machine " + figures + " loses data where a real board would not$", err.strip()),
                  f"{name}: the machine's load is told last, with its figures", err[-2000:])
        else:
            check(STAND_IN_LOSS not in err, f"{name}: no word of the machine's load without a loss", err[-2000:])
        text = open(path + ".iqerrors").read() if os.path.exists(path + ".iqerrors") else None
        if kept:
            check(text is not None and re.fullmatch(kept, text), f"{name}: the log beside the output holds {kept!r}",
                  repr(text))
        else:
            check(text is None, f"{name}: no log beside the output", repr(text))
        if intact:
            check(intact(), f"{name}: what was planted is left as it was")
        check_whole_halves(h, path, name)
    clear()
    check(not private_folders(h), "every capture's own folder is gone", str(private_folders(h)))

    # More errors than the log keeps times of: the count is the library's.
    null = "NUL" if h.wine else "/dev/null"
    # Every other half flagged: a flag on consecutive halves is one error.
    rc, out, err = h.run(["capture", "-o", null, "--size", "410", "-q", "--stats", "--error-log", "null.iqerrors"],
                         world=error_world(list(range(4, 804, 2))))
    check_loss(h, "400 errors", rc, out, err, DATA_ERRORS, ["400 data errors occurred"],
               {"dataErrors": 400, "errorTimes": is_list_of(256), "errorTimesComplete": False,
                "outputKind": "device", "errorLog": "null.iqerrors"})
    kept = os.path.join(h.work, "null.iqerrors")
    check(os.path.exists(kept) and len(open(kept).read().split()) == 256,
          "400 errors to a device: the log is kept where --error-log asks", kept)

    # The library cannot write its log at all (its own folder holds a folder
    # of that name): the count still tells the errors.
    before = private_folders(h)
    path = h.path("no-log.bin")
    p = h.start(["capture", "--size", "64", "-o", path, "--stats"],
                {"boards": [{"data": dict(SLOW["boards"][0]["data"], errorHalves=[3, 4])}]})
    started = wait_for_bytes(path, 3 * HALF, p, TIMEOUT)
    check(started, "no log: the capture reaches its file")
    for folder in private_folders(h) - before:
        os.mkdir(os.path.join(folder, "iqerrors"))
    if started:
        os.kill(p.pid, signal.SIGINT)
    rc, out, err = finish(p)
    check_loss(h, "no log", rc, out, err, DATA_ERRORS,
               ["2 data errors occurred", "the library could not write their times"],
               {"dataErrors": 2, "errorTimes": [], "errorTimesComplete": False, "errorLog": None},
               ["Could not open error list file."])
    check_whole_halves(h, path, "no log")


def case_two_boards(h):
    """Two captures at once, one per board: the one with errors tells its
    own, the clean one none of them."""
    world = {"boards": [{"data": SLOW["boards"][0]["data"]},
                        {"bus": 4, "data": {"mode": "lossless", "errorHalves": [3, 5]}}]}
    clean = h.path("clean.bin")
    p = h.start(["capture", "--size", "64", "-o", clean, "--stats"], world, stdin=b"0\n")
    started = wait_for_bytes(clean, HALF, p, TIMEOUT)
    check(started, "two boards: the clean capture reaches its file")
    flagged = h.path("flagged.bin")
    rc, out, err = h.run(["capture", "--size", "2", "-o", flagged, "--stats"], world=world, stdin=b"1\n")
    check_loss(h, "two boards: the capture with errors", rc, out, err, DATA_ERRORS, ["2 data errors occurred"],
               {"dataErrors": 2, "board": {"count": 2, "index": None, "location": None}},
               ["Select Board(0-1): "])
    if started:
        os.kill(p.pid, signal.SIGINT)
    rc, out, err = finish(p)
    check_loss(h, "two boards: the clean capture", rc, out, err, ENDED_EARLY, ["the capture ended early"],
               {"dataErrors": 0, "errorTimes": [], "errorLog": None})
    check(not os.path.exists(clean + ".iqerrors"), "two boards: no log beside the clean capture")
    check_whole_halves(h, clean, "two boards: the clean capture")
    check_whole_halves(h, flagged, "two boards: the capture with errors")


def is_seconds(v):
    """a number of seconds"""
    return isinstance(v, (int, float)) and not isinstance(v, bool) and v >= 0


def case_one_file(h):
    """Two captures into one file, one per board: the second is refused
    before anything is loaded or emptied and says whose the file is; the
    first goes on and ends whole, its data flushed. A file that another
    writer adds to while a capture runs is a failed capture."""
    world = {"boards": [{"data": SLOW["boards"][0]["data"]}, {"bus": 4, "data": {"mode": "lossless"}}]}
    shared = h.path("shared.bin")
    p = h.start(["capture", "--size", "64", "-o", shared, "--stats"], world, stdin=b"0\n")
    started = wait_for_bytes(shared, HALF, p, TIMEOUT)
    check(started, "one file: the first capture reaches its file")
    before = os.path.getsize(shared) if started else 0
    rc, out, err = h.run(["capture", "--size", "1", "-o", shared, "--stats"], world=world, stdin=b"1\n")
    # Under wine the holder is named by its Windows process id.
    holder = "process " if h.wine else f"process {p.pid} (vemo-stream)"
    check_loss(h, "one file: the second capture", rc, out, err, NOT_SET_UP,
               [f"no capture: {shared} is the output of another capture: {holder}",
                "holds its lock; nothing was loaded, and the file was left as it is"])
    check(out == "", "one file: the second loads nothing: no board report, no stats line", out)
    check(os.path.getsize(shared) >= before, "one file: the first capture's file is not emptied")
    if started:
        os.kill(p.pid, signal.SIGINT)
    rc, out, err = finish(p)
    check_loss(h, "one file: the first capture", rc, out, err, ENDED_EARLY, ["the capture ended early"],
               {"firstWriteFailure": None, "syncSeconds": is_seconds})
    check_whole_halves(h, shared, "one file: the first capture")
    rc, out, err = h.run(["capture", "--size", "1", "-o", shared, "--stats"], world=LOSSLESS)
    check_loss(h, "one file: a capture once the first has ended", rc, out, err, OK, [], {"bytes": BUFFER})

    # Data of someone else's among the capture's: the file ends past the
    # halves counted.
    mixed = h.path("mixed.bin")
    p = h.start(["capture", "--size", "64", "-o", mixed, "--stats"], SLOW)
    started = wait_for_bytes(mixed, HALF, p, TIMEOUT)
    check(started, "another writer: the capture reaches its file")
    end = 100 * BUFFER + len(b"another writer")
    if started:
        with open(mixed, "r+b") as f:
            f.seek(100 * BUFFER)
            f.write(b"another writer")
        os.kill(p.pid, signal.SIGINT)
    rc, out, err = finish(p)
    check_loss(h, "another writer", rc, out, err, WRITE_FAILED,
               [f"a write to {mixed} failed: the file holds more bytes than the halves counted: another writer "
                f"mixed data into it; it holds {end} bytes", "more than the"],
               {"bytes": end, "firstWriteFailure": lambda v: bool(v) and v.get("byte") == end})

    # A device is not claimed, nor flushed.
    rc, out, err = h.run(["capture", "--size", "1", "-o", null_device(h), "--stats"], world=LOSSLESS)
    check_loss(h, "the null device", rc, out, err, OK, [], {"outputKind": "device", "syncSeconds": None})


def null_device(h):
    return "NUL" if h.wine else "/dev/null"


def read_only_mount(h, folder):
    """A command prefix that runs a program with `folder` a read-only file
    system of its own (a mount namespace); None where none can be made."""
    os.makedirs(folder, exist_ok=True)
    prefix = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o ro vemo-ro "$0" && exec "$@"', folder]
    try:
        ok = subprocess.run(prefix + ["true"], capture_output=True, timeout=TIMEOUT).returncode == 0
    except OSError:
        ok = False
    return prefix if ok else None


def case_output_refused(h):
    """An output that cannot be opened is refused with the system's reason
    before the library is loaded (no board report): status 2 for a path that
    names no file's place, 14 for a file that cannot be written. Nothing is
    made, and a file that was there is left as it is."""
    plain = h.path("plain")
    write(plain, b"a file")
    os.makedirs(h.path("folder"), exist_ok=True)
    # (what, path, command prefix, process set-up, status, what it says)
    rows = [
        ("a missing folder", h.path("missing/out.bin"), [], None, USAGE, ["there is no folder"]),
        ("a folder", h.path("folder"), [], None, USAGE, ["is a folder; the output must be a file"]),
        ("a file as its folder", os.path.join(plain, "out.bin"), [], None, USAGE, ["is not a folder"]),
    ]
    if not h.wine:
        locked = h.path("locked")
        os.makedirs(locked)
        os.chmod(locked, 0o555)
        # As root the folder's mode binds nobody, so the program runs as nobody.
        drop = (lambda: os.setuid(65534)) if os.geteuid() == 0 else None
        rows.append(("no permission", os.path.join(locked, "out.bin"), [], drop, CANNOT_WRITE,
                     ["Permission denied"]))
        ro = read_only_mount(h, h.path("read-only"))
        if ro is None:
            print("note: no mount namespace here; the read-only file system is not tried", flush=True)
        else:
            rows.append(("a read-only file system", h.path("read-only/out.bin"), ro, None, CANNOT_WRITE,
                         ["Read-only file system"]))
    for what, path, prefix, preexec, status, says in rows:
        cmd = prefix + h.stream_args(["capture", "--size", "1", "-o", path, "--stats"])
        rc, out, err = h.run_command(cmd, LOSSLESS, preexec=preexec)
        check_loss(h, f"output refused, {what}", rc, out, err, status,
                   [f"vemo-stream: no capture: cannot open the output {path} for writing: "] + says)
        check(out == "", f"output refused, {what}: nothing is loaded, no board report", out)
        check(not os.path.exists(path) or os.path.isdir(path), f"output refused, {what}: no file is made")
    check(open(plain, "rb").read() == b"a file", "output refused: the file in the way is untouched")


# Three boards told apart by their streams: board 2's is not the counting
# stream, so a capture of it does not verify.
THREE_BOARDS = {"boards": [{"data": {"mode": "lossless"}}, {"bus": 4, "data": {"mode": "lossless"}},
                           {"bus": 5, "data": {"mode": "lossless", "pattern": "random"}}]}
THREE_LISTED = "0 (03:00.0), 1 (04:00.0), 2 (05:00.0)"


def case_board(h):
    """--board N answers the library's board prompt from the host's side; an
    index that names no board is refused before any capture, also with one
    board, where the library itself would take board 0 without asking."""
    # (what, world, index, exit status, board in the stats, the capture verifies)
    captures = [
        ("--board 0 of three", THREE_BOARDS, "0", {"count": 3, "index": 0, "location": "03:00.0"}, True),
        ("--board 2 of three", THREE_BOARDS, "2", {"count": 3, "index": 2, "location": "05:00.0"}, False),
        ("--board 0 of one", LOSSLESS, "0", {"count": 1, "index": 0, "location": "03:00.0"}, True),
    ]
    for what, world, index, board, counting in captures:
        path = h.path(f"board-{index}-{len(world['boards'])}.bin")
        # An answer the user's standard input holds is not the one taken.
        rc, out, err = h.run(["capture", "--board", index, "--size", "1", "-o", path, "--stats"], world=world,
                             stdin=b"1\n")
        check_loss(h, what, rc, out, err, OK, ["the capture ran to its end"], {"board": board, "bytes": BUFFER})
        if len(world["boards"]) > 1:
            check(out.count("Select Board(0-2): ") == 1 and f"Select Board(0-2): {index}\n" in out,
                  f"{what}: the capture's prompt is shown once, with the answer", out)
        check(out.count("Number of VEMO boards") == 1, f"{what}: nothing of the board check is shown", out)
        if os.path.exists(path):
            rc, vout = h.verify(path)
            check((rc == OK) == counting, f"{what}: the capture is of board {index}'s stream", vout)

    # Refused: nothing runs, nothing is written, an existing output stays.
    kept = h.path("kept.bin")
    refusals = [
        ("--board 3 of three", THREE_BOARDS, "3", f"there are 3 boards, 0 to 2: {THREE_LISTED}"),
        ("--board 1 of one", LOSSLESS, "1", "there is one board: 0 (03:00.0)"),
    ]
    for what, world, index, listed in refusals:
        for path in (h.path("refused.bin"), kept):
            write(kept, b"old capture")
            rc, out, err = h.run(["capture", "--board", index, "--size", "1", "-o", path, "--stats"], world=world)
            check_loss(h, what, rc, out, err, USAGE, [f"--board {index} names no board: {listed}"])
            check(out == "", f"{what}: nothing of the library's text and no stats line", out)
        check(not os.path.exists(h.path("refused.bin")), f"{what}: no file")
        check(open(kept, "rb").read() == b"old capture", f"{what}: the file that was there is untouched")

    for bad in ["-1", "x", "1.5", "4294967296"]:
        rc, out, err = h.run(["capture", "--board", bad, "--size", "1", "-o", h.path("bad.bin")], world=THREE_BOARDS)
        check(rc == USAGE and "--board" in err and "board index" in err, f"--board {bad}: refused as it is read",
              f"got {rc}\n{err}")

    # The board check's own failures say what it found, and write nothing.
    for what, world, says in [("no driver", NO_DRIVER_WORLD, "RunStream returned -3: the library could not be opened"),
                              ("no board", NO_BOARD_WORLD, "RunStream returned -4: no board found")]:
        rc, out, err = h.run(["capture", "--board", "0", "--size", "1", "-o", h.path("none.bin")], world=world)
        check_loss(h, f"--board with {what}", rc, out, err, NOT_SET_UP, ["no capture: the board check failed: " + says])
        check(not os.path.exists(h.path("none.bin")), f"--board with {what}: no file")

    # --raw, --quiet and standard output take it the same way.
    path = h.path("raw.bin")
    rc, out, err = h.run(["capture", "--board", "1", "--raw", f"0 1 200 0 1 {path}", "--stats"], world=THREE_BOARDS)
    check_loss(h, "--board with --raw", rc, out, err, OK, [], {"board": {"count": 3, "index": 1, "location": "04:00.0"}})
    p, consumer = start_streaming(h, ["--board", "1", "--size", "2", "-q"], THREE_BOARDS)
    rc, got, err = end_streaming(p, consumer)
    check(rc == OK, "--board to standard output, quiet: exit status 0", err)
    check_stream(h, got, "--board to standard output", 2 * BUFFER)
    check(err.startswith("Select Board(0-2): 1\nvemo-stream: the capture ran to its end"),
          "--board, quiet: only the prompt and its answer of the library's text", err)


def case_busy(h):
    """A channel whose lock another process holds: the library's own "Failed
    to program DMA engine.", and the host says what it means."""
    taken = "is taken by another process's capture"
    holder = LockChild(h.command(h.opts.lock_child, []), h.env(), TIMEOUT)
    try:
        check(holder.ask("create") == "ok", "another process opens the lock table")
        check(holder.ask("acquire dma_lock.0.0") == "true", "another process takes board 0's channel")
        # (what, world, arguments, standard input, what vemo-stream says)
        cases = [
            ("one board", LOSSLESS, [], b"",
             f"busy: the DMA channel of board 0 (03:00.0) {taken}; wait for that capture to end, or stop it"),
            ("--board 0", THREE_BOARDS, ["--board", "0"], b"", f"busy: the DMA channel of board 0 (03:00.0) {taken};"),
            ("board 0 typed at the prompt", THREE_BOARDS, [], b"0\n",
             f"busy: the DMA channel of board 0 (03:00.0) {taken}; if that is the board you chose"),
        ]
        for what, world, args, stdin, says in cases:
            path = h.path("busy.bin")
            rc, out, err = h.run(["capture", "--size", "1", "-o", path] + args, world=world, stdin=stdin)
            check_loss(h, f"busy, {what}", rc, out, err, NOT_SET_UP,
                       ['(the library says "Failed to program DMA engine.")', says],
                       shown=["Failed to program DMA engine."])
        rc, out, err = h.run(["capture", "--size", "1", "-o", h.path("free.bin"), "--board", "1"], world=THREE_BOARDS)
        check(rc == OK and "busy:" not in err, "another board's channel is free", f"got {rc}\n{err}")
        check(holder.ask("release dma_lock.0.0") == "ok", "the other process gives the channel back")
        check(holder.exit() == 0, "the other process ends cleanly")
    finally:
        holder.kill()
    check_complete(h, ["--size", "1"], h.path("after.bin"), LOSSLESS, "busy: once the channel is free", 1)


def serve_fifo(path, keep):
    """A reader of the named pipe at `path` in a thread: it reads `keep`
    bytes (all, when None) and leaves. Returns the thread and what it read.
    The pipe has its reader before this returns, so that a capture started
    next finds it however late the thread runs; until the first bytes come,
    a writer of the test's own that writes nothing keeps the reader from
    reading an end."""
    got = bytearray()
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    held = [os.open(path, os.O_WRONLY | os.O_NONBLOCK)]
    os.set_blocking(fd, True)

    def run():
        with open(fd, "rb") as f:
            while keep is None or len(got) < keep:
                chunk = f.read(65536 if keep is None else min(65536, keep - len(got)))
                if held:
                    os.close(held.pop())
                if not chunk:
                    break
                got.extend(chunk)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, got


def case_write_failure(h):
    """Outputs that take less than the capture: each is status 7 with the
    reason, the report printed and the place of the first failure."""
    def limit():
        # Writes past 3 MiB fail; SIGXFSZ is left as it is, for the host to ignore.
        resource.setrlimit(resource.RLIMIT_FSIZE, (3 << 20, 3 << 20))

    limited = h.path("limited.bin")
    rc, out, err = h.run_command(h.stream_args(["capture", "--size", "2", "-o", limited, "--stats"]), LOSSLESS,
                                 preexec=limit)
    # The file ends where the first failed write began: one whole half.
    check_loss(h, "a file size limit", rc, out, err, WRITE_FAILED, ["failed: File too large"],
               {"outputKind": "file", "bytes": HALF, "firstWriteFailure": failed_at(HALF, "File too large")},
               ["Failed to write", "MB written to", f"The file ends at byte {HALF}, after 1 whole halves."])
    check_whole_halves(h, limited, "a file size limit")

    rc, out, err = h.run(["capture", "--size", "2", "-o", "/dev/full", "--stats"], world=LOSSLESS)
    check_loss(h, "/dev/full", rc, out, err, WRITE_FAILED, ["a write to /dev/full failed: No space left on device"],
               {"outputKind": "device", "bytes": 0, "firstWriteFailure": failed_at(0, "No space left on device")},
               ["Failed to write", "bytes to /dev/full: No space left on device. The file ends at byte 0"])

    # A named pipe whose reader leaves after a megabyte; one that reads it all.
    fifo = h.path("fifo")
    os.mkfifo(fifo)
    t, got = serve_fifo(fifo, 1 << 20)
    rc, out, err = h.run(["capture", "--size", "2", "-o", fifo, "--stats"], world=LOSSLESS)
    t.join(TIMEOUT)
    # A pipe cannot take back what it took of the half (what its reader had,
    # and what it held when the reader left).
    def at_least_read(v):
        return bool(v) and v["byte"] >= len(got) and v["reason"].startswith("Broken pipe; the ") and \
            v["reason"].endswith(" bytes it wrote of that half could not be cut off again")
    at_least_read.__doc__ = "at the bytes the reader had or later, the half's part told"
    check_loss(h, "a pipe whose reader leaves", rc, out, err, WRITE_FAILED, ["failed: Broken pipe"],
               {"outputKind": "pipe", "firstWriteFailure": at_least_read},
               ["Failed to write", "Total time for transfer and storage"])
    t, got = serve_fifo(fifo, None)
    rc, out, err = h.run(["capture", "--size", "2", "-o", fifo, "--stats"], world=LOSSLESS)
    t.join(TIMEOUT)
    check_loss(h, "a pipe read to its end", rc, out, err, OK, ["the capture ran to its end"],
               {"outputKind": "pipe", "bytes": 2 * BUFFER, "firstWriteFailure": None})
    check(bytes(got) == counting(HALF // 2, 2 * BUFFER // 4), "a pipe read to its end: the reader got the stream",
          f"{len(got)} bytes")

    # A small file system that fills (as root, in a mount namespace of its own).
    if os.geteuid() == 0 and shutil.which("unshare"):
        out_path = os.path.join(h.path("small"), "full.bin")
        rc, out, err, copy = run_on_small_file_system(h, h.path("small"), 6, [
            "capture", "--size", "4", "-o", out_path, "--stats", "--allow-short"], out_path)
        line = check_loss(h, "a full disk", rc, out, err, WRITE_FAILED, ["failed: No space left on device"],
                          {"outputKind": "file",
                           "firstWriteFailure": lambda v: v and v["reason"] == "No space left on device"},
                          ["Failed to write", "The file ends at byte"])
        check_whole_halves(h, copy, "a full disk")
        if line and line.get("firstWriteFailure") and os.path.exists(copy):
            place = line["firstWriteFailure"]
            check(place["byte"] == os.path.getsize(copy) == place["halves"] * HALF == line["bytes"],
                  "a full disk: the file ends where the stats place the failure", f"{place}, {os.path.getsize(copy)}")


def run_on_small_file_system(h, folder, mib, args, keep):
    """vemo-stream run with a tmpfs of `mib` MiB on `folder` (as root); the
    file `keep` in it is copied beside it before the file system goes.
    Linux: in a mount namespace of its own. Under wine the persistent wine
    server opens the program's files, so the file system is mounted where
    the server sees it too, and taken off again afterwards."""
    os.makedirs(folder)
    copy = folder + "-copy" + os.path.splitext(keep)[1]
    if not h.wine:
        script = (f"mount -t tmpfs -o size={mib}m tmpfs {folder} && \"$@\"; status=$?; "
                  f"cp {keep} {copy} 2>/dev/null; exit $status")
        cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"] + h.stream_args(args)
        return h.run_command(cmd, LOSSLESS) + (copy,)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={mib}m", "tmpfs", folder], check=True)
    try:
        result = h.run(args, world=LOSSLESS)
        if os.path.exists(keep):
            shutil.copyfile(keep, copy)
        return result + (copy,)
    finally:
        subprocess.run(["umount", "-l", folder])


def case_full_disk(h):
    """A dead output ends the capture: a long one (2000 buffers, over a
    minute of the board's stream) onto a 24 MiB file system stops at the
    first write the full disk refuses, within the halves the ring holds
    behind it, with status 7 and the file whole up to where the disk filled."""
    if os.geteuid() != 0 or not shutil.which("unshare" if not h.wine else "mount"):
        print("skipped: a small file system needs root", flush=True)
        return
    # Without --allow-short a capture larger than the free space is refused
    # with both figures, and no file is made. Wine tells the free space of
    # its drive's root, not of a file system mounted below it, so there the
    # capture is not refused and the disk's end is all it meets.
    refused_path = os.path.join(h.path("smaller"), "refused.bin")
    rc, out, err, _ = run_on_small_file_system(h, h.path("smaller"), 8, [
        "capture", "--size", "4", "-o", refused_path], refused_path)
    check(h.wine or rc == CANNOT_WRITE and re.search(r"no capture: the capture's 16\.0 MiB \(16777216 bytes\) is more than the "
                                           r"[0-8]\.\d MiB \(\d+ bytes\) free", err),
          f"a capture larger than the free space: refused with status {CANNOT_WRITE} and both figures", f"{rc}: {err}")
    check(h.wine or "Number of VEMO boards" not in out + err, "a capture larger than the free space: nothing was loaded", out)
    asked = 2 * 2000 + 2
    out_path = os.path.join(h.path("small"), "full.bin")
    rc, out, err, copy = run_on_small_file_system(h, h.path("small"), 24, [
        "capture", "--size", "2000", "-o", out_path, "--stats", "--allow-short"], out_path)
    line = check_loss(h, "a full disk under a long capture", rc, out, err, WRITE_FAILED,
                      ["failed: No space left on device"] +
                      ([] if h.wine else ["--allow-short: the capture's 8000.0 MiB", "the capture ends where it is full"]),
                      {"outputKind": "file", "askedBuffers": 2000,
                       "firstWriteFailure": lambda v: bool(v) and v["reason"] == "No space left on device"},
                      ["Failed to write", "The file ends at byte"])
    check_whole_halves(h, copy, "a full disk under a long capture")
    if not line or not line.get("firstWriteFailure") or not os.path.exists(copy):
        return
    kept, result = line["halves"], line["result"]
    check(0 < kept * HALF <= 24 << 20 and os.path.getsize(copy) == kept * HALF == line["firstWriteFailure"]["byte"],
          "a full disk under a long capture: the file ends where the disk filled", f"{line}")
    # The failed half and the ones before it were counted; behind it the ring
    # holds at most 511, and the loop takes one more before it sees the stop.
    check(kept + 3 <= result <= kept + 2 + 512 < asked // 4,
          "a full disk under a long capture: it ended within a ring's halves of the failure",
          f"RunStream returned {result} of {asked}, the file holds {kept} halves")
    check(f"The file ends at byte {kept * HALF}, after {kept} whole halves." in out,
          "a full disk under a long capture: the library's line places the end", out[-2000:])


class Consumer:
    """A live consumer of a capture's standard output: a thread that reads
    it as it comes (all of it, or `keep` bytes and then leaves)."""

    def __init__(self, stream, keep=None):
        self.stream = stream
        self.got = bytearray()
        self.keep = keep
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.keep is None or len(self.got) < self.keep:
            chunk = self.stream.read1(65536 if self.keep is None else min(65536, self.keep - len(self.got)))
            if not chunk:
                break
            self.got.extend(chunk)
        if self.keep is not None:
            self.stream.close()

    def wait_for(self, n, process):
        deadline = time.monotonic() + TIMEOUT
        while len(self.got) < n and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        return len(self.got) >= n

    def join(self):
        self.thread.join(TIMEOUT)
        return bytes(self.got)


def read_until(stream, wanted):
    """What a process's stream shows up to and with `wanted` (less when it
    ends first)."""
    shown = b""
    while wanted not in shown:
        chunk = stream.read1(65536)
        if not chunk:
            break
        shown += chunk
    return shown


def start_streaming(h, args, world, keep=None):
    """vemo-stream capture -o - with a live consumer; returns the process and
    the consumer."""
    p = subprocess.Popen(h.stream_args(["capture", "-o", "-"] + args), env=h.env(world), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=h.work)
    return p, Consumer(p.stdout, keep)


def end_streaming(p, consumer):
    got = consumer.join()
    try:
        err = p.stderr.read()
        p.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        p.kill()
        err = p.stderr.read()
        p.wait()
    return p.returncode, got, text(err)


def check_stream(h, got, what, whole=None):
    """What the consumer got: whole halves of the counting stream (mode 0)."""
    path = write(h.path("streamed.bin"), got)
    check(len(got) > 0 and len(got) % HALF == 0, f"{what}: the consumer got whole halves", f"{len(got)} bytes")
    if whole is not None:
        check(len(got) == whole, f"{what}: the consumer got {whole} bytes", f"{len(got)}")
    if got:
        rc, out = h.verify(path)
        check(rc == OK, f"{what}: what the consumer got verifies", out)


def case_stdout(h):
    """--output -: standard output holds exactly what a file capture of the
    same world holds, and nothing else; every word of text goes to standard
    error."""
    for mode in (0, 2):
        path = h.path(f"file-{mode}.bin")
        rc, out, err = h.run(["capture", "-o", path, "--size", "2", "-m", str(mode)], world=LOSSLESS)
        check(rc == OK, f"mode {mode}: the file capture", err)
        p, consumer = start_streaming(h, ["--size", "2", "-m", str(mode), "--stats"], LOSSLESS)
        rc, got, err = end_streaming(p, consumer)
        check_loss(h, f"-o - in mode {mode}", rc, "", err, OK, ["standard output holds 8.0 MiB"],
                   {"outputKind": "stdout", "bytes": 2 * BUFFER, "output": "standard output"},
                   ["Number of VEMO boards", "Elapsed time for data transfer"], stats_text=err)
        with open(path, "rb") as f:
            check(got == f.read(), f"-o - in mode {mode}: the consumer got byte for byte the file capture's bytes",
                  f"{len(got)} bytes")

    if not h.wine:
        # Standard output named by a path is the same stream.
        rc, got, err = h.run(["capture", "-o", "/dev/stdout", "--size", "2"], world=LOSSLESS, raw=True)
        check(rc == OK and got == open(h.path("file-0.bin"), "rb").read(),
              "-o /dev/stdout: standard output holds the capture and nothing else", f"{rc}: {len(got)} bytes\n{err}")

    # A consumer that reads nothing until the transfer is over: the ring
    # holds the capture meanwhile, and nothing is lost.
    p = subprocess.Popen(h.stream_args(["capture", "-o", "-", "--size", "4"]), env=h.env(LOSSLESS),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=h.work)
    shown = read_until(p.stderr, b"Elapsed time for data transfer")
    check(b"Elapsed time for data transfer" in shown, "a stalled consumer: the transfer ends while it reads nothing",
          text(shown))
    rc, got, err = end_streaming(p, Consumer(p.stdout))
    check(rc == OK, "a stalled consumer: exit status 0", f"got {rc}\n{text(shown) + err}")
    check_stream(h, got, "a stalled consumer", 4 * BUFFER)

    # A consumer that leaves after a megabyte.
    p, consumer = start_streaming(h, ["--size", "4", "--stats"], LOSSLESS, keep=1 << 20)
    rc, got, err = end_streaming(p, consumer)
    line = check_loss(h, "a consumer that leaves", rc, "", err, WRITE_FAILED,
                      ["a write to standard output failed: Broken pipe"],
                      {"outputKind": "stdout", "firstWriteFailure": lambda v: v and v["reason"] == "Broken pipe"},
                      ["Failed to write", "Total time for transfer and storage"], stats_text=err)
    if line and line.get("firstWriteFailure"):
        check(line["firstWriteFailure"]["byte"] == line["bytes"] >= 1 << 20,
              "a consumer that leaves: the failure placed at what standard output took", str(line))

    interrupted_stream(h, "-o - and Ctrl+C", signal.SIGINT, ["the capture ended early", "it was stopped by Ctrl+C"])


def interrupted_stream(h, what, interrupt, says):
    """A signal while a consumer reads standard output: it gets whole
    halves, the ones counted."""
    p, consumer = start_streaming(h, ["--size", "64", "--stats"], SLOW)
    started = consumer.wait_for(HALF, p)
    check(started, f"{what}: the consumer gets the stream")
    if started:
        os.kill(p.pid, interrupt)
    rc, got, err = end_streaming(p, consumer)
    line = check_loss(h, what, rc, "", err, ENDED_EARLY, says, {"outputKind": "stdout", "firstWriteFailure": None},
                      stats_text=err)
    check_stream(h, got, what, counted_halves(line) * HALF if line else None)


def counted_halves(stats):
    return stats["result"] - 2 if stats["result"] > 2 else 0


class PacedReader:
    """A consumer that takes standard output no faster than `rate` bytes a
    second and keeps only the count."""

    def __init__(self, stream, rate):
        self.stream, self.rate, self.count = stream, rate, 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        start = time.monotonic()
        while True:
            chunk = self.stream.read1(1 << 20)
            if not chunk:
                break
            self.count += len(chunk)
            ahead = self.count / self.rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)

    def join(self):
        self.thread.join(TIMEOUT)
        return self.count


def case_slow_output(h):
    """A consumer slower than the board fills the ring, and the loss it
    causes is told as the output's, with both rates, not as the machine's
    load. The consumer's pace is a bound the test sets; the ring (1022 MiB)
    fills within the 2 GiB capture whenever the halves reach it at twice that
    pace or more, 100 MiB/s, however much of the board's 400 MB/s a busy
    machine loses on the way (under wine on a loaded machine the halves came
    at 200 MB/s, too slow for a consumer of 100 MiB/s)."""
    consumer_mib = 50
    size = 512  # 2 GiB
    # A board at twice the nominal rate fills the ring in seconds.
    world = {"boards": [{"data": {"rateMBps": 400}}]}
    p = subprocess.Popen(h.stream_args(["capture", "-o", "-", "--size", str(size), "--stats"]), env=h.env(world),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=h.work)
    reader = PacedReader(p.stdout, consumer_mib << 20)
    err = text(p.stderr.read())
    p.wait(TIMEOUT)
    got = reader.join()
    line = check_loss(h, "a slow consumer", p.returncode, "", err, DATA_ERRORS,
                      ["data errors occurred", "the output took the data at",
                       "slower than the board's nominal", "the 1022 MiB ring filled"],
                      {"ringFilled": True, "bytes": got}, stats_text=err)
    check(STAND_IN_LOSS not in err, "a slow consumer: no word of the machine's load", err[-2000:])
    if line and line.get("outputRateMBps") is not None:
        check(line["outputRateMBps"] < line["rateMBps"], "a slow consumer: the output's rate is below the library's",
              str(line))


def case_stdout_killed(h):
    """A capture to standard output killed in the middle: the next one
    streams at once, and the killed one's folder and pipe are gone."""
    for world in (LOSSLESS, SLOW):
        h.env(world)
    holder = LockChild(h.command(h.opts.lock_child, []), h.env(), TIMEOUT)
    try:
        check(holder.ask("create") == "ok", "another process opens the lock table")
        p, consumer = start_streaming(h, ["--size", "64"], SLOW)
        started = consumer.wait_for(HALF, p)
        check(started, "-o - killed: the consumer gets the stream")
        if started:
            answer = holder.ask("terminate-holder dma_lock.0.0")
            check(answer.startswith("terminated"), "-o - killed: the capture process is ended", answer)
        rc, got, err = end_streaming(p, consumer)
        # No verdict: the only line of the host's own is the one said first, of the library's pipe.
        own = [line for line in err.splitlines()
               if line.startswith("vemo-stream:") and not line.startswith("vemo-stream: the library's lines name")]
        check(not own and len(got) < 64 * BUFFER, "-o - killed: it ended in the middle", f"{len(got)} bytes\n{err}")
        p, consumer = start_streaming(h, ["--size", "2"], LOSSLESS)
        rc, got, err = end_streaming(p, consumer)
        check(rc == OK, "-o - after the kill: exit status 0", err)
        check_stream(h, got, "-o - after the kill", 2 * BUFFER)
        check(holder.ask("acquire dma_lock.0.0") == "true", "-o - after the kill: the channel's lock is free")
        check(holder.ask("release dma_lock.0.0") == "ok", "the other process gives the lock back")
        check(holder.exit() == 0, "the other process ends cleanly")
        check(not private_folders(h), "-o - after the kill: no capture's folder is left", str(private_folders(h)))
    finally:
        holder.kill()


def failed_at(byte, reason):
    def test(v):
        return bool(v) and v.get("byte") == byte and v.get("halves") == byte // HALF and v.get("reason") == reason
    test.__doc__ = f"at byte {byte}: {reason}"
    return test


def case_set_up(h):
    """Sessions that end before they capture: none hangs, each says why."""
    if not h.wine:
        # A named pipe with no reader is refused at once, not waited on.
        fifo = h.path("no-reader")
        os.mkfifo(fifo)
        rc, out, err = h.run(["capture", "--size", "2", "-o", fifo, "--stats"], world=LOSSLESS)
        check_loss(h, "a pipe with no reader", rc, out, err, NOT_SET_UP, ["has no reader yet", "--wait-for-reader"])
        check("Could not open file." not in out + err and "Number of VEMO boards" not in out + err,
              "a pipe with no reader: refused before the library is loaded", out + err)

    # Ctrl+C at the board prompt ends the session there.
    world = {"boards": [{"data": {"mode": "lossless"}}, {"bus": 4}]}
    p = subprocess.Popen(h.stream_args(["capture", "--size", "2", "-o", h.path("prompted.bin"), "--stats"]),
                         env=h.env(world), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         cwd=h.work)
    shown = read_until(p.stdout, b"Select Board(0-1): ")
    check(b"Select Board(0-1): " in shown, "Ctrl+C at the prompt: the prompt is shown before an answer is read",
          text(shown))
    os.kill(p.pid, signal.SIGINT)
    try:
        out, err = p.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    out, err = text(shown + out), text(err)
    check_loss(h, "Ctrl+C at the prompt", p.returncode, out, err, NOT_SET_UP, ["RunStream returned -5:"],
               {"board": {"count": 2, "index": None, "location": None}, "bytes": 0}, ["Incorrect board index!"])
    for wrong in ["(null)", "Vendor ID               : 0x0", "Failed to allocate write buffer."]:
        check(wrong not in out, f"Ctrl+C at the prompt: nothing of a released library ({wrong!r})", out)
    check(not os.path.exists(h.path("prompted.bin")), "Ctrl+C at the prompt: no file")


def run_on_terminal(h, args, world):
    """Runs vemo-stream with standard output and error on one pseudo-terminal,
    as in a terminal window; returns the exit status and all it showed."""
    pid, fd = pty.fork()
    if pid == 0:
        env = h.env(world)
        cmd = h.stream_args(args)
        os.execve(cmd[0], cmd, env)
    shown = b""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    else:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")


def case_progress(h):
    path = h.path("progress.bin")
    # --progress changes nothing on a terminal.
    rc, shown = run_on_terminal(h, ["capture", "--size", "8", "-o", path, "--progress"], SLOW)
    check(rc == OK, "on a terminal: exit status 0", f"got {rc}\n{shown!r}")
    frame = re.compile(r"\r\d+\.\d of 32\.0 MiB \(\d+%\)[^\r\n\x1b]*\x1b\[K")
    frames = list(frame.finditer(shown))
    check(frames, "on a terminal: a progress line is drawn", repr(shown))
    check("progress:" not in shown, "on a terminal: no progress lines but the drawn one", repr(shown))
    report = shown.find("Elapsed time for data transfer")
    check(report > 0, "on a terminal: the library's report is shown", repr(shown))
    if frames and report > 0:
        last = frames[-1]
        check(last.end() < report, "no progress line after the library's report began", repr(shown))
        # The line is erased before the next thing the library prints.
        check(shown[last.end():].startswith("\r\x1b[K"), "the last progress line is erased",
              repr(shown[last.end():last.end() + 40]))
        between = shown[last.end() + len("\r\x1b[K"):report]
        check(between.strip("\r\n") == "", "nothing else between the erased line and the report", repr(between))
    # Every line the library printed arrives whole, in order.
    for line in ["S/G DMA Stream to file ...", "Link width negotiated   : x8",
                 "MB written to " + path + ".", "Total time for transfer and storage:"]:
        check(line in shown, f"on a terminal: {line!r} is shown whole", repr(shown))
    check(re.search(r"\r\nElapsed time for data transfer: \d+\.\d{3} seconds\r\n", shown),
          "the report's first line is whole", repr(shown))

    # Off a terminal: nothing but the library's output and the verdict.
    rc, out, err = h.run(["capture", "--size", "2", "-o", path], world=SLOW)
    check(rc == OK, "piped: exit status 0", err)
    check("\x1b" not in err and "MiB (" not in err and "\r" not in err, "piped: no progress line", repr(err))


def interrupted_capture(h, path, what, while_running=None):
    """A long capture, interrupted once its first half has reached the file
    (so it is past its set-up and holds the board's DMA channel); the
    optional `while_running` runs just before the interrupt."""
    p = h.start(["capture", "--size", "64", "-o", path], SLOW)
    started = wait_for_bytes(path, HALF, p, TIMEOUT)
    check(started, f"{what}: the capture reaches its file")
    if started:
        if while_running:
            while_running()
        check(p.poll() is None, f"{what}: the capture is still running")
        # Under wine a SIGINT to the wine process reaches the program's
        # console control handlers as Ctrl+C.
        os.kill(p.pid, signal.SIGINT)
    rc, out, err = finish(p)
    check(rc == ENDED_EARLY, f"{what}: Ctrl+C gives exit status {ENDED_EARLY}", f"got {rc}\n{out}\n{err}")
    check("ended early" in err, f"{what}: says the capture ended early", err)
    check_whole_halves(h, path, what)


def check_complete(h, args, path, world, what, size):
    rc, out, err = h.run(["capture", "-o", path] + args, world=world)
    check(rc == OK, f"{what}: exit status 0", f"got {rc}\n{out}\n{err}")
    check(f"RunStream returned {2 * size + 2}" in err, f"{what}: RunStream gives {2 * size + 2}", err)
    check(os.path.exists(path) and os.path.getsize(path) == size * BUFFER, f"{what}: the file holds {size} x 4 MiB")
    if os.path.exists(path):
        rc, vout = h.verify(path)
        check(rc == OK, f"{what}: the file verifies", vout)
    return out, err


def case_ctrl_c(h):
    interrupted_capture(h, h.path("interrupted.bin"), "Ctrl+C")
    check_complete(h, ["--size", "1"], h.path("after.bin"), LOSSLESS, "after Ctrl+C: a new capture", 1)


TWO_BOARDS = {"boards": [SLOW["boards"][0], {"bus": 4, "data": SLOW["boards"][0]["data"]}]}


def case_sigterm(h):
    """SIGTERM ends a capture as Ctrl+C does: the library's report, whole
    halves in the file, exit status 5 and the verdict names it; at the
    board prompt and during the set-up the session ends at that step; and
    nothing is left behind that a capture run to its end does not leave."""
    temp = library_temp_folder(h)
    for world in (SLOW, TWO_BOARDS, LOSSLESS):
        h.env(world)
    before = leftovers(h, temp)
    made = set()

    # In the transfer, also after --board's own check of the boards.
    for what, extra in [("SIGTERM", []), ("SIGTERM after --board's check", ["--board", "0"])]:
        name = "terminated.bin" if not extra else "terminated-board.bin"
        path = h.path(name)
        made.add(name)
        p = h.start(["capture", "--size", "64", "-o", path, "--stats"] + extra, SLOW)
        started = wait_for_bytes(path, HALF, p, TIMEOUT)
        check(started, f"{what}: the capture reaches its file")
        if started:
            os.kill(p.pid, signal.SIGTERM)
        rc, out, err = finish(p)
        line = check_loss(h, what, rc, out, err, ENDED_EARLY, ["the capture ended early", "it was stopped by SIGTERM"],
                          {"dataErrors": 0, "firstWriteFailure": None},
                          ["Elapsed time for data transfer", "MB written to " + path])
        check_whole_halves(h, path, what)
        if line and os.path.exists(path):
            check(os.path.getsize(path) == counted_halves(line) * HALF, f"{what}: the file holds every half counted",
                  f"{os.path.getsize(path)} bytes, {line}")

    interrupted_stream(h, "-o - and SIGTERM", signal.SIGTERM, ["the capture ended early", "it was stopped by SIGTERM"])
    made.add("streamed.bin")

    # At the board prompt.
    p = subprocess.Popen(h.stream_args(["capture", "--size", "2", "-o", h.path("prompted.bin")]), env=h.env(TWO_BOARDS),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=h.work)
    shown = read_until(p.stdout, b"Select Board(0-1): ")
    check(b"Select Board(0-1): " in shown, "SIGTERM at the prompt: the prompt is shown", text(shown))
    os.kill(p.pid, signal.SIGTERM)
    rc, out, err = finish(p)
    check_loss(h, "SIGTERM at the prompt", rc, text(shown) + out, err, NOT_SET_UP,
               ["RunStream returned -5:", "it was stopped by SIGTERM"], shown=["Incorrect board index!"])
    check(not os.path.exists(h.path("prompted.bin")), "SIGTERM at the prompt: no file")

    # During the set-up: as soon as the library has its board, so that the
    # signal lands in the board report, the ring's allocation, the DMA's
    # start or the first halves. Each ends the session where it is.
    path = h.path("set-up.bin")
    p = subprocess.Popen(h.stream_args(["capture", "--size", "64", "-o", path]), env=h.env(SLOW),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=h.work)
    shown = read_until(p.stdout, b"Number of VEMO boards")
    check(b"Number of VEMO boards" in shown, "SIGTERM in the set-up: the library has opened", text(shown))
    os.kill(p.pid, signal.SIGTERM)
    rc, out, err = finish(p)
    check(rc in (NOT_SET_UP, ENDED_EARLY) and "it was stopped by SIGTERM" in err,
          "SIGTERM in the set-up: the session ends there, and says why", f"got {rc}\n{text(shown) + out}\n{err}")
    if os.path.exists(path) and os.path.getsize(path) > 0:
        check_whole_halves(h, path, "SIGTERM in the set-up")
    made.add("set-up.bin")

    left = leftovers(h, temp) - before - made
    check(not left, "SIGTERM: nothing is left behind", str(sorted(left, key=str)))
    check_complete(h, ["--size", "1"], h.path("after.bin"), LOSSLESS, "after SIGTERM: a new capture", 1)

    # Ignored by whoever started it, SIGTERM stays ignored.
    path = h.path("ignored.bin")
    p = subprocess.Popen(h.stream_args(["capture", "--size", "8", "-o", path]), env=h.env(SLOW),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=h.work,
                         preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
    if wait_for_bytes(path, HALF, p, TIMEOUT):
        os.kill(p.pid, signal.SIGTERM)
    rc, out, err = finish(p)
    check(rc == OK and "SIGTERM" not in err, "SIGTERM ignored: the capture runs to its end", f"got {rc}\n{err}")

    # A hang-up (the terminal closed) ends the capture as SIGTERM does: the
    # library's close handler stops it, and the process ends with the
    # verdict's status, the one its stats line carries, not by the signal.
    path = h.path("hung-up.bin")
    p = h.start(["capture", "--size", "64", "-o", path, "--stats"], SLOW)
    started = wait_for_bytes(path, HALF, p, TIMEOUT)
    check(started, "SIGHUP: the capture reaches its file")
    if started:
        os.kill(p.pid, signal.SIGHUP)
    rc, out, err = finish(p)
    check_loss(h, "SIGHUP", rc, out, err, ENDED_EARLY, ["the capture ended early", "it was stopped by SIGHUP"],
               {"status": ENDED_EARLY, "dataErrors": 0, "firstWriteFailure": None},
               ["Elapsed time for data transfer"])
    check_whole_halves(h, path, "SIGHUP")

    # SIGQUIT (Ctrl+\) is the library's as Ctrl+C is: it stops the capture,
    # to a file and to standard output, and the verdict names it, with the
    # status its stats line carries.
    path = h.path("quit.bin")
    p = h.start(["capture", "--size", "64", "-o", path, "--stats"], SLOW)
    if wait_for_bytes(path, HALF, p, TIMEOUT):
        os.kill(p.pid, signal.SIGQUIT)
    rc, out, err = finish(p)
    check_loss(h, "SIGQUIT", rc, out, err, ENDED_EARLY, ["the capture ended early", "it was stopped by SIGQUIT"],
               {"status": ENDED_EARLY, "dataErrors": 0, "firstWriteFailure": None})
    check_whole_halves(h, path, "SIGQUIT")
    interrupted_stream(h, "-o - and SIGQUIT", signal.SIGQUIT, ["the capture ended early", "it was stopped by SIGQUIT"])


# One line of --progress off a terminal.
PROGRESS_LINE = re.compile(r"vemo-stream: progress: (\d+):(\d\d) into the transfer: (\d+\.\d) of 256\.0 MiB \(\d+%\)"
                           r"(?:  \d+\.\d MiB/s  \d+:\d\d left)?; ([^;]+); a failed write is told only in the "
                           r"library's report at the end")


def case_progress_lines(h):
    """--progress off a terminal: whole lines on standard error, never
    inside one of the library's, ten seconds of the transfer apart, in MiB
    and MiB/s, saying only what the library has told. Two captures at once,
    one per board, each at the board's pace long enough for two lines."""
    path = h.path("progress.bin")
    halting = subprocess.Popen(h.stream_args(["capture", "--size", "64", "-H", "-o", path, "--progress"]),
                               env=h.env(TWO_BOARDS), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=h.work)
    # To standard output, so that the library's text shares standard error.
    streaming = subprocess.Popen(h.stream_args(["capture", "--size", "64", "-o", "-", "--progress"]),
                                 env=h.env(TWO_BOARDS), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=h.work)
    for p, board in ((halting, b"0\n"), (streaming, b"1\n")):
        p.stdin.write(board)
        p.stdin.close()
        p.stdin = None
    consumer = Consumer(streaming.stdout)
    rc, out, err = finish(halting)
    check(rc == OK, "--progress -H: exit status 0", f"got {rc}\n{err}")
    rc, got, streamed_err = end_streaming(streaming, consumer)
    check(rc == OK, "--progress -o -: exit status 0", f"got {rc}\n{streamed_err}")
    check_stream(h, got, "--progress -o -", 64 * BUFFER)
    for what, err, errors in (("-H", err, "no data error so far"),
                              ("-o -", streamed_err, "data errors are counted only in the library's report at the end")):
        lines = [line for line in err.split("\n") if "progress:" in line]
        check(lines, f"--progress {what}: a line came in a capture of 27 s", err[-3000:])
        seen = []
        for i, line in enumerate(lines):
            m = PROGRESS_LINE.fullmatch(line)
            check(m, f"--progress {what}: a whole line of the known form, at a line's start", repr(line))
            if not m:
                continue
            check(m.group(4) == errors, f"--progress {what}: says {errors!r}", line)
            seconds = int(m.group(1)) * 60 + int(m.group(2))
            check(seconds >= 10 * (i + 1), f"--progress {what}: line {i + 1} comes after {10 * (i + 1)} s", line)
            seen.append(float(m.group(3)))
        check(seen == sorted(seen) and all(v <= 256 for v in seen), f"--progress {what}: the bytes only grow",
              str(seen))
        check("\x1b" not in err, f"--progress {what}: nothing is drawn", repr(err[-500:]))


def case_two_captures(h):
    def second():
        rc, out, err = h.run(["capture", "--size", "1", "-o", h.path("second.bin")], world=LOSSLESS)
        check(rc == NOT_SET_UP, f"two captures: the second exits {NOT_SET_UP}", f"got {rc}\n{out}\n{err}")
        check("Failed to program DMA engine." in out, "two captures: the second cannot claim the channel", out)
        check("RunStream returned 0:" in err, "two captures: the second's RunStream gives 0", err)
        check("busy: the DMA channel of board 0 (03:00.0) is taken by another process's capture" in err,
              "two captures: the second is told the channel is the first's", err)

    interrupted_capture(h, h.path("first.bin"), "two captures: the first", second)


def library_temp_folder(h):
    """The library's temporary folder: the test's own on Linux; under wine
    the prefix's %TEMP%, which wine sets itself whatever the environment."""
    return wine_temp_folder([h.opts.runner], h.env(), TIMEOUT) if h.wine else h.tmp


def leftovers(h, temp):
    """Everything below the work folder, by name, and the entries of the
    library's temporary folder with their times of change (a log replaced
    counts), but what the suites running beside this test make and remove
    there under wine: the capture suites' folders, the ring suite's files."""
    found = set()
    for root, dirs, files in os.walk(h.work):
        found |= {os.path.relpath(os.path.join(root, n), h.work) for n in dirs + files}
    if temp != h.tmp:
        found |= {("temp", n, os.stat(os.path.join(temp, n)).st_mtime_ns) for n in os.listdir(temp)
                  if not n.startswith(("vemo-capture-", "vemo-ring-"))}
    return found


def case_killed(h):
    """A capture process killed in the middle (SIGKILL; TerminateProcess
    under wine) while another process keeps the lock table open, so that the
    table outlives it with the killed process's slot in it: the next capture
    records at once, the channel's lock is free, and nothing is left behind
    that a capture run to its end does not leave."""
    temp = library_temp_folder(h)
    # The world files are written before the first look, so that they do
    # not count as something a capture left.
    for world in (LOSSLESS, SLOW):
        h.env(world)
    before = leftovers(h, temp)
    check_complete(h, ["--size", "1"], h.path("normal.bin"), LOSSLESS, "a capture run to its end", 1)
    normal = leftovers(h, temp) - before - {"normal.bin"}

    holder = LockChild(h.command(h.opts.lock_child, []), h.env(), TIMEOUT)
    try:
        check(holder.ask("create") == "ok", "another process opens the lock table")
        before = leftovers(h, temp)
        killed = h.path("killed.bin")
        p = h.start(["capture", "--size", "64", "-o", killed], SLOW)
        started = wait_for_bytes(killed, HALF, p, TIMEOUT)
        check(started, "killed: the capture reaches its file")
        if started:
            answer = holder.ask("terminate-holder dma_lock.0.0")
            # Under wine the lock holds the Windows process id.
            expected = r"terminated \d+" if h.wine else f"terminated {p.pid}"
            check(re.fullmatch(expected, answer), "the capture process holds the channel's lock and is ended", answer)
        rc, out, err = finish(p)
        # A wine process ended by another one exits with 0 to Linux, whatever
        # code TerminateProcess gave; that it ended before its end shows in
        # the verdict vemo-stream never printed and the file it never filled.
        check(rc == -signal.SIGKILL or h.wine, "the capture process was killed", f"got {rc}\n{out}\n{err}")
        size = os.path.getsize(killed) if os.path.exists(killed) else -1
        check("vemo-stream:" not in err and size < 64 * BUFFER, "the capture process ended in the middle",
              f"{size} bytes\n{err}")

        check_complete(h, ["--size", "2"], h.path("after.bin"), LOSSLESS, "after the kill: a new capture", 2)
        check(holder.ask("acquire dma_lock.0.0") == "true", "after the kill: the channel's lock is free")
        check(holder.ask("release dma_lock.0.0") == "ok", "the other process gives the lock back")
        check(holder.exit() == 0, "the other process ends cleanly")
        left = leftovers(h, temp) - before - {"killed.bin", "after.bin"} - normal
        check(not left, "the killed capture leaves nothing but its file", str(sorted(left, key=str)))
    finally:
        holder.kill()


# The lock file in a capture's own folder, held for the folder's life.
FOLDER_LOCK = "vemo-stream.lock"
# A process id no system gives (above Linux's largest, and a Windows one of
# no process), for a folder whose maker has ended.
ENDED_PID = 99999999


def hold_lock(path):
    """An open file with a write lock on the whole of `path`, as a live
    capture holds its folder's lock file."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return fd


def case_left_folders(h):
    """A capture removes the private folders below its temporary folder
    that no capture holds, by their lock, whatever process id made them; a
    folder held stays, also when its maker's id names no process here. A
    folder without a lock file (an older version's) keeps the process-id
    rule."""
    temp = library_temp_folder(h)
    # (what, process id in the name, a lock file, held, left after one capture)
    plants = [
        ("held, its process id ended", ENDED_PID, True, True, True),
        ("held, its process id alive", 1, True, True, True),
        ("not held, its process id ended", ENDED_PID, True, False, False),
        # Process 1 lives in every namespace: the id rule kept such a folder for good.
        ("not held, its process id alive", 1, True, False, False),
        ("no lock file, its process id ended", ENDED_PID, False, False, False),
    ]
    if not h.wine:
        plants.append(("no lock file, its process id alive", os.getpid(), False, False, True))
    held = []
    try:
        folders = {}
        for i, (what, pid, locked, holding, _) in enumerate(plants):
            folder = os.path.join(temp, f"vemo-stream-{pid}-plant{i}")
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            with open(os.path.join(folder, "iqerrors"), "w") as f:
                f.write("1.000\n")
            if locked:
                lock = os.path.join(folder, FOLDER_LOCK)
                if holding:
                    held.append(hold_lock(lock))
                else:
                    open(lock, "w").close()
            folders[what] = folder
        check_complete(h, ["--size", "1"], h.path("first.bin"), LOSSLESS, "left folders: a capture", 1)
        for what, _, _, _, stays in plants:
            there = os.path.isdir(folders[what])
            check(there == stays, f"left folders: {what}: {'kept' if stays else 'removed'}", folders[what])
        for fd in held:
            os.close(fd)
        held = []
        check_complete(h, ["--size", "1"], h.path("second.bin"), LOSSLESS, "left folders: after the locks' end", 1)
        for what, pid, locked, _, _ in plants:
            if locked:
                check(not os.path.exists(folders[what]), f"left folders: {what}: removed once let go of",
                      folders[what])
    finally:
        for fd in held:
            os.close(fd)
        for i, (_, pid, _, _, _) in enumerate(plants):
            shutil.rmtree(os.path.join(temp, f"vemo-stream-{pid}-plant{i}"), ignore_errors=True)


def child_processes(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def process_in_namespace(runner, name, timeout):
    """The host's id of the process `name` below `runner` (unshare --fork
    and what it started)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        todo, seen = [runner.pid], []
        while todo:
            pid = todo.pop()
            seen.append(pid)
            todo += child_processes(pid)
        for pid in seen:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == name:
                        return pid
            except OSError:
                pass
        if runner.poll() is not None:
            return None
        time.sleep(0.02)
    return None


def case_pid_namespaces(h):
    """Captures in PID namespaces of their own: one whose process id is
    unknown in another's namespace keeps its folder, and with it its
    error-time log, the only witness of its errors with --raw and verbose 0;
    one killed as process 1 of its namespace leaves a folder that the next
    capture removes."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("pid namespaces: needs root and unshare; left out")
        return
    world = {"boards": [{"data": dict(SLOW["boards"][0]["data"], errorHalves=[3, 4])},
                        {"bus": 4, "data": {"mode": "lossless"}}]}
    namespace = ["unshare", "--pid", "--fork", "--mount-proc"]
    stream = os.path.basename(h.opts.stream)[:15]

    # The first below a shell that used up ids first, so that its id names
    # no process nor thread of the second's namespace; the shell's job in
    # the background ignores SIGINT: SIGTERM stops it.
    before = private_folders(h)
    path = h.path("first.bin")
    first = subprocess.Popen(namespace + ["sh", "-c", 'i=0; while [ $i -lt 200 ]; do /bin/true; i=$((i+1)); done; "$@" & wait $!', "sh"] +
                             h.stream_args(["capture", "--board", "0", "--raw", f"0 64 200 0 0 {path}", "--stats"]),
                             env=h.env(world), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=h.work)
    started = wait_for_bytes(path, 3 * HALF, first, TIMEOUT)
    check(started, "pid namespaces: the first capture reaches its file")
    made = private_folders(h) - before
    check(len(made) == 1 and all(int(os.path.basename(f).split("-")[2]) > 200 for f in made),
          "pid namespaces: the first capture's folder is named by its id in its namespace", str(made))
    rc, out, err = h.run_command(namespace + h.stream_args(["capture", "--size", "1", "-o", h.path("second.bin")]),
                                 world, stdin=b"1\n")
    check(rc == OK, "pid namespaces: a second capture, process 1 of another namespace, runs", f"got {rc}\n{err}")
    check(made and all(os.path.isdir(f) for f in made), "pid namespaces: the first capture's folder is left to it",
          str(made))
    capturing = process_in_namespace(first, stream, TIMEOUT) if started else None
    if capturing:
        os.kill(capturing, signal.SIGTERM)
    rc, out, err = finish(first)
    check_loss(h, "pid namespaces: the first capture", rc, out, err, DATA_ERRORS, ["2 data errors occurred"],
               {"dataErrors": 2, "errorTimes": is_list_of(2), "errorTimesComplete": True})

    # Killed as process 1: its folder waits for the next capture.
    before = private_folders(h)
    killed = h.path("killed.bin")
    p = subprocess.Popen(namespace + h.stream_args(["capture", "--size", "64", "-o", killed]),
                         env=h.env(SLOW), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=h.work)
    started = wait_for_bytes(killed, HALF, p, TIMEOUT)
    check(started, "pid namespaces: the capture to be killed reaches its file")
    left = private_folders(h) - before
    check(len(left) == 1 and all(os.path.basename(f).startswith("vemo-stream-1-") for f in left),
          "pid namespaces: a capture as process 1 names its folder so", str(left))
    capturing = process_in_namespace(p, stream, TIMEOUT) if started else None
    if capturing:
        os.kill(capturing, signal.SIGKILL)
    finish(p)
    check(left and all(os.path.isdir(f) for f in left), "pid namespaces: the killed capture leaves its folder",
          str(left))
    check_complete(h, ["--size", "1"], h.path("after.bin"), LOSSLESS, "pid namespaces: after the kill", 1)
    check(not any(os.path.exists(f) for f in left), "pid namespaces: the next capture removes the killed one's folder",
          str(left))


# The small file systems the full temporary folders are made on, and what a
# fill writes at most: bounded, so that a fill that found the wrong file
# system cannot fill the machine's disk.
SMALL_FS = 1 << 20
FILL_MOST = 2 * SMALL_FS


def fill(folder):
    """Writes a file into `folder` until its file system takes no more;
    False, writing nothing, when `folder` is not on a small file system."""
    st = os.statvfs(folder)
    if st.f_blocks * st.f_frsize > 2 * SMALL_FS:
        return False
    written = 0
    with open(os.path.join(folder, "fill"), "wb", buffering=0) as f:
        for block in (65536, 1):
            while written < FILL_MOST:
                try:
                    n = f.write(b"\0" * block)
                except OSError:
                    break
                written += n or 0
    return written < FILL_MOST


def case_full_temp(h):
    """--raw with verbose 0, where the library's error-time log is the host's
    only witness of data errors, and temporary folders on full file systems:
    a folder without room for the log is passed over, with the reason, and
    the capture refused when none has room; a log made but not written whole
    (the disk full by the capture's end) still tells that errors occurred."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("full temporary folders: needs root and unshare; left out")
        return
    small = h.path("small")
    os.makedirs(small, exist_ok=True)

    def in_namespace(mounts, args, world):
        # A private mount namespace in which each of `mounts` is a small file
        # system of its own, the full ones filled before the capture.
        script = "".join(f"mount -t tmpfs -o size={SMALL_FS} tmpfs {where} && " +
                         (f"(head -c {FILL_MOST} /dev/zero > {where}/fill 2>/dev/null; true) && " if full else "")
                         for where, full in mounts) + 'exec "$@"'
        return subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"] +
                                h.stream_args(args), env=h.env(world, {"TMPDIR": small}), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=h.work)

    path = h.path("full.bin")
    raw = ["capture", "--raw", f"0 4 200 0 0 {path}", "--stats"]
    no_room = "cannot hold the capture's own folder (no room for the error-time log of 8192 bytes: No space left on device)"
    rc, out, err = finish(in_namespace([(small, True)], raw, error_world([3, 5])))
    check_loss(h, "TMPDIR full", rc, out, err, DATA_ERRORS,
               [small + " " + no_room, "the capture's own folder is made below /tmp", "2 data errors occurred"],
               {"dataErrors": 2, "errorTimesComplete": True})
    # A small /tmp would hide a build or a work folder below it.
    below_tmp = [p for p in (h.work, h.opts.stream, h.opts.library) if os.path.realpath(p).startswith("/tmp/")]
    if below_tmp:
        print(f"TMPDIR and /tmp full: left out, {below_tmp[0]} is below /tmp")
    else:
        rc, out, err = finish(in_namespace([(small, True), ("/tmp", True)], raw, error_world([3, 5])))
        check_loss(h, "TMPDIR and /tmp full", rc, out, err, NOT_SET_UP,
                   ["no capture: no folder of the capture's own for its error-time log: " + small + " " + no_room,
                    "; /tmp " + no_room])
        check("Number of VEMO boards" not in out, "TMPDIR and /tmp full: the library never runs", out[-2000:])

    # The disk fills while the capture runs: the library makes its log at
    # the end but cannot write it.
    for what, halt in (("tolerated", 0),):
        path = h.path(f"filled-{what}.bin")
        p = in_namespace([(small, False)], ["capture", "--raw", f"0 64 200 {halt} 0 {path}", "--stats"],
                         {"boards": [{"data": dict(SLOW["boards"][0]["data"], errorHalves=[3, 4])}]})
        # The capture's small file system as the capture sees it.
        started = wait_for_bytes(path, 3 * HALF, p, TIMEOUT)
        check(started, f"filled during the capture, {what}: the capture reaches its file")
        if started:
            check(fill(f"/proc/{p.pid}/root{small}"), f"filled during the capture, {what}: the small file system fills")
            os.kill(p.pid, signal.SIGINT)
        rc, out, err = finish(p)
        check_loss(h, f"filled during the capture, {what}", rc, out, err, DATA_ERRORS,
                   ["data errors occurred (the library's error-time log exists but could not be read whole: "
                    "the count is unknown)"],
                   {"dataErrors": None, "errorTimes": [], "errorTimesComplete": False, "halted": False,
                    "errorLog": None})
        check("data errors occurred" in err and not re.search(r"\d+ data errors occurred", err),
              f"filled during the capture, {what}: no count is made up", err[-2000:])
        check_whole_halves(h, path, f"filled during the capture, {what}")


def check_minimal_host(h, cmd, what):
    path = h.path("minimal.bin")
    rc, out, err = h.run_command(cmd + [f"0 2 200 1 0 {path}"], LOSSLESS)
    check(rc == 0, f"{what}: exits 0", f"got {rc}\n{out}\n{err}")
    for text in ["PCI_Status: 4.08", "RunStream: 6", "TransferringData: 0"]:
        check(text in out, f"{what}: prints {text!r}", out)
    rc, vout = h.verify(path)
    check(rc == OK, f"{what}: the file verifies", vout)

    stopped = h.path("minimal-stopped.bin")
    rc, out, err = h.run_command(cmd + [f"0 64 200 1 0 {stopped}", "1.5"], SLOW)
    result = re.search(r"RunStream: (\d+)", out)
    check(result and 0 < int(result.group(1)) < 130, f"{what}: a stopped capture counts fewer halves", out)


def case_example_c(h):
    check_minimal_host(h, h.command(h.opts.minimal_host, [h.opts.library]), "minimal C host")


def case_example_py(h):
    check_minimal_host(h, ["/usr/bin/python3", h.opts.minimal_py, h.opts.library], "minimal Python host")


DISK_SLOW, CANNOT_WRITE, LAYOUT = 9, 14, 15


def listing(folder):
    return sorted(os.listdir(folder))


def case_disk_check(h):
    folder = h.path("disk")
    os.makedirs(folder)
    a_file = h.path("disk/plain.bin")
    with open(a_file, "wb") as f:
        f.write(b"x")
    # The verdict is the disk's speed against the rate asked, so the cases
    # that expect one ask a rate no disk falls below (a kilobyte a second:
    # 8 MiB within two hours) or none reaches (a petabyte a second); the
    # machine's own disk, busy or not, decides neither.
    cases = [
        # args, exit status (a tuple: either), what it says
        ([folder, "--size", "8MiB", "--rate", "0.001"], OK, "the disk keeps up"),
        ([a_file, "--size", "8MiB", "-b", "120"], (OK, DISK_SLOW), "bandwidth 120 needs 114.4 MiB/s"),
        # A rate in either unit, shown in MiB/s as every rate.
        ([folder, "--size", "8MiB", "--rate", "0.001MiB/s"], OK, "the board's rate of 0.0 MiB/s"),
        ([folder, "--size", "8MiB", "--rate", "200MB/s"], (OK, DISK_SLOW), "the board's rate of 190.7 MiB/s"),
        ([folder, "--rate", "5GB/s"], USAGE, "expected a rate above 0 in MB/s"),
        ([folder, "--size", "8MiB", "--rate", "1e9"], DISK_SLOW, "the disk falls behind; the 1 GiB ring is full"),
        # A file where the folder should be, and a folder that is not there.
        ([a_file + "/out.bin", "--size", "8MiB"], CANNOT_WRITE, "nothing was left behind"),
        ([h.path("disk/none/out.bin"), "--size", "8MiB"], CANNOT_WRITE, "no folder"),
        ([folder, "--size", "3MiB"], USAGE, "not a whole number of 4 MiB buffers"),
        ([folder, "--rate", "-2"], USAGE, "--rate"),
    ]
    if not h.wine:
        # A device or a pipe has no disk behind it: told, and nothing written
        # where it lies.
        fifo = h.path("disk.fifo")
        os.mkfifo(fifo)
        cases += [(["/dev/null", "--size", "8MiB"], OK, "/dev/null is a device, not a file on a disk: there is no disk"),
                  ([fifo], OK, "disk.fifo is a pipe, not a file on a disk")]
    for args, status, message in cases:
        rc, out, err = h.run(["disk-check"] + args, library=False)
        check(rc in (status if isinstance(status, tuple) else (status,)), f"disk-check {args}: exit status {status}",
              f"got {rc}\n{out}\n{err}")
        check(message in out + err, f"disk-check {args}: says {message!r}", out + err)
        check(listing(folder) == ["plain.bin"], f"disk-check {args}: leaves nothing behind", listing(folder))
    rc, out, err = h.run(["disk-check", folder, "--size", "8MiB"], library=False)
    for line in ["8.0 MiB at", "written at", "worst second", "on the disk at"]:
        check(line in out, f"disk-check: reports {line!r}", out)

    # capture --check-disk sizes its test to the capture: a capture the ring
    # holds whole (1022 MiB) is not tested, a longer one with what it writes.
    # The library named does not exist, so the check is all that runs.
    no_library = ["--library", h.path("no-such-library")]
    planned = [
        (["--size", "255"], None, ["the ring holds the whole 1020.0 MiB of this capture", "no disk check was run"]),
        (["--size", "256"], "disk-check: 1024.0 MiB at", []),
    ]
    if not h.wine:
        planned.append((["--size", "300", "-o", "/dev/null"], None, ["/dev/null is a device, not a file on a disk"]))
    # On a small file system of its own (root): the test shrinks to the free
    # space, less what others may need meanwhile, and a capture larger than
    # the free space is told.
    root = not h.wine and os.geteuid() == 0 and shutil.which("unshare")
    small = h.path("small-disk")
    if root:
        os.makedirs(small)
        planned += [
            (["--size", "300", "-o", f"{small}/out.bin", "--allow-short"], "disk-check: 136.0 MiB at",
             ["has 200.0 MiB free, less than the 1200.0 MiB of this capture",
              "the disk check writes 136.0 MiB, what the free space of 200.0 MiB allows"]),
            (["--size", "60", "-o", f"{small}/out.bin", "--allow-short"], None,
             ["has 200.0 MiB free, less than the 240.0 MiB of this capture", "the ring holds the whole 240.0 MiB"]),
        ]
    for args, report, notes in planned:
        if "-o" not in args:
            args = args + ["-o", h.path("disk/big.bin")]
        cmd = h.stream_args(no_library + ["capture", "--check-disk"] + args, library=False)
        if small in " ".join(args):
            cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   f'mount -t tmpfs -o size=200m tmpfs {small} && exec "$@"', "sh"] + cmd
        rc, out, err = h.run_command(cmd)
        check(rc == NO_LIBRARY, f"--check-disk {args}: the check, then no library", f"got {rc}\n{out}\n{err}")
        check((report in out) if report else "disk-check:" not in out,
              f"--check-disk {args}: " + (f"reports {report!r}" if report else "no test"), out)
        for note in notes:
            check(note in err, f"--check-disk {args}: says {note!r}", err)
    if root:
        for args, status, says in [([], OK, "disk-check: 136.0 MiB at"), (["--size", "512MiB"], CANNOT_WRITE,
                                   "has 200.0 MiB free, too little for a test of 512.0 MiB")]:
            cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   f'mount -t tmpfs -o size=200m tmpfs {small} && exec "$@"', "sh"] + h.stream_args(
                       ["disk-check", small, "--rate", "0.001"] + args, library=False)
            rc, out, err = h.run_command(cmd)
            check(rc == status and says in out + err, f"disk-check {args} on 200 MiB: {says!r}",
                  f"got {rc}\n{out}\n{err}")
    check(listing(folder) == ["plain.bin"], "--check-disk leaves nothing behind", listing(folder))

    # Killed halfway: the test file is gone all the same. (Under wine the
    # kill reaches the runner, not the program, which then runs on.)
    if not h.wine:
        p = subprocess.Popen(h.stream_args(["disk-check", folder, "--size", "512MiB"], library=False),
                             env=h.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Killed once it writes its test file, whose name it has already
        # dropped: a kill before that proves nothing, however slowly it came.
        writing = writing_unnamed(p, folder, TIMEOUT)
        check(writing, "a killed disk-check: it writes a test file no name leads to")
        p.kill()
        rc, out, err = finish(p)
        if rc != -signal.SIGKILL:
            print(f"note: the disk-check ended (status {rc}) before the kill reached it", flush=True)
        check(listing(folder) == ["plain.bin"], "a killed disk-check leaves nothing behind", listing(folder))


def writing_unnamed(p, folder, timeout):
    """Waits until process `p` holds open a file of `folder` that has no
    name any more (Linux: its descriptor's link ends in " (deleted)"). False
    when `p` ended first or the time ran out."""
    fds, place = f"/proc/{p.pid}/fd", os.path.realpath(folder) + os.sep
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and p.poll() is None:
        try:
            links = [os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)]
        except OSError:
            links = []  # a descriptor closed between the listing and its link
        if any(link.startswith(place) and link.endswith(" (deleted)") for link in links):
            return p.poll() is None
        time.sleep(0.01)
    return False


def ten_bit_groups(samples):
    """The mode 2 file of the given components (a multiple of 12), each
    group's byte 15 set to what a board could leave there."""
    out = bytearray()
    for at in range(0, len(samples), 12):
        bits = 0
        for v in samples[at:at + 12]:
            bits = bits << 10 | (v & 0x3FF)
        out += bits.to_bytes(15, "big") + bytes([0xA5])
    return bytes(out)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def case_inspect(h):
    counted = write(h.path("counted.bin"), counting(5, 1000) + counting(1009, 24))
    eight = write(h.path("eight.bin"), struct.pack("<8b", 10, -20, 30, -40, -10, 20, -30, 40))
    ten = write(h.path("ten.bin"), ten_bit_groups([511, -512] * 6))
    cases = [
        (counted, 0, OK, ["4096 bytes, 0 halves of 2 MiB and 4096 bytes more", "1024 words",
                          "from 5 (0x00000005): 1 break, 4 words (16 bytes) skipped",
                          "break at byte 4000: expected 1005"]),
        (write(h.path("whole.bin"), counting(0, 64)), 0, OK, ["no break"]),
        (eight, 1, OK, ["4 complex samples of 8 bits", "I: min -30, max 30, mean 0.000, RMS 22.361",
                        "Q: min -40, max 40, mean 0.000, RMS 31.623"]),
        (ten, 2, OK, ["6 complex samples of 10 bits", "I: min 511, max 511", "Q: min -512, max -512, mean -512.000"]),
        (write(h.path("cut.bin"), bytes(21)), 2, LAYOUT, ["21 bytes is not a whole number of the 16-byte groups"]),
        (h.path("missing.bin"), 1, UNREADABLE, ["cannot read"]),
        ("/dev/zero", 1, USAGE, ["inspect: /dev/zero is a device", "give --size"]),
        ("/dev/zero --size 8MiB", 1, OK, ["8388608 bytes, 4 halves of 2 MiB", "4194304 complex samples of 8 bits",
                                          "I: min 0, max 0, mean 0.000, RMS 0.000"]),
    ]
    for path, mode, status, fragments in cases:
        rc, out, err = h.run(["inspect"] + path.split(" ") + ["--mode", str(mode)], library=False)
        check(rc == status, f"inspect {os.path.basename(path)}: exit status {status}", f"got {rc}\n{out}\n{err}")
        for fragment in fragments:
            check(fragment in out + err, f"inspect {os.path.basename(path)}: says {fragment!r}", out + err)
    # Standard input: its end is known only once it comes, and a cut group
    # is found there.
    for data, mode, status, fragments in [
        (open(ten, "rb").read(), 2, OK, ["standard input: 16 bytes", "6 complex samples of 10 bits"]),
        (bytes(21), 2, LAYOUT, ["standard input ended after 21 bytes", "not a whole number of the 16-byte groups"]),
    ]:
        rc, out, err = h.run(["inspect", "-", "--mode", str(mode)], library=False, stdin=data)
        check(rc == status, f"inspect - of {len(data)} bytes: exit status {status}", f"got {rc}\n{out}\n{err}")
        for fragment in fragments:
            check(fragment in out + err, f"inspect - of {len(data)} bytes: says {fragment!r}", out + err)


def package():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                    "python"))
    from vemostream import layouts, sigmf
    return layouts, sigmf


def case_convert(h):
    layouts, sigmf = package()
    values = [(k * 37) % 1024 - 512 for k in range(12 * 500)]
    capture = write(h.path("ten.bin"), ten_bit_groups(values))
    log = write(h.path("iqerrors"), b"0.000\n0.005\n")
    rc, out, err = h.run(["convert", capture, "--mode", "2", "--to", "sigmf", h.path("rec"), "--sample-rate", "1000",
                          "--datetime", "2026-12-24T13:05:06.789Z", "--errors", log], library=False)
    check(rc == OK, "convert: exit status 0", f"got {rc}\n{out}\n{err}")
    rec = sigmf.read(h.path("rec"))
    check(rec.datatype == "ci16_le" and rec.samples == len(values) // 2 and rec.verify(),
          "convert: a ci16_le recording whose core:sha512 is its data's", str(rec.meta["global"]))
    check(list(layouts.read_file(capture, 2, use_numpy=False)) == values, "convert: the capture holds its samples")
    check(list(rec.read(use_numpy=False)) == [v * 64 for v in values] and rec.meta["global"]["vemo:sample_scale"] == 64,
          "convert: mode 2 at full scale, each value x 64, the scale in vemo:sample_scale", str(rec.meta["global"]))
    # As GNU Radio's interleaved_short_to_complex reads ci16_le: / 32767.
    import numpy
    iq = numpy.fromfile(h.path("rec.sigmf-data"), dtype="<i2").astype(numpy.float32) / 32767
    expected = numpy.array(values, dtype=numpy.float32) / 512
    check(numpy.max(numpy.abs(iq - expected)) < 1e-3 and numpy.max(numpy.abs(iq)) <= 32768 / 32767,
          "convert: numpy reads mode 2 at full scale, within 1e-3 of the 10-bit value over 512",
          str(numpy.max(numpy.abs(iq - expected))))
    raw_rc, raw_out, raw_err = h.run(["convert", capture, "--mode", "2", "--to", "sigmf", h.path("raw"),
                                      "--raw-scale"], library=False)
    raw = sigmf.read(h.path("raw"))
    check(raw_rc == OK and list(raw.read(use_numpy=False)) == values and raw.meta["global"]["vemo:sample_scale"] == 1,
          "convert --raw-scale: the 10-bit values as they are, scale 1", f"{raw_rc}: {raw_err}")
    check("the recording has no rate" in raw_out, "convert without a rate says the recording has none", raw_out)
    g = rec.meta["global"]
    check(g.get("core:sample_rate") == 1000 and "core:hw" in g and g["core:recorder"].startswith("vemo-stream"),
          "convert: rate, hardware and recorder in global", str(g))
    check(rec.captures == [{"core:sample_start": 0, "core:datetime": "2026-12-24T13:05:06.789Z"}],
          "convert: the start in the first capture segment", str(rec.captures))
    # Both logged times fall on the file's only half.
    check(len(rec.annotations) == 1 and rec.annotations[0]["core:sample_start"] == 0,
          "convert: one annotation per half with errors", str(rec.annotations))
    check("counted 2 data errors (2 logged): 2 placed in 1 annotations" in out,
          "convert: the errors counted against the annotations written", out)
    check("the annotations' place in the file rests on the rate given" in out
          and "--sample-rate as given" in g["core:description"],
          "convert: a rate given without a stats line: the annotations' placement rests on it, it says",
          f"{out} {g['core:description']}")

    # A count nobody knows (a log cut short) places nothing: refused, or
    # with --unplaced-errors the whole stretch from the last time annotated.
    unknown = write(h.path("unknown.stats"), (json.dumps(
        {"format": 1, "mode": 2, "result": 3, "dataErrors": None, "halted": False, "errorTimes": [0.001],
         "errorTimesComplete": False, "transferSeconds": 0.01, "rateMBps": 200.0, "realTimeRateMBps": None}) +
        "\n").encode())
    unknown_args = ["convert", capture, "--mode", "2", "--to", "sigmf", h.path("unknown"), "--stats", unknown,
                    "--sample-rate", "75e6"]
    rc, out, err = h.run(unknown_args, library=False)
    check(rc == USAGE and "cannot be placed" in err and "unknown" in err and "--unplaced-errors" in err
          and not os.path.exists(h.path("unknown.sigmf-meta")),
          "convert: a log whose count is unknown is refused, nothing written", f"{rc}: {err}")
    rc, out, err = h.run(unknown_args + ["--unplaced-errors"], library=False)
    notes = sigmf.read(h.path("unknown")).annotations if rc == OK else []
    check(rc == OK and len(notes) == 1 and "nobody knows" in notes[0]["core:comment"],
          "convert --unplaced-errors: the stretch they may lie in annotated, saying why", f"{rc}: {err} {notes}")

    before = listing(h.work)
    refused = [
        ([capture, "--mode", "2", "--to", "sigmf", h.path("rec")], CANNOT_WRITE, "--force replaces them"),
        ([capture, "--mode", "0", "--to", "sigmf", h.path("new")], USAGE, "not I/Q samples"),
        ([capture, "--mode", "2", "--to", "wav", h.path("new")], USAGE, "--to"),
        ([capture, "--mode", "2", "--to", "sigmf", h.path("new"), "--errors", log], USAGE, "give --sample-rate"),
        ([capture, "--mode", "2", "--to", "sigmf", h.path("new"), "--datetime", "yesterday"], USAGE,
         "is not a UTC time"),
        ([write(h.path("cut.bin"), bytes(21)), "--mode", "2", "--to", "sigmf", h.path("new")], LAYOUT,
         "not a whole number"),
        ([capture, "--mode", "2", "--to", "sigmf", h.path("no-folder/new")], CANNOT_WRITE, "cannot create"),
        ([capture, "--mode", "2", "--to", "sigmf", "-"], USAGE, "names no file"),
        ([capture, "--mode", "2", "--to", "sigmf", h.work], USAGE, "is a folder"),
    ]
    for args, status, message in refused:
        rc, out, err = h.run(["convert"] + args, library=False)
        check(rc == status and message in err, f"convert {args[1:]}: exit status {status}, says {message!r}",
              f"got {rc}: {err}")
    check(listing(h.work) == sorted(before + ["cut.bin"]), "a refused convert leaves nothing behind",
          str(listing(h.work)))
    rc, out, err = h.run(["convert", capture, "--mode", "2", "--to", "sigmf", h.path("rec"), "--force"], library=False)
    check(rc == OK and sigmf.read(h.path("rec")).annotations == [], "--force replaces a recording", err)

    # A device is converted as far as --size asks, and refused without it,
    # before anything is written.
    before = listing(h.work)
    rc, out, err = h.run(["convert", "/dev/zero", "--mode", "1", "--to", "sigmf", h.path("zeros")], library=False)
    check(rc == USAGE and "give --size" in err and listing(h.work) == before,
          "convert of a device without --size: refused, nothing written", f"got {rc}: {err} {listing(h.work)}")
    rc, out, err = h.run(["convert", "/dev/zero", "--mode", "1", "--to", "sigmf", h.path("zeros"), "--size", "1"],
                         library=False)
    check(rc == OK and sigmf.read(h.path("zeros")).samples == BUFFER // 2,
          "convert of a device with --size: a recording of that much", f"got {rc}: {err}")
    interrupted_convert(h, sigmf)


def interrupted_convert(h, sigmf):
    """A conversion ended by a signal part-way, while it waits for more of
    its input (a FIFO the test writes a first stretch into): no partial
    file is left, and a recording there before is as it was."""
    before = sigmf.read(h.path("rec")).meta
    # Under wine a SIGINT reaches the program as Ctrl+C; SIGTERM ends wine itself.
    for sig in [signal.SIGINT] + ([] if h.wine else [signal.SIGTERM]):
        fifo = h.path("input.fifo")
        os.mkfifo(fifo)
        # Held open before the program opens it, so it never reads an end
        # (wine's reading does not wait for a writer); written without
        # blocking, so a program that ended cannot hang the test.
        writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        p = subprocess.Popen(h.stream_args(["convert", fifo, "--mode", "1", "--to", "sigmf", h.path("rec"), "--force",
                                            "--size", "4"], library=False),
                             env=h.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stretch = memoryview(bytes(BUFFER))
        deadline = time.monotonic() + TIMEOUT
        while stretch and p.poll() is None and time.monotonic() < deadline:
            try:
                stretch = stretch[os.write(writer, stretch):]
            except BlockingIOError:
                time.sleep(0.01)
        partial = h.path("rec.sigmf-data.partial")
        reached = wait_for_bytes(partial, BUFFER, p, TIMEOUT)
        check(reached, f"convert ended by {sig.name}: its first stretch reaches the partial file")
        if reached:
            os.kill(p.pid, sig)
        rc, out, err = finish(p)
        os.close(writer)
        os.unlink(fifo)
        if not h.wine:
            check(rc == -sig, f"convert ended by {sig.name}: ended by the signal", f"got {rc}: {err}")
        left = [n for n in listing(h.work) if n.endswith(".partial")]
        check(left == [], f"convert ended by {sig.name}: no partial file left", str(left))
        check(sigmf.read(h.path("rec")).meta == before, f"convert ended by {sig.name}: the recording there is untouched")


def case_stats(h):
    """A capture with --check-disk and --stats, and a recording of one with
    data errors: each flagged half gets its annotation."""
    _, sigmf = package()
    path = h.path("checked.bin")
    rc, out, err = h.run(["capture", "--size", "1", "-o", path, "--check-disk", "--stats", "-q"], world=LOSSLESS)
    check(rc == OK, "--check-disk --stats: exit status 0", f"got {rc}\n{out}\n{err}")
    check("the ring holds the whole 4.0 MiB of this capture" in err and "disk-check:" not in out,
          "--check-disk: a capture the ring holds whole is not tested", out + err)
    stats = json.loads(out.strip().splitlines()[-1])
    check(stats["bytes"] == BUFFER and stats["halves"] == 2 and stats["result"] == 4 and stats["dataErrors"] == 0
          and stats["firstWriteFailure"] is None and stats["status"] == OK and stats["started"].endswith("Z"),
          "--stats: one JSON line of the capture's figures", str(stats))
    check(listing(h.work).count("checked.bin") == 1 and not any(n.startswith("vemo-disk-check") for n in listing(h.work)),
          "--check-disk: its test file is gone", str(listing(h.work)))

    # The null device has no size to read back: the figures are the halves
    # the library counted, not zero.
    null = "NUL" if h.wine else "/dev/null"
    rc, out, err = h.run(["capture", "--size", "2", "-o", null, "--stats", "-q"], world=LOSSLESS)
    check(rc == OK, "--stats to the null device: exit status 0", f"got {rc}\n{out}\n{err}")
    stats = json.loads(out.strip().splitlines()[-1])
    check(stats["bytes"] == 2 * BUFFER and stats["halves"] == 4 and stats["firstWriteFailure"] is None,
          "--stats to the null device: the bytes and halves counted", str(stats))

    # The figures the library printed are the stats' own: its transfer time,
    # and the rate of the halves copied over it.
    path = h.path("figures.bin")
    rc, out, err = h.run(["capture", "--size", "4", "-b", "120", "-o", path, "--stats"], world=LOSSLESS)
    printed = re.search(r"Elapsed time for data transfer: (\d+\.\d{3}) seconds", out)
    line = check_loss(h, "--stats figures", rc, out, err, OK, [],
                      {"askedBuffers": 4, "askedBytes": 4 * BUFFER, "bandwidth": 120, "bandwidthCode": 8,
                       "board": {"count": 1, "index": 0, "location": "03:00.0"}, "outputKind": "file",
                       "errorTimesComplete": True, "errorLog": None})
    check(printed, "--stats figures: the library printed its transfer time", out)
    if printed and line:
        seconds = float(printed.group(1))
        check(line["transferSeconds"] == seconds, "--stats: transferSeconds is the library's", str(line))
        expected = (line["result"] - 2) * HALF / seconds / 1e6 if seconds > 0 else 0.0
        check(abs(line["rateMBps"] - expected) <= 1e-9 * max(1.0, expected),
              "--stats: rateMBps is the halves copied over the library's time", f"{line['rateMBps']} != {expected}")

    # A paced tone at 10 MB/s, a half every 0.21 s; the board flags halves
    # 4 and 9, the file's halves 2 and 7.
    world = {"boards": [{"data": {"rateMBps": 10, "fifoBytes": 64 << 20, "pattern": "tone", "sampleBits": 16,
                                  "errorHalves": [4, 9]}}]}
    path = h.path("flagged.bin")
    rc, out, err = h.run(["capture", "--size", "4", "-m", "3", "-o", path, "--stats", "-q"], world=world)
    check(rc == DATA_ERRORS, f"a capture with errors: exit status {DATA_ERRORS}", f"got {rc}\n{out}\n{err}")
    stats_file = write(h.path("flagged.stats"), out.encode())
    stats = json.loads(out.strip().splitlines()[-1])
    check(stats["dataErrors"] == 2 and len(stats["errorTimes"]) == 2, "--stats: two data errors and their times",
          str(stats))
    rc, out, err = h.run(["convert", path, "--mode", "3", "--to", "sigmf", h.path("flagged"), "--stats", stats_file,
                          "--sample-rate", "2.5e6"], library=False)
    check(rc == OK, "convert --stats: exit status 0", f"got {rc}\n{out}\n{err}")
    rec = sigmf.read(h.path("flagged"))
    per_half = HALF // 4
    # Each flagged half and the two after it, where a loss's break would lie.
    check([(a["core:sample_start"], a["core:sample_count"]) for a in rec.annotations]
          == [(2 * per_half, 3 * per_half), (7 * per_half, per_half)],
          "convert --stats: the flagged halves 2 and 7 annotated", str(rec.annotations))

    # Without --sample-rate the rate is the capture's own, its measure of
    # the board's 10 MB/s at 4 bytes a sample, and the first sample's time
    # two warm-up halves at that rate after the start; a rate that
    # contradicts it is refused, saying both. The measure is the capture's
    # count over the library's time, which a loaded machine stretches or
    # shrinks by how late it saw either end: the stats line gives none past
    # its bounds, and then convert asks for the rate instead.
    measured = stats.get("realTimeRateMBps")
    rc, out, err = h.run(["convert", path, "--mode", "3", "--to", "sigmf", h.path("own"), "--stats", stats_file],
                         library=False)
    own = sigmf.read(h.path("own")) if rc == OK else None
    if measured is None:
        print(f"note: the capture made no measure of the board's rate: {stats}", flush=True)
        check(rc == USAGE and "cannot be placed" in err and "give --sample-rate" in err and own is None,
              "convert --stats: no measured rate: refused, saying to give one", f"{rc}: {out} {err}")
        return
    check(10 * 0.98 <= measured <= 10 * 1.1, "--stats: realTimeRateMBps is the board's 10 MB/s, or none", str(stats))
    # To the three digits a measure within 2% holds.
    check(own is not None and abs(own.sample_rate / (measured * 1e6 / 4) - 1) <= 0.005,
          "convert --stats: core:sample_rate from the capture's rate", f"{rc}: {err} {own and own.meta['global']}")
    if own is not None:
        import datetime

        def utc(text):
            return datetime.datetime.strptime(text.replace("Z", "+0000"), "%Y-%m-%dT%H:%M:%S.%f%z")
        first = utc(own.captures[0]["core:datetime"])
        warm_up = 2 * HALF / (4 * own.sample_rate)
        check(abs((first - utc(stats["started"])).total_seconds() - warm_up) <= 0.011,
              "convert --stats: core:datetime is the first sample's, the start plus two warm-up halves",
              f"{own.captures} {stats['started']}")
        check("first sample's time to within about 0.05 s" in own.meta["global"]["core:description"],
              "convert --stats: the datetime's uncertainty in the description", own.meta["global"]["core:description"])
    rc, out, err = h.run(["convert", path, "--mode", "3", "--to", "sigmf", h.path("wrong"), "--stats", stats_file,
                          "--sample-rate", "3e6"], library=False)
    check(rc == USAGE and "--sample-rate 3e+06 contradicts" in err and "MB/s" in err
          and not os.path.exists(h.path("wrong.sigmf-meta")),
          "convert: a --sample-rate the capture contradicts is refused, saying both", f"{rc}: {err}")
    stats_beside(h, sigmf, path, stats, own)


def stats_beside(h, sigmf, path, stats, own):
    """Without --stats, convert takes the stats line saved beside the capture
    (flagged.stats beside flagged.bin) as if given, and leaves alone one that
    is not this capture's, saying why."""
    args = ["convert", path, "--mode", "3", "--to", "sigmf"]
    rc, out, err = h.run(args + [h.path("beside"), "--frequency", "1.42e9"], library=False)
    beside = sigmf.read(h.path("beside")) if rc == OK else None
    check(beside is not None and "from " + h.path("flagged.stats") + ", the stats line beside the capture" in out
          and own is not None and beside.sample_rate == own.sample_rate and len(beside.annotations) == 2,
          "convert: the stats line beside the capture gives the rate and the errors without --stats",
          f"{rc}: {out} {err}")
    check(beside is not None and beside.captures[0].get("core:frequency") == 1.42e9,
          "convert --frequency: core:frequency in the capture segment", str(beside and beside.captures))
    rc, out, err = h.run(args + [h.path("wrong"), "--sample-rate", "3e6"], library=False)
    check(rc == USAGE and "--sample-rate 3e+06 contradicts" in err and not os.path.exists(h.path("wrong.sigmf-meta")),
          "convert: a --sample-rate the stats line beside the capture contradicts is refused", f"{rc}: {err}")
    with open(path, "rb") as f:
        data = f.read()
    others = [
        ("other", json.dumps(dict(stats, output="other-capture.bin")), "is the stats line of other-capture.bin"),
        ("longer", json.dumps(dict(stats, output="longer.bin", bytes=stats["bytes"] + HALF)),
         f"held {stats['bytes'] + HALF} bytes"),
        ("broken", "{not a stats line", "holds no stats line"),
    ]
    for name, line, why in others:
        capture = write(h.path(name + ".bin"), data)
        write(h.path(name + ".stats"), (line + "\n").encode())
        rc, out, err = h.run(["convert", capture, "--mode", "3", "--to", "sigmf", h.path(name), "--sample-rate",
                              "2.5e6"], library=False)
        rec = sigmf.read(h.path(name)) if rc == OK else None
        check(rec is not None and "is not used" in out and why in out and rec.annotations == []
              and "rests on the rate given" in out,
              f"convert: a stats line beside the capture that is not its own ({name}) is left alone, saying why",
              f"{rc}: {out} {err}")


class CountingReader(PacedReader):
    """A consumer of a mode 0 capture's standard output that checks the
    counting stream word by word as it comes and keeps only its breaks
    (byte offset, words skipped) and the count: once, after `pause_at`
    bytes, it stops reading for `pause` seconds; with `rate` it never
    takes more than that many bytes a second."""

    def __init__(self, stream, pause_at=None, pause=0, rate=None):
        self.pause_at, self.pause, self.breaks = pause_at, pause, []
        super().__init__(stream, rate)

    def run(self):
        import numpy
        start, carry, expected = time.monotonic(), b"", None
        while True:
            chunk = self.stream.read1(1 << 20)
            if not chunk:
                break
            data = carry + chunk
            whole = len(data) // 4 * 4
            at = self.count - len(carry)
            words = numpy.frombuffer(data[:whole], dtype="<u4").astype(numpy.int64)
            carry = data[whole:]
            self.count += len(chunk)
            if len(words):
                first = int(words[0]) if expected is None else expected
                steps = numpy.diff(numpy.concatenate(([first - 1], words))) % (1 << 32)
                for i in numpy.nonzero(steps != 1)[0][:1000]:
                    self.breaks.append((at + 4 * int(i), int(steps[i]) - 1))
                expected = (int(words[-1]) + 1) % (1 << 32)
            if self.pause_at is not None and self.count >= self.pause_at:
                self.pause_at = None
                time.sleep(self.pause)
            if self.rate:
                ahead = self.count / self.rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)


def check_placed_losses(h, what, reader, err, beyond_log):
    """A lossy capture's recording (metadata only: a sparse file as long as
    the stream stands in for its data, read as mode 3, 4 bytes a sample):
    every break the reader found lies inside an annotation, and no
    annotation reaches further than its stated bounds allow."""
    stats = last_json(err)
    check(stats is not None and stats["dataErrors"] and stats["ringFilled"], f"{what}: the capture lost data",
          err[-2000:])
    check(reader.breaks, f"{what}: the consumer found breaks in the count", str(stats))
    if not stats or not reader.breaks:
        return
    # The board's rate where the capture kept real time, when the output
    # kept up with it somewhere; never the count over a time with the loss.
    # Taken from bounds below the board's, and refused past 10% above it: a
    # figure too high only widens the stretches.
    measured = stats["realTimeRateMBps"]
    check(measured is None or 200 * 0.98 <= measured <= 200 * 1.1,
          f"{what}: realTimeRateMBps is the board's 200 MB/s, or none", str(stats))
    check(stats["rateMBps"] < 200 * 0.98, f"{what}: the count over the transfer time is below the board's", str(stats))
    if beyond_log:
        check(not stats["errorTimesComplete"] and stats["dataErrors"] > 256, f"{what}: errors past the 256 logged",
              str(stats))
    sparse = h.path("stream.sparse")
    with open(sparse, "wb") as f:
        f.truncate(reader.count)
    stats["mode"] = 3  # the counting stream's bytes, read as samples
    stats_file = write(h.path("lossy.stats"), (json.dumps(stats) + "\n").encode())
    convert = ["convert", sparse, "--mode", "3", "--to", "sigmf", h.path("lossy"), "--stats", stats_file,
               "--metadata-only", "--force"]
    if measured is None:
        rc, out, err = h.run(convert, library=False)
        check(rc == USAGE and "cannot be placed" in err and "give --sample-rate" in err,
              f"{what}: no rate where the capture kept real time: refused, saying so", f"{rc}: {out} {err}")
        convert += ["--sample-rate", "50e6"]  # the board's 200 MB/s, 4 bytes a sample
    rc, out, err = h.run(convert, library=False)
    check(rc == OK and "metadata only" in out and f"counted {stats['dataErrors']} data errors" in out,
          f"{what}: convert --metadata-only: exit status 0, the errors counted against the annotations",
          f"{rc}: {out} {err}")
    check(not os.path.exists(h.path("lossy.sigmf-data")), f"{what}: no data file written")
    with open(h.path("lossy.sigmf-meta")) as f:
        meta = json.load(f)
    notes = meta["annotations"]
    spans = [(a["core:sample_start"], a["core:sample_start"] + a["core:sample_count"]) for a in notes]
    per_half = HALF // 4
    outside = [(at, n) for at, n in reader.breaks if not any(a <= at // 4 < b for a, b in spans)]
    check(notes and not outside, f"{what}: every break in the count lies inside an annotation",
          f"outside: {outside[:5]}; annotations {spans}")
    # Stated bounds: the time lost and the time between the first and the
    # last error it holds (as its comment gives them), at the rate less its
    # 2%, the rate's 2% over the whole capture on each side, and the few
    # halves of slack.
    half = HALF / ((measured or 200) * 1e6)
    lost = stats["transferSeconds"] - counted_halves(stats) * half / 1.02

    def allowed(comment):
        logged = [float(t) for t in re.findall(r"(\d+\.\d{3}) s", comment.split("logged at ", 1)[-1].split("); ")[0])]
        spread = logged[-1] - logged[0] if logged else 0
        return ((lost + spread) / half * 1.02 + 2 * 0.02 * stats["result"] + 6) * per_half

    too_long = [(s, allowed(a["core:comment"])) for s, a in zip(spans, notes)
                if s[1] - s[0] > allowed(a["core:comment"]) and "past the 256" not in a["core:comment"]]
    check(not too_long, f"{what}: no annotation reaches past what the lost time allows",
          f"(annotation, samples allowed): {too_long}")
    check(all(a["core:label"] == "data error" and "certain" in a["core:comment"] for a in notes),
          f"{what}: each annotation says what is certain", str(notes[:2]))
    if not stats["errorTimesComplete"]:
        check(spans[-1][1] == reader.count // 4 and "past the 256" in notes[-1]["core:comment"],
              f"{what}: the errors past the log annotate the stretch to the end, saying why", str(notes[-1]))


def case_convert_losses(h):
    """Captures that lost data to their consumer, converted: the annotations
    hold every real break and say what is certain. The consumer's pause and
    pace are bounds the test sets against the default board's 200 MB/s, so
    that the ring (1022 MiB) fills whenever the halves reach it at 64 MiB/s
    or more (in the 16 s pause) and at 100 MiB/s or more (twice the slow
    consumer's pace, within the 2 GiB), however much of the stream a busy
    machine loses on the way; whatever else the machine loses is found and
    must be covered too. How many separate losses a slow
    consumer makes depends on how its reads fall against the ring's drain,
    so errors past the 256 logged come from the board instead: 300 of them,
    at every other half (a half's error cannot meet the next one's before the
    loop's check clears it), through the stretch where the ring fills."""
    args = ["capture", "-o", "-", "--size", "512", "--stats", "-q"]
    raised = {"boards": [{"data": {"errorHalves": list(range(424, 1024, 2))}}]}
    for what, reader_args, world, beyond_log in [
        ("a consumer that stalls once", {"pause_at": 256 << 20, "pause": 16}, None, False),
        ("a consumer slow throughout", {"rate": 50 << 20}, raised, True),
    ]:
        p = subprocess.Popen(h.stream_args(args), env=h.env(world), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=h.work)
        reader = CountingReader(p.stdout, **reader_args)
        err = text(p.stderr.read())
        p.wait(TIMEOUT)
        reader.join()
        check(p.returncode == DATA_ERRORS, f"{what}: exit status {DATA_ERRORS}", f"got {p.returncode}: {err[-2000:]}")
        check_placed_losses(h, what, reader, err, beyond_log)


def run_with_streams(h, args, world, stdout, stderr, preexec=None):
    """vemo-stream with standard output and error as given (files, pipes,
    subprocess constants); returns the exit status."""
    p = subprocess.run(h.stream_args(args), env=h.env(world), stdin=subprocess.DEVNULL, stdout=stdout,
                       stderr=stderr, timeout=TIMEOUT, preexec_fn=preexec, cwd=h.work)
    return p.returncode


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def case_stdout_names(h):
    """Standard output and standard error by other names: standard output,
    also through --raw, is relayed as -o - is, so that it holds the capture
    word by word and no text; standard error is refused, since the host's
    own text goes there, and nothing of a capture is written."""
    folders = private_folders(h)
    if h.wine:
        # The console by its names, also in a raw string's path.
        for what, args in [("-o CON", ["-o", "CON"]), ("-o CONOUT$", ["-o", "CONOUT$"]),
                           ("-o con.bin", ["-o", "con.bin"]), ("-o \\\\.\\CON", ["-o", "\\\\.\\CON"]),
                           ("--raw naming CON", ["--raw", "0 2 200 0 1 CON"])]:
            sizes = [] if args[0] == "--raw" else ["--size", "2"]
            rc, out, err = h.run(["capture"] + sizes + args + ["--stats"], world=LOSSLESS)
            check_loss(h, what, rc, out, err, USAGE, ["is the console, where vemo-stream's own text goes"])
            check(last_json(out) is None and out == "", f"{what}: nothing on standard output", out)
        check(private_folders(h) == folders, "the console refused: no capture's folder is left")
        return

    whole = counting(HALF // 2, 2 * BUFFER // 4)
    data = h.path("data.bin")
    link = h.path("link-to-data")
    os.symlink(data, link)
    # Relayed: standard output is a file, each named another way.
    for what, args in [("--raw to /dev/stdout", ["--raw", "0 2 200 0 1 /dev/stdout"]),
                       ("--raw to /proc/self/fd/1", ["--raw", " 00 +2 200 0 7 /proc/self/fd/1"]),
                       ("-o /dev/fd/1", ["--size", "2", "-o", "/dev/fd/1"]),
                       ("-o a link to standard output's file", ["--size", "2", "-o", link])]:
        errors = h.path("errors.txt")
        with open(data, "wb") as out, open(errors, "wb") as err:
            rc = run_with_streams(h, ["capture", "--stats"] + args, LOSSLESS, out, err)
        err = text(read_file(errors))
        check_loss(h, what, rc, "", err, OK, ["standard output holds 8.0 MiB", "the capture ran to its end"],
                   {"outputKind": "stdout", "output": "standard output", "bytes": 2 * BUFFER},
                   ["Number of VEMO boards", "Elapsed time for data transfer"], stats_text=err)
        got = read_file(data)
        check(got == whole, f"{what}: the file holds the counting stream word by word and nothing else",
              f"{len(got)} bytes")
    # Through a pipe to a consumer, as a raw string.
    p = subprocess.Popen(h.stream_args(["capture", "--raw", "0 2 200 0 1 /dev/stdout", "--stats"]),
                         env=h.env(LOSSLESS), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=h.work)
    rc, got, err = end_streaming(p, Consumer(p.stdout))
    check_loss(h, "--raw to /dev/stdout, piped", rc, "", err, OK, ["standard output holds 8.0 MiB"],
               {"outputKind": "stdout", "bytes": 2 * BUFFER}, stats_text=err)
    check(got == whole, "--raw to /dev/stdout, piped: the consumer gets the stream word by word", f"{len(got)} bytes")

    # Refused: the output is standard error, or standard output and error are one file.
    said = "is standard error, where vemo-stream's own text goes"
    one = "standard output and standard error are one file"
    for what, args, errors_mode, same, says in [
            ("-o /dev/stderr 2> f", ["--size", "2", "-o", "/dev/stderr"], "wb", False, said),
            ("-o f 2>> f", ["--size", "2", "-o", data], "ab", False, said),
            ("--raw to /proc/self/fd/2", ["--raw", "0 2 200 0 1 /proc/self/fd/2"], "wb", False, said),
            ("-o - > f 2>&1", ["--size", "2", "-o", "-"], "wb", True, one),
            ("-o /dev/stdout > f 2>&1", ["--size", "2", "-o", "/dev/stdout"], "wb", True, one)]:
        with open(data, "wb") as f:
            f.write(b"before\n")
        with open(data, errors_mode if not same else "ab") as err:
            rc = run_with_streams(h, ["capture", "--stats"] + args, LOSSLESS,
                                  err if same else subprocess.PIPE, err)
        got = read_file(data)
        check(rc == USAGE, f"{what}: exit status {USAGE}", f"got {rc}: {got[:300]!r}")
        shown = text(got)
        check(said in shown or one in shown, f"{what}: says {says!r}", shown[-2000:])
        # The message alone, after what the file held when it was opened for appending.
        start = b"before\n" if errors_mode == "ab" or same else b""
        check(got.startswith(start) and got[len(start):].startswith(b"vemo-stream: capture: ") and
              got.count(b"\n") == start.count(b"\n") + 1, f"{what}: the file holds no data and no stats line",
              repr(got[:300]))
    # Standard error on the null device keeps nothing text could spoil.
    rc = run_with_streams(h, ["capture", "--size", "1", "-o", "/dev/null"], LOSSLESS, subprocess.DEVNULL,
                          subprocess.DEVNULL)
    check(rc == OK, "-o /dev/null 2>/dev/null: the capture runs", f"got {rc}")
    check(private_folders(h) == folders, "standard streams by other names: no capture's folder is left",
          str(private_folders(h) - folders))


def stuck_stream(h, what, interrupt):
    """A consumer of -o - that stops reading after a half while the capture
    runs to its end, so that the ring holds the rest; then `interrupt(p)`:
    the host ends at all, within a generous bound, says what it abandoned,
    and standard output holds a prefix of the counting stream as long as
    the stats line says."""
    p = subprocess.Popen(h.stream_args(["capture", "-o", "-", "--size", "8", "--stats"]), env=h.env(SLOW),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=h.work)
    first = p.stdout.read(HALF)
    shown = read_until(p.stderr, b"Elapsed time for data transfer")
    started = len(first) == HALF and b"Elapsed time for data transfer" in shown
    check(started, f"{what}: the transfer ends while the consumer reads nothing", text(shown))
    if started:
        interrupt(p)
    try:
        p.wait(60)
        ended = True
    except subprocess.TimeoutExpired:
        ended = False
        p.kill()
        p.wait()
    check(ended, f"{what}: the host ends within 60 s with a consumer that reads nothing")
    got = first + p.stdout.read()
    err = text(shown + p.stderr.read())
    line = check_loss(h, what, p.returncode, "", err, WRITE_FAILED,
                      [f"the consumer had not taken the rest 5 s after {what}",
                       "the consumer did not take were abandoned"],
                      {"outputKind": "stdout", "result": 18,
                       "firstWriteFailure": lambda v: bool(v) and v["reason"].startswith("the consumer had not")},
                      stats_text=err)
    if line:
        # Under wine a write to a pipe cannot be cancelled: the one left
        # unfinished may have put part of its piece (at most the relay's
        # 1 MiB) into the pipe uncounted.
        slack = (1 << 20) if h.wine else 0
        check(line["bytes"] <= len(got) <= line["bytes"] + slack and len(got) < 8 * BUFFER,
              f"{what}: the stats count what standard output took", f"{len(got)}, {line}")
    check(got == counting(HALF // 2, len(got) // 4)[:len(got)] and len(got) >= HALF,
          f"{what}: standard output holds the stream's start word by word", f"{len(got)} bytes")


def delivered(p, number):
    """Waits until signal `number` is no longer pending for process `p`."""
    bit = 1 << (number - 1)
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline and p.poll() is None:
        with open(f"/proc/{p.pid}/status") as f:
            pending = [int(l.split()[1], 16) for l in f if l.startswith(("SigPnd:", "ShdPnd:"))]
        if not any(v & bit for v in pending):
            return
        time.sleep(0.01)


def second_ctrl_c(p):
    # Two, not one: the second only once the first has left the kernel.
    os.kill(p.pid, signal.SIGINT)
    delivered(p, signal.SIGINT)
    os.kill(p.pid, signal.SIGINT)


def terminate(p):
    os.kill(p.pid, signal.SIGTERM)


def case_stdout_stuck(h):
    """A consumer of -o - that stops reading: SIGTERM or a second Ctrl+C gives
    it a few seconds, then the host lets go of the rest and ends, status 7,
    saying how much was abandoned."""
    cases = [("a second Ctrl+C", second_ctrl_c)]
    if not h.wine:
        cases.insert(0, ("SIGTERM", terminate))
    for what, interrupt in cases:
        stuck_stream(h, what, interrupt)
    check(not private_folders(h), "a stuck consumer: no capture's folder is left", str(private_folders(h)))


def read_exactly(fd, n):
    got = bytearray()
    while len(got) < n:
        chunk = os.read(fd, n - len(got))
        if not chunk:
            break
        got.extend(chunk)
    return bytes(got)


def case_shared_stream(h):
    """Two captures (of two boards) onto one pipe, standard output's or a
    named one: the second is refused as another capture's output, before
    anything is loaded, and the pipe carries the first's stream alone. The
    first cannot end meanwhile: the test reads nothing more of the pipe
    until the second has ended, and the first's relay waits for it."""
    whole = counting(HALF // 2, 4 * BUFFER // 4)
    fifo = h.path("shared-fifo")
    os.mkfifo(fifo)
    for what in ("standard output", "a named pipe"):
        if what == "standard output":
            r, w = os.pipe()
            out, args = w, ["-o", "-"]
        else:
            r = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            os.set_blocking(r, True)
            # A writer of the test's own, writing nothing, so that the read
            # below waits for the first capture's bytes instead of finding an
            # end before the capture has opened the pipe.
            w = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            out, args = subprocess.DEVNULL, ["-o", fifo]
        first = subprocess.Popen(h.stream_args(["capture", "-q", "--board", "0", "--size", "4"] + args),
                                 env=h.env(THREE_BOARDS), stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.PIPE, cwd=h.work)
        got = read_exactly(r, HALF)
        second = subprocess.run(h.stream_args(["capture", "-q", "--board", "1", "--size", "1"] + args),
                                env=h.env(THREE_BOARDS), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.PIPE, timeout=TIMEOUT, cwd=h.work)
        rc, err = second.returncode, text(second.stderr)
        os.close(w)
        check(rc == NOT_SET_UP, f"a second capture onto {what}: exit status {NOT_SET_UP}", f"got {rc}\n{err}")
        check("is the output of another capture: process" in err and "Number of VEMO boards" not in err,
              f"a second capture onto {what}: says it is another capture's, before anything is loaded", err)
        with os.fdopen(r, "rb") as rest:
            got += rest.read()
        _, err = first.communicate(timeout=TIMEOUT)
        rc, err = first.returncode, text(err)
        check(rc == OK, f"the first capture onto {what}: exit status {OK}", f"got {rc}\n{err}")
        check(got == whole, f"{what} carries the first capture's stream word by word and nothing else",
              f"{len(got)} bytes")


def case_stdout_state(h):
    """-o - with standard output (or error) closed or not writable is refused
    at once, leaving nothing; a non-blocking standard output with a slow
    reader is waited on, and takes the whole capture."""
    folders = private_folders(h)
    closed = "standard output is closed"
    for what, preexec, says in [
            ("standard output closed", lambda: os.close(1), closed),
            ("standard output read-only", lambda: os.dup2(os.open(os.devnull, os.O_RDONLY), 1),
             "standard output is open for reading only"),
            ("standard error closed", lambda: os.close(2), None)]:
        errors = h.path("errors.txt")
        with open(errors, "wb") as err:
            rc = run_with_streams(h, ["capture", "-o", "-", "--size", "2", "--stats"], LOSSLESS, subprocess.DEVNULL,
                                  err, preexec)
        shown = text(read_file(errors))
        check(rc == USAGE, f"{what}: exit status {USAGE}", f"got {rc}\n{shown}")
        if says:
            check(says in shown and "Number of VEMO boards" not in shown, f"{what}: says {says!r} and nothing else",
                  shown)
        check(private_folders(h) == folders, f"{what}: no capture's folder or pipe is left",
              str(private_folders(h) - folders))

    whole = counting(HALF // 2, 4 * BUFFER // 4)
    for what in ("pipe", "socket"):
        if what == "pipe":
            r, w = os.pipe()
        else:
            a, b = socket.socketpair()
            r, w = a.detach(), b.detach()
        fcntl.fcntl(w, fcntl.F_SETFL, fcntl.fcntl(w, fcntl.F_GETFL) | os.O_NONBLOCK)
        p = subprocess.Popen(h.stream_args(["capture", "-o", "-", "--size", "4", "--stats"]), env=h.env(LOSSLESS),
                             stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE, cwd=h.work)
        os.close(w)
        got = bytearray()
        # A slow reader: small pieces with a pause, so that standard output is full again and again.
        with os.fdopen(r, "rb", buffering=0) as reader:
            while True:
                chunk = reader.read(16384)
                if not chunk:
                    break
                got.extend(chunk)
                time.sleep(0.001)
        err = text(p.stderr.read())
        p.wait(TIMEOUT)
        check_loss(h, f"a non-blocking {what}", p.returncode, "", err, OK, ["standard output holds 16.0 MiB"],
                   {"outputKind": "stdout", "bytes": 4 * BUFFER, "firstWriteFailure": None}, stats_text=err)
        check(bytes(got) == whole, f"a non-blocking {what}: the reader gets the stream word by word",
              f"{len(got)} bytes")


def case_closed_streams(h):
    """A standard stream closed by whoever started vemo-stream: no file of the
    capture's takes its descriptor, so neither the library's report nor the
    host's own text lands in the output file, and the output keeps its own
    name; its names (/dev/stdout, /dev/fd/1, /dev/stdin) are refused as
    closed, and verify says standard input is closed."""
    whole = counting(HALF // 2, 2 * BUFFER // 4)
    data = h.path("closed.bin")
    errors = h.path("closed-errors.txt")
    close = {n: (lambda fd: lambda: os.close(fd))(fd) for n, fd in (("in", 0), ("out", 1), ("err", 2))}
    closed_out = "standard output is closed"
    rows = [("standard error closed, -o FILE", "err", ["-o", data, "--stats"], OK, '"outputKind":"file"'),
            ("standard output closed, -o FILE", "out", ["-o", data], OK, "closed.bin holds 8.0 MiB"),
            ("standard output closed, -o -", "out", ["-o", "-"], USAGE, closed_out)]
    if not h.wine:
        rows += [
            ("standard output closed, -o /dev/null", "out", ["-o", os.devnull], OK, "/dev/null holds 8.0 MiB"),
            ("standard output closed, --stats", "out", ["-o", data, "--stats"], USAGE,
             "--stats prints its line on standard output, which is closed"),
            ("standard output closed, -o /dev/stdout", "out", ["-o", "/dev/stdout"], USAGE, closed_out),
            ("standard output closed, -o /dev/fd/1", "out", ["-o", "/dev/fd/1"], USAGE, closed_out),
            ("standard input closed, -o /dev/stdin", "in", ["-o", "/dev/stdin"], USAGE,
             "/dev/stdin is standard input, which is closed")]
    for what, shut, args, status, says in rows:
        if os.path.exists(data):
            os.remove(data)
        with open(errors, "wb") as err:
            p = subprocess.run(h.stream_args(["capture", "--size", "2"] + args), env=h.env(LOSSLESS),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err, timeout=TIMEOUT,
                               preexec_fn=close[shut], cwd=h.work)
        shown = text(read_file(errors)) + text(p.stdout)
        check(p.returncode == status, f"{what}: exit status {status}", f"got {p.returncode}\n{shown[-2000:]}")
        if says:
            check(says in shown, f"{what}: says {says!r}", shown[-2000:])
        check("standard output holds" not in shown, f"{what}: the output is not called standard output",
              shown[-2000:])
        if args[1] == data and status == OK:
            got = read_file(data) if os.path.exists(data) else b""
            check(got == whole, f"{what}: the file holds the counting stream word by word and no text",
                  f"{len(got)} bytes: {got[:80]!r}")
        else:
            check(not os.path.exists(data), f"{what}: no file is made")
    if h.wine:
        return
    check(os.path.islink("/dev/stdout") and os.path.islink("/dev/stdin"), "the system's /dev/stdout and "
          "/dev/stdin are still links")

    with open(data, "wb") as f:
        f.write(whole)
    for name, says in [("-", "standard input is closed"), ("/dev/stdin", "/dev/stdin is standard input, which is "
                                                                         "closed")]:
        p = subprocess.run(h.stream_args(["verify", name], library=False), env=h.env(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=TIMEOUT, preexec_fn=close["in"], cwd=h.work)
        check(p.returncode == UNREADABLE and says in text(p.stderr), f"verify {name} with standard input closed: "
              f"exit status {UNREADABLE}, says {says!r}", f"got {p.returncode}: {text(p.stderr)}")


def case_error_log_place(h):
    """--error-log at a path the log would spoil or that would lose it (the
    capture's own output by another name, a folder, a device, a pipe,
    standard output or error) is refused before anything is loaded, the
    output left as it was; at a path of its own it holds the times."""
    output = h.path("logged.bin")
    folder = h.path("a-folder")
    os.makedirs(folder, exist_ok=True)
    rows = [("the output's own name", "logged.bin", "the capture's output"),
            ("the output by another name", os.path.join(".", "logged.bin"), "the capture's output"),
            ("a folder", folder, "a folder"),
            ("in a missing folder", os.path.join("no-such-folder", "times.txt"), "at no file's place")]
    if h.wine:
        rows.append(("the output's name in capitals", "LOGGED.BIN", "the capture's output"))
    else:
        fifo = h.path("log-fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        if not os.path.lexists(h.path("log-link")):
            os.symlink("logged.bin", h.path("log-link"))
        rows += [("a link to the output", "log-link", "the capture's output"),
                 ("the null device", os.devnull, "a device, not a file"), ("a named pipe", fifo, "a pipe, not a file"),
                 ("standard output", "/dev/stdout", "standard output"),
                 ("standard error", "/dev/stderr", "standard error")]
    for what, log, says in rows:
        with open(output, "wb") as f:
            f.write(b"before")
        with open(h.path("log-errors.txt"), "wb") as err:
            rc = run_with_streams(h, ["capture", "-q", "--size", "2", "-o", "logged.bin", "--error-log", log],
                                  error_world([3, 5]), subprocess.PIPE, err)
        shown = text(read_file(h.path("log-errors.txt")))
        check(rc == USAGE, f"--error-log {what}: exit status {USAGE}", f"got {rc}\n{shown[-2000:]}")
        check(f"--error-log {log} is {says}" in shown and "Number of VEMO boards" not in shown,
              f"--error-log {what}: says it is {says}, before anything is loaded", shown[-2000:])
        check(read_file(output) == b"before", f"--error-log {what}: the output is left as it was")
    if not h.wine:
        check(os.path.islink("/dev/stdout"), "the system's /dev/stdout is still a link")

    log = h.path("times.txt")
    rc, out, err = h.run(["capture", "-q", "--size", "2", "-o", "logged.bin", "--error-log", log],
                         world=error_world([3, 5]))
    check_loss(h, "--error-log at a file of its own", rc, out, err, DATA_ERRORS, [errors_said(2), f"their times are "
               f"in {log}"])
    times = read_file(log).decode().split() if os.path.exists(log) else []
    check(len(times) == 2, "--error-log at a file of its own: the log holds both times", repr(times))
    check(read_file(output) == counting(HALF // 2, 2 * BUFFER // 4), "--error-log at a file of its own: the output "
          "holds the counting stream")

    if h.wine:
        return
    # OUTPUT.iqerrors is another capture's output, whose lock stands: the log is not kept there.
    beside = output + ".iqerrors"
    with open(beside, "wb") as f:
        f.write(b"another capture's")
    held = hold_lock(beside)
    try:
        rc, out, err = h.run(["capture", "-q", "--size", "2", "-o", "logged.bin"], world=error_world([3]))
    finally:
        os.close(held)
    check_loss(h, "the log's place beside the output is another capture's", rc, out, err, DATA_ERRORS,
               [errors_said(1), "the error-time log cannot be kept: logged.bin.iqerrors is the output of another capture"])
    check(read_file(beside) == b"another capture's", "the log's place beside the output is another capture's: "
          "that file is left as it was")


def check_rows(h, what, rows):
    """Rows of (args, world, status, fragments said, fragments never said):
    a world of None loads no library."""
    for args, world, status, says, absent in rows:
        library = [] if world is not None else ["--library", h.path("no-such-library")]
        rc, out, err = h.run(library + args, world=world, library=world is not None)
        said = out + err
        check(rc == status, f"{what}: {args}: exit status {status}", f"got {rc}: {said[-2000:]}")
        for fragment in says:
            check(fragment in said, f"{what}: {args}: says {fragment!r}", said[-2000:])
        for fragment in absent:
            check(fragment not in said, f"{what}: {args}: never says {fragment!r}", said[-2000:])


def case_units(h):
    """Sizes, rates and times as typed: what RunStream is asked (--print-args)
    or the refusal, and the words said beside it."""
    out_path = h.path("units.bin")
    rows = [
        # -b: the setting's own unit is dropped, another is named.
        (["-s", "1", "-b", "200MB"], "0 1 200 0 1 ", []),
        (["-s", "1", "-b", "155 MB/s"], "0 1 155 0 1 ", []),
        (["-s", "1", "-b", "200MiB"], None, ['--bandwidth: 200MiB: the setting is a number of MB/s', 'not "MiB"']),
        (["-s", "1", "-b", "20MB"], None, ["--bandwidth"]),
        (["--duration", "1s", "-b", "155"], "0 39 155 0 1 ", ["at bandwidth 155 (code 4: nominally 160 MB/s, 152.6 MiB/s)"]),
        # One time grammar for --duration and --stop-after: a bare number is seconds.
        (["--duration", "10"], "0 477 200 0 1 ", ["--duration 10 at bandwidth 200"]),
        (["-s", "1", "--stop-after", "1s"], "0 1 200 0 1 ", []),
        (["-s", "1", "--stop-after", "0.5min"], "0 1 200 0 1 ", []),
        (["-s", "1", "--stop-after", "0"], "0 1 200 0 1 ", []),
        (["-s", "1", "--stop-after", "1x"], None, ["--stop-after: 1x: expected a time: a number of seconds"]),
        (["--duration", "9" * 400 + "h"], None, ["too large a time"]),
        (["-s", "1", "--stop-after", "9" * 400], None, ["too large a time"]),
        # --duration's rate given: the size follows it, and the line says so.
        (["--duration", "10s", "--rate", "150"], "0 358 200 0 1 ",
         ["--duration 10s at --rate 150.0 MB/s (143.1 MiB/s), at bandwidth 200: 358 buffers"]),
        (["--duration", "10s", "--rate", "143.05MiB/s"], "0 358 200 0 1 ", ["--rate 150.0 MB/s"]),
        (["--duration", "10s", "--rate", "0"], None, ["--rate 0: expected a rate above 0"]),
        (["-s", "1", "--rate", "150"], None, ["--rate requires --duration"]),
        # A bare number past a million buffers is most likely a byte count.
        (["-s", "4194304"], "0 4194304 200 0 1 ",
         ["--size 4194304 counts 4 MiB buffers: 16.0 TiB (17592186044416 bytes); a byte count takes a unit"]),
    ]
    for args, expected, says in rows:
        rc, out, err = h.run(["--library", h.path("no-such-library"), "capture", "--print-args", "-o", out_path] + args,
                             library=False)
        if expected is None:
            check(rc == USAGE and out == "", f"units: {args}: refused with status {USAGE}", f"{rc}: {out!r} {err}")
        else:
            check(rc == OK and out == expected + out_path + "\n", f"units: {args}: builds {expected!r}",
                  f"{rc}: {out!r} {err}")
        for fragment in says:
            check(fragment in err, f"units: {args}: says {fragment!r}", err)
    rc, out, err = h.run(["disk-check", h.path("."), "-b", "100MiB/s"], library=False)
    check(rc == USAGE and 'not "MiB/s"' in err, "units: disk-check -b 100MiB/s: the unit named", f"{rc}: {err}")
    # A setting between two codes: the capture's first line says the code and its rate.
    check_rows(h, "units", [
        (["capture", "-s", "1", "-b", "155", "-o", out_path], LOSSLESS, OK,
         ["vemo-stream: capture at bandwidth 155 (code 4: nominally 160 MB/s, 152.6 MiB/s)"], []),
        (["capture", "--help"], None, OK, ["so 155 is code 4 at 160 MB/s"], []),
        # No file system here holds 16 TiB: refused before anything is loaded.
        (["capture", "-s", "4194304", "-o", h.path("huge.bin")], None,
         CANNOT_WRITE, ["no capture: the capture's 16777216.0 MiB (17592186044416 bytes) is more than the",
                        "free on the output's file system (--allow-short captures until it is full)"], []),
        (["capture", "--print-args", "-s", "1000000", "-o", out_path], None, OK, [], ["counts 4 MiB buffers"]),
    ])
    check(not os.path.exists(h.path("huge.bin")), "units: a capture larger than the free space makes no file")


def run_onto_terminal(h, args, world):
    """vemo-stream with standard output alone on a pseudo-terminal, its text
    on a pipe: the exit status, the bytes the terminal took and the text."""
    master, slave = pty.openpty()
    p = subprocess.Popen(h.stream_args(args), env=h.env(world), stdin=subprocess.DEVNULL, stdout=slave,
                         stderr=subprocess.PIPE, cwd=h.work)
    os.close(slave)
    shown = bytearray()
    err = []
    reader = threading.Thread(target=lambda: err.append(p.stderr.read()))
    reader.start()
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1)
        if not ready:
            if p.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    if p.poll() is None:
        p.kill()
    p.wait(TIMEOUT)
    reader.join(TIMEOUT)
    os.close(master)
    return p.returncode, bytes(shown), text(err[0] if err else b"")


def case_inputs(h):
    # The error-time log of a device or pipe capture is kept only when asked
    # (--error-log, which a file output takes too); otherwise the verdict
    # says where the times are.
    null = "NUL" if h.wine else "/dev/null"
    asked = h.path("asked.iqerrors")
    beside = h.path("errors.bin")
    for args, stats, says, kept in [
        (["-o", null], {"errorLog": None, "outputKind": "device"},
         "their times were not kept (--error-log PATH keeps them, --stats prints them)", None),
        (["-o", null, "--stats"], {"errorLog": None, "errorTimes": is_list_of(2)},
         "their times are in the stats line (errorTimes)", None),
        (["-o", null, "--stats", "--error-log", asked], {"errorLog": asked}, "their times are in " + asked, asked),
        (["-o", beside, "--stats"], {"errorLog": beside + ".iqerrors"}, "their times are in " + beside, beside + ".iqerrors"),
        (["-o", beside, "--stats", "--error-log", asked], {"errorLog": asked}, "their times are in " + asked, asked),
    ]:
        for old in (asked, beside + ".iqerrors"):
            if os.path.exists(old):
                os.remove(old)
        rc, out, err = h.run(["capture", "-s", "4"] + args, world=error_world([3, 5]))
        what = f"inputs: error log {args}"
        check_loss(h, what, rc, out, err, DATA_ERRORS, ["2 data errors occurred", says],
                   stats if "--stats" in args else None, stats_text=err if "--stats" not in args else None)
        check(kept is None or os.path.exists(kept), f"{what}: kept at {kept}")
        left = [n for n in os.listdir(h.work) if n.endswith(".iqerrors")]
        check(kept is not None or not left, f"{what}: no log left in the current folder", str(left))
    # A halt's log holds "Err" alone: there is no time to point to.
    rc, out, err = h.run(["capture", "-s", "4", "-H", "-o", null, "--stats"], world=error_world([3, 5]))
    check_loss(h, "inputs: a halt to a device", rc, out, err, DATA_ERRORS,
               [errors_said(1), "the library logs no time for the error that halts a capture"],
               {"errorLog": None, "errorTimes": [], "halted": True})
    check("their times are in" not in err and "were not kept" not in err,
          "inputs: a halt to a device: no word of times that are nowhere", err[-2000:])

    # --print-args shows what the options make, and says the library gets
    # the host's pipe for standard output.
    for args in [["-s", "1", "-o", "-"]] + ([] if h.wine else [["--raw", "0 1 200 0 1 /dev/stdout"]]):
        rc, out, err = h.run(["--library", h.path("no-such-library"), "capture", "--print-args"] + args,
                             library=False)
        check(rc == OK and "in the capture the library gets a pipe of vemo-stream's own in place of" in err,
              f"inputs: --print-args {args}: says the library gets the host's pipe", f"{rc}: {out!r} {err}")
    rc, out, err = h.run(["capture", "--print-args", "-s", "1", "-o", h.path("x.bin")], library=False)
    check(rc == OK and "pipe" not in err, "inputs: --print-args with a file: no word of a pipe", err)

    # -o -: the library's lines name the host's pipe, which is said once;
    # the host's own lines say standard output.
    rc, out, err = h.run(["capture", "-s", "1", "-o", "-"], world=LOSSLESS, raw=True)
    named = re.findall(r"^vemo-stream: the library's lines name (.+), vemo-stream's pipe to standard output$", err, re.M)
    check(rc == OK and len(named) == 1, "inputs: -o -: the library's pipe said once", f"{rc}: {err}")
    check(bool(named) and f"written to {named[0]}" in err and "standard output holds 4.0 MiB" in err,
          "inputs: -o -: that pipe is the one the library's lines name; the verdict says standard output", err)
    rc, out, err = h.run(["capture", "-q", "-s", "1", "-o", "-"], world=LOSSLESS, raw=True)
    check(rc == OK and "the library's lines name" not in err, "inputs: -o - -q: no word of the pipe", err)
    if not h.wine:
        # -o - onto a terminal is refused before anything is loaded, unless forced.
        for args, status, says, took in [
            (["-o", "-"], USAGE, "capture: standard output is a terminal, which would show the capture's binary", 0),
            (["-o", "-", "--force"], OK, "the capture ran to its end", BUFFER),
            (["-o", "/dev/stdout"], USAGE, "standard output is a terminal", 0),
        ]:
            rc, shown, err = run_onto_terminal(h, ["capture", "-s", "1", "-q"] + args, LOSSLESS)
            check(rc == status and says in err, f"inputs: {args} onto a terminal: status {status}, says {says!r}",
                  f"{rc}: {err}")
            # The terminal turns each line end into two bytes.
            check((len(shown) >= took) if took else shown == b"",
                  f"inputs: {args} onto a terminal: it took {took} bytes or more", f"{len(shown)}")


def case_words(h):
    out_path = h.path("words.bin")
    rows = [
        (["bogus"], None, USAGE, ['vemo-stream: "bogus" is not a subcommand: capture, status'],
         ["A subcommand is required"]),
        (["capture", "--bogus"], None, USAGE, ["vemo-stream: The following argument was not expected: --bogus"], []),
        (["convert", "in.bin", "-m", "1", "--to", "sigmf", "rec", "--sample-rate", "0"], None, USAGE,
         ['vemo-stream: --sample-rate: expected complex samples per second, a number above 0, not "0"'], ["e-3"]),
        (["convert", "in.bin", "-m", "1", "--to", "sigmf", "rec", "--frequency", "1.4GHz"], None, USAGE,
         ['vemo-stream: --frequency: expected the centre frequency in Hz, a number of 0 or more, not "1.4GHz"'], []),
        (["convert", "--help"], None, OK, ["INT in [1 - 3]", "14  the recording cannot be written"],
         ["[0 - 3]", "test file"]),
        (["disk-check", "--help"], None, OK, ["14  the test file cannot be written"], ["recording"]),
        (["capture", "--help"], None, OK, ["verdict line is still printed"], []),
        (["capture", "-s", "4", "-o", out_path], error_world([3]), DATA_ERRORS, ["1 data error occurred"],
         ["1 data errors"]),
        (["capture", "-s", "4", "-H", "-o", out_path], error_world([3]), DATA_ERRORS,
         ["1 data error occurred", "the first ended the capture"], []),
        (["capture", "-q", "-s", "1", "-o", out_path], LOSSLESS, OK, ["vemo-stream: the capture ran to its end"],
         ["Transfer"]),
    ]
    check_rows(h, "words", rows)

    # --board with standard input closed: the host's answer is given all the
    # same, and the output file keeps its own descriptor.
    path = h.path("board-closed.bin")
    rc, out, err = h.run(["capture", "-q", "-s", "1", "--board", "1", "-o", path], world=THREE_BOARDS,
                         preexec=lambda: os.close(0))
    check(rc == OK and "the capture ran to its end" in err and "Ctrl+C" not in err,
          "words: --board 1 with standard input closed: the capture runs", f"{rc}: {err}")
    check_whole_halves(h, path, "words: --board 1 with standard input closed")

    # SIGTERM during --check-disk's test: status 4, said, and the test file
    # gone. The program starts with the signal blocked and already pending
    # (sent to itself by the step that runs it), so it comes when the watch
    # begins, before the test's first write, whatever the machine's pace.
    if not h.wine and os.geteuid() == 0 and shutil.which("unshare"):
        small = h.path("sigterm-disk")
        os.makedirs(small)
        pending = ("import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM]); "
                   "os.kill(os.getpid(), signal.SIGTERM); os.execv(sys.argv[1], sys.argv[1:])")
        cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c",
               f'mount -t tmpfs -o size=200m tmpfs {small} && exec "$@"', "sh", sys.executable, "-c",
               pending] + h.stream_args(
                   ["--library", h.path("no-such-library"), "capture", "--check-disk", "--allow-short", "-s", "300",
                    "-o", f"{small}/out.bin"], library=False)
        rc, out, err = h.run_command(cmd)
        check(rc == NOT_SET_UP and "no capture: stopped by SIGTERM during --check-disk's test, whose file is gone"
              in err, f"words: SIGTERM during --check-disk: status {NOT_SET_UP} and the words", f"{rc}: {out}{err}")


def left_behind(h):
    """leftovers() but the world files each run writes."""
    return {e for e in leftovers(h, library_temp_folder(h))
            if not (isinstance(e, str) and os.path.basename(e).startswith("world-"))}


def tone_world(bits):
    return {"boards": [{"data": {"mode": "lossless", "pattern": "tone", "sampleBits": bits, "frequency": 0.0523,
                                 "amplitude": 0.8}}]}


def case_unpack(h):
    """capture --unpack -o -: every mode with samples as ci16 at full scale,
    read as GNU Radio's interleaved_short_to_complex reads it (/32767): the
    file capture of the same tone world, unpacked and scaled, value for
    value, with the tone's level, sign and frequency."""
    import numpy
    layouts, _ = package()
    for mode, bits, factor in ((1, 8, 256), (2, 10, 64), (3, 16, 1)):
        what = f"--unpack in mode {mode}"
        path = h.path(f"tone-{mode}.bin")
        rc, out, err = h.run(["capture", "-o", path, "--size", "1", "-m", str(mode)], world=tone_world(bits))
        check(rc == OK, f"{what}: the file capture", err)
        rc, got, err = h.run(["capture", "-o", "-", "--unpack", "--size", "1", "-m", str(mode), "--stats"],
                             world=tone_world(bits), raw=True)
        out_mib = BUFFER // layouts.GROUP_BYTES[mode] * layouts.VALUES_PER_GROUP[mode] * 2 / (1 << 20)
        check_loss(h, what, rc, "", err, OK, ["standard output holds 4.0 MiB", f"as {out_mib:.1f} MiB of ci16"],
                   {"outputKind": "stdout", "bytes": BUFFER, "mode": mode}, stats_text=err)
        expected = numpy.asarray(layouts.read_file(path, mode), dtype=numpy.int64) * factor
        values = numpy.frombuffer(got, dtype="<i2")
        check(values.size == expected.size and numpy.array_equal(values, expected),
              f"{what}: standard output is the file's samples x{factor} as little-endian int16 I/Q pairs",
              f"{values.size} values against {expected.size}")
        if values.size < 4:
            continue
        samples = values[0::2] / 32767.0 + 1j * values[1::2] / 32767.0
        level = float(numpy.abs(samples).mean())
        check(abs(level - 0.8) < 2.0 / (1 << (bits - 1)), f"{what}: the tone at 0.8 of full scale", f"{level}")
        turn = float(numpy.angle((samples[1:] * numpy.conj(samples[:-1])).mean())) / (2 * numpy.pi)
        check(abs(turn - 0.0523) < 1e-3, f"{what}: the tone turns counter-clockwise at 0.0523 cycles a sample",
              f"{turn}")

    # A consumer that leaves inside a group: the capture's bytes counted
    # for it are whole groups of what it took.
    p, consumer = start_streaming(h, ["--unpack", "--size", "2", "-m", "2", "--stats"], tone_world(10),
                                  keep=(1 << 20) + 5)
    rc, got, err = end_streaming(p, consumer)
    line = check_loss(h, "--unpack and a consumer that leaves", rc, "", err, WRITE_FAILED, ["Broken pipe"],
                      {"bytes": lambda v: v is not None and v % 16 == 0}, stats_text=err)
    if line:
        check(line["bytes"] // 16 * 24 >= len(got) - 23,
              "--unpack and a consumer that leaves: the bytes counted cover every whole group it read",
              f"{len(got)} bytes read, {line}")

    before = left_behind(h)
    for what, args, says in [
        ("--unpack to a file", ["-o", h.path("new.bin"), "-m", "2"], "--unpack is for the live stream of -o -"),
        ("--unpack in mode 0", ["-o", "-", "-m", "0"], "mode 0 is 32-bit words as captured"),
    ]:
        rc, out, err = h.run(["capture", "--unpack", "--size", "1"] + args, world=LOSSLESS)
        check(rc == USAGE and says in err and "Number of VEMO boards" not in err, f"{what}: refused, saying why",
              f"{rc}\n{err}")
    rc, out, err = h.run(["capture", "--unpack", "--raw", "2 1 200 0 1 " + h.path("new.bin")], world=LOSSLESS)
    check(rc == USAGE and "--raw" in err, "--unpack with --raw: refused", f"{rc}\n{err}")
    check(left_behind(h) == before, "--unpack refused: nothing made", str(left_behind(h) ^ before))


def case_wait_for_reader(h):
    """A named pipe as a flowgraph uses it, the capture started first:
    without --wait-for-reader a pipe nobody reads is refused at once, saying
    how to wait; with it, a reader that opens late gets the whole capture,
    and one that never comes ends the wait with a refusal after its bound.
    A refusal loads nothing and leaves nothing behind. Under wine the pipe
    is \\\\.\\pipe\\NAME, which its reader makes: one nobody made is refused,
    and a reader that makes it late gets the whole capture."""
    if h.wine:
        pipe = "\\\\.\\pipe\\vemo-stream-test-nobody-" + str(os.getpid())
        for what, args, says in [
            ("a pipe nobody made", [], ["has no reader yet", "--wait-for-reader", "the reader makes the pipe"]),
            ("a pipe nobody made within the wait", ["--wait-for-reader=0.5s"],
             ["no reader opened the named pipe", "within 0.5 s"]),
        ]:
            rc, out, err = h.run(["capture", "-o", pipe, "--size", "1"] + args, world=LOSSLESS)
            check(rc == NOT_SET_UP and all(s in err for s in says) and "Number of VEMO boards" not in err,
                  f"{what}: refused before the library was loaded, saying why", f"{rc}\n{err}")
        # A reader that makes its pipe after the capture has begun to wait
        # (most likely; one that came earlier is found at once).
        name = "vemo-stream-test-late-" + str(os.getpid())
        p = h.start(["capture", "-o", "\\\\.\\pipe\\" + name, "--size", "2", "--stats", "--wait-for-reader"],
                    world=LOSSLESS)
        time.sleep(0.5)
        reader = subprocess.Popen(h.command(h.opts.pipe_reader, [name, str(TIMEOUT)]), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=h.work)
        got, reader_err = reader.communicate(timeout=TIMEOUT)
        out, err = p.communicate(timeout=TIMEOUT)
        check(reader.returncode == 0, "a reader that makes its pipe late: it read to the end", text(reader_err))
        check_loss(h, "a reader that makes its pipe late", p.returncode, text(out), text(err), OK, [],
                   {"outputKind": "pipe", "bytes": 2 * BUFFER})
        check_stream(h, got, "a reader that makes its pipe late", 2 * BUFFER)
        # A pipe whose one instance another capture has: the second is
        # refused as taken, not as one without a reader. The first cannot end
        # meanwhile: its reader waits for the test to read what it passes on.
        name = "vemo-stream-test-taken-" + str(os.getpid())
        reader = subprocess.Popen(h.command(h.opts.pipe_reader, [name, str(TIMEOUT)]), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=h.work)
        first = h.start(["capture", "-q", "-o", "\\\\.\\pipe\\" + name, "--size", "8", "--wait-for-reader"],
                        world=LOSSLESS)
        got = reader.stdout.read(HALF)
        rc, out, err = h.run(["capture", "-o", "\\\\.\\pipe\\" + name, "--size", "1"], world=LOSSLESS)
        check(rc == NOT_SET_UP and "is taken: each of its instances has a writer already" in err and
              "has no reader yet" not in err and "Number of VEMO boards" not in err,
              "a pipe another capture has: refused as taken, before the library was loaded", f"{rc}\n{err}")
        got += reader.stdout.read()
        reader.wait(TIMEOUT)
        out, err = first.communicate(timeout=TIMEOUT)
        check(first.returncode == OK, "a pipe another capture has: the first capture runs to its end",
              f"{first.returncode}\n{text(err)}")
        check_stream(h, got, "a pipe another capture has: the first capture's stream", 8 * BUFFER)
        return
    import stat
    fifo = h.path("flowgraph.fifo")
    os.mkfifo(fifo)
    before = left_behind(h)
    for what, args, says, bound in [
        ("no reader and no wait", [], ["has no reader yet", "--wait-for-reader[=TIME]"], 0),
        ("no reader within the wait", ["--wait-for-reader=1s"], ["no reader opened the named pipe", "within 1 s"], 1),
        ("no reader within the wait, TIME after a space", ["--wait-for-reader", "500ms"], ["within 0.5 s"], 0.5),
    ]:
        start = time.monotonic()
        rc, out, err = h.run(["capture", "-o", fifo, "--size", "1"] + args, world=LOSSLESS)
        waited = time.monotonic() - start
        check(rc == NOT_SET_UP and all(s in err for s in says), f"{what}: refused, saying why", f"{rc}\n{err}")
        check("Number of VEMO boards" not in err and "Could not open file" not in err,
              f"{what}: refused before the library was loaded", err)
        # Only a lower bound: the wait may not end before its time.
        check(waited >= bound, f"{what}: the wait lasts its bound of {bound} s", f"{waited:.3f} s")
        check(stat.S_ISFIFO(os.stat(fifo).st_mode) and left_behind(h) == before, f"{what}: nothing left behind",
              str(left_behind(h) ^ before))

    rc, out, err = h.run(["capture", "-o", h.path("file.bin"), "--size", "1", "--wait-for-reader"], world=LOSSLESS)
    check(rc == USAGE and "is for an output that is a named pipe" in err and not os.path.exists(h.path("file.bin")),
          "--wait-for-reader with a file: refused, and no file made", f"{rc}\n{err}")
    rc, out, err = h.run(["capture", "-o", fifo, "--size", "1", "--wait-for-reader=soon"], world=LOSSLESS)
    check(rc == USAGE and "--wait-for-reader soon" in err, "--wait-for-reader=soon: refused", f"{rc}\n{err}")

    # The reader comes once the capture has begun to wait: found asleep
    # between two looks for a reader, the only sleep of the program before
    # the library is loaded.
    for what, wait in [("a reader that opens late", ["--wait-for-reader"]),
                       ("a reader that opens late, TIME given", [f"--wait-for-reader={TIMEOUT}s"])]:
        p = h.start(["capture", "-o", fifo, "--size", "2", "--stats"] + wait, world=LOSSLESS)
        check(asleep(p, TIMEOUT), f"{what}: the capture waits for its reader")
        reader, got = serve_fifo(fifo, None)
        out, err = p.communicate(timeout=TIMEOUT)
        reader.join(TIMEOUT)
        check_loss(h, what, p.returncode, text(out), text(err), OK, [], {"outputKind": "pipe", "bytes": 2 * BUFFER})
        check_stream(h, bytes(got), what, 2 * BUFFER)


# The system calls a thread sleeps in (nanosleep, clock_nanosleep), by machine.
SLEEP_CALLS = {"x86_64": {35, 230}, "aarch64": {101, 115}}


def asleep(p, timeout):
    """Waits until the main thread of process `p` sleeps (Linux: the call
    /proc/PID/syscall names). False when `p` ended first or the time ran
    out."""
    calls = SLEEP_CALLS[os.uname().machine]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and p.poll() is None:
        try:
            with open(f"/proc/{p.pid}/syscall") as f:
                call = f.read().split()
        except OSError:
            call = []
        if call and call[0].isdigit() and int(call[0]) in calls:
            return True
        time.sleep(0.005)
    return False


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stream", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runner")
    parser.add_argument("--minimal-host")
    parser.add_argument("--minimal-py")
    parser.add_argument("--runtime-library", help="a library that loads but lacks the exports")
    parser.add_argument("--lock-child", help="the lock tests' helper process")
    parser.add_argument("--pipe-reader", help="under wine: a consumer that makes its named pipe")
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    CASES[opts.case](Host(opts))
    if failures:
        print(f"{len(failures)} checks failed", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Whole captures through the host program, judged as it judges them.

    result = vemostream.capture("capture.bin", size=16, mode=2, halt_on_error=True)
    print(result.status_name, result.halves, result.data_errors)

    with vemostream.stream(size=16, mode=2, complex_samples=True) as live:
        for z in live:          # numpy arrays, as the capture comes
            ...
    print(live.result.status_name)

The library's four exports answer with a number of halves, which cannot
tell a capture that lost data from a clean one; the host program reads the
library's own report and gives a verdict with an exit status. Rather than
judge a second time here, `capture` and `stream` run `vemo-stream capture
--stats` and read its stats line, a versioned format (its "format" field)
read by field name, so fields the program adds later are kept in
`CaptureResult.stats` without a change here.

The program is found by the first of: the path given; the file the
environment variable VEMOSTREAM_PROGRAM names; vemo-stream beside the
package (the Windows zip's layout); the PATH. The library it loads is the
one given, else the one VEMOSTREAM_LIBRARY names, else the program's own.
"""
import dataclasses
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

from . import layouts

PROGRAM_VARIABLE = "VEMOSTREAM_PROGRAM"
PROGRAM_NAME = "vemo-stream.exe" if sys.platform == "win32" else "vemo-stream"
LIBRARY_VARIABLE = "VEMOSTREAM_LIBRARY"
STATS_FORMAT = 1
BUFFER_BYTES = 4 << 20
# Seconds a stopped capture may take to give its report: the library stops
# the board, writes what the ring holds and reports.
STOP_LIMIT = 120
# Seconds a capture may take beyond its nominal length before it is
# stopped: the set-up, a board slower than its setting, a slow disk.
SLACK_SECONDS = 120
SLACK_FACTOR = 20

# The exit statuses `vemo-stream capture` ends with, by the names of
# tools/vemo-stream/exit_status.h; `vemo-stream capture --help` tells what
# each means. A test holds this table to both.
CAPTURE_STATUSES = {
    0: "ok",
    2: "usage",
    3: "no_library",
    4: "not_set_up",
    5: "ended_early",
    6: "data_errors",
    7: "write_failed",
    14: "cannot_write",
}
LOST = (6, 7)
NOT_STARTED = (2, 3, 4, 14)


class CaptureError(Exception):
    """A capture that did not give what was asked. `result` is its
    CaptureResult, or None when the program gave no stats line."""

    def __init__(self, message, result=None):
        super().__init__(message)
        self.result = result


class CaptureLost(CaptureError):
    """The capture lost data: data errors (status 6) or a failed write
    (status 7). The file holds what the result says."""


class CaptureNotStarted(CaptureError):
    """Nothing was captured: the options were refused, the library could not
    be loaded or the capture not set up; the message is the program's and
    the library's own."""


class CaptureTimeout(CaptureError, TimeoutError):
    """The capture outlived its bound and was stopped (or, when it did not
    stop either, killed)."""


@dataclasses.dataclass(frozen=True)
class WriteFailure:
    """Where the output ends after its first failed write."""
    byte: object  # int, or None when nothing tells
    halves: object
    reason: str


@dataclasses.dataclass(frozen=True)
class CaptureResult:
    """A capture's figures, from the host program's stats line (see the
    README's `--stats`); `stats` keeps the whole line."""
    status: int
    status_name: str
    output: str
    output_kind: str
    mode: int
    result: int  # what RunStream returned
    asked_bytes: int
    bytes: int  # what the output holds
    halves: int
    data_errors: object  # int, or None when the library's count was not had
    halted: bool
    error_times: list
    error_times_complete: bool
    error_log: object  # the kept log's path, or None
    started: object
    elapsed_seconds: float
    transfer_seconds: float
    rate_mbps: float
    output_rate_mbps: object
    ring_filled: object
    first_write_failure: object  # WriteFailure or None
    stand_in: bool
    message: str  # the program's own lines (standard error), the verdict last
    report: str = dataclasses.field(repr=False)  # the library's text
    stats: dict = dataclasses.field(repr=False)

    @property
    def lost(self):
        """True when data was lost (data errors, a failed write)."""
        return self.status in LOST

    @property
    def complete(self):
        """True when the capture ran to its end with nothing lost."""
        return self.status == 0

    @classmethod
    def from_stats(cls, stats, message="", report=""):
        if stats.get("format") != STATS_FORMAT:
            raise CaptureError(f"the program's stats line is of format {stats.get('format')!r}, and this package "
                               f"reads format {STATS_FORMAT}: use the vemo-stream of this package's version")
        failure = stats.get("firstWriteFailure")
        status = stats["status"]
        return cls(
            status=status, status_name=CAPTURE_STATUSES.get(status, "unknown"),
            output=stats["output"], output_kind=stats["outputKind"], mode=stats["mode"], result=stats["result"],
            asked_bytes=stats["askedBytes"], bytes=stats["bytes"], halves=stats["halves"],
            data_errors=stats["dataErrors"], halted=stats["halted"], error_times=list(stats["errorTimes"]),
            error_times_complete=stats["errorTimesComplete"], error_log=stats["errorLog"],
            started=stats["started"], elapsed_seconds=stats["elapsedSeconds"],
            transfer_seconds=stats["transferSeconds"], rate_mbps=stats["rateMBps"],
            output_rate_mbps=stats.get("outputRateMBps"), ring_filled=stats.get("ringFilled"),
            first_write_failure=WriteFailure(failure.get("byte"), failure.get("halves"), failure.get("reason", ""))
            if failure else None,
            stand_in=bool(stats.get("standIn")), message=message, report=report, stats=dict(stats))


def find_program(program=None):
    """The host program to run, by the order in the module's text; raises
    CaptureNotStarted naming every place tried when none is there."""
    if program is not None:
        return os.fspath(program)
    named = os.environ.get(PROGRAM_VARIABLE)
    if named:
        return named
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.join(os.path.dirname(here), PROGRAM_NAME)
    if os.path.isfile(beside):
        return beside
    found = shutil.which(PROGRAM_NAME)
    if found:
        return found
    raise CaptureNotStarted(f"cannot find the host program {PROGRAM_NAME}: not in {PROGRAM_VARIABLE}, not at "
                            f"{beside}, not on the PATH. Give it as program=PATH or in {PROGRAM_VARIABLE}.")


def _options(size, duration, mode, bandwidth, halt_on_error, board, library, output):
    if (size is None) == (duration is None):
        raise ValueError("give the capture's length as exactly one of size= and duration=")
    options = []
    if library is None:
        library = os.environ.get(LIBRARY_VARIABLE) or None
    if library is not None:
        options += ["--library", os.fspath(library)]
    options += ["capture", "--stats", "-o", output, "-m", str(_whole(mode, "mode")),
                "-b", str(_whole(bandwidth, "bandwidth"))]
    if size is not None:
        options += ["--size", str(_whole(size, "size")) if not isinstance(size, str) else size]
    else:
        if isinstance(duration, (int, float)) and not isinstance(duration, bool):
            if not duration > 0 or duration != duration or duration == float("inf"):
                raise ValueError(f"duration must be a positive number of seconds, not {duration!r}")
            duration = f"{duration!r}s"
        elif not isinstance(duration, str):
            raise TypeError(f"duration is a number of seconds or a text such as '10s', not {duration!r}")
        options += ["--duration", duration]
    if halt_on_error:
        options.append("-H")
    if board is not None:
        options += ["--board", str(_whole(board, "board"))]
    return options


def _whole(value, name):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be a whole number, not {value!r}")
    return value


class _Run:
    """One run of the program: its standard error (and, unless it carries
    the data, its standard output) read on threads of their own, so that
    neither pipe can fill and stall it; stopped by the library's Ctrl+C (on
    Windows its Break), never killed while it answers within its bounds."""

    def __init__(self, program, options, data_out, deadline):
        creation = {}
        if sys.platform == "win32":
            creation["creationflags"] = subprocess.CREATE_NEW_PROCESS_GROUP
        else:
            # A group of its own: a Ctrl+C at the terminal reaches only the
            # interpreter, which passes exactly one stop on.
            creation["start_new_session"] = True
        self._cmd = [program] + options
        self.stopped = self.timed_out = self.killed = False
        self._limit = deadline
        self._lock = threading.Lock()
        try:
            self.process = subprocess.Popen(self._cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, **creation)
        except OSError as e:
            raise CaptureNotStarted(f"cannot run {program}: {e}") from None
        self._err = []
        self._out = []
        self._readers = [threading.Thread(target=self._collect, args=(self.process.stderr, self._err), daemon=True)]
        if not data_out:
            self._readers.append(threading.Thread(target=self._collect, args=(self.process.stdout, self._out),
                                                  daemon=True))
        for reader in self._readers:
            reader.start()
        self._ended = threading.Event()
        threading.Thread(target=self._watch, daemon=True).start()

    @staticmethod
    def _collect(stream, into):
        for chunk in iter(lambda: stream.read1(65536), b""):
            into.append(chunk)

    def stop(self):
        """Asks the capture to stop, once; it then has STOP_LIMIT to report."""
        with self._lock:
            if self.stopped or self.process.poll() is not None:
                return
            self.stopped = True
            self._limit = min(self._limit, time.monotonic() + STOP_LIMIT)
        try:
            self.process.send_signal(signal.CTRL_BREAK_EVENT if sys.platform == "win32" else signal.SIGINT)
        except OSError:
            pass

    def _watch(self):
        """The run's bound, whoever waits: past it the capture is stopped,
        and past the stop's own bound killed."""
        while not self._ended.wait(0.25):
            if self.process.poll() is not None:
                return
            if time.monotonic() < self._limit:
                continue
            if not self.stopped:
                self.timed_out = True
                self.stop()
            else:
                self.killed = True
                self.process.kill()
                return

    def wait(self):
        """Waits for the end, which the watch bounds. A Ctrl+C meanwhile
        stops the capture; returns (status, interrupted)."""
        interrupted = False
        while True:
            try:
                self.process.wait(1.0)
                break
            except subprocess.TimeoutExpired:
                continue
            except KeyboardInterrupt:
                interrupted = True
                self.stop()
        self._ended.set()
        for reader in self._readers:
            reader.join(STOP_LIMIT)
        return self.process.returncode, interrupted

    def finish(self, stats_from_err):
        """Waits for the end and turns what the program said into a result
        (raising as the status asks is the caller's)."""
        status, interrupted = self.wait()
        err = b"".join(self._err).decode("utf-8", "replace")
        out = b"".join(self._out).decode("utf-8", "replace")
        stats_text, other = (err, out) if stats_from_err else (out, "")
        lines = stats_text.splitlines()
        stats = None
        for at in range(len(lines) - 1, -1, -1):
            if lines[at].startswith("{"):
                try:
                    stats = json.loads(lines[at])
                except ValueError:
                    continue
                del lines[at]
                break
        # The program's own lines begin with its name; the rest of the text
        # is the library's.
        ours = [line for line in err.splitlines() if line.startswith("vemo-stream")]
        message = "\n".join(ours)
        theirs = lines if not stats_from_err else [line for line in lines if not line.startswith("vemo-stream")]
        result = None
        if stats is not None:
            result = CaptureResult.from_stats(stats, message, "\n".join(theirs))
        if self.killed:
            raise CaptureTimeout(f"{' '.join(self._cmd)} did not end within {STOP_LIMIT} s of its stop and was "
                                 "killed", result)
        if result is None:
            said = message or err.strip() or out.strip()
            why = f"exit status {status}" if status is not None and status >= 0 else f"signal {-status}"
            if status in NOT_STARTED:
                raise CaptureNotStarted(said or f"{self._cmd[0]} ended with exit status {status}")
            raise CaptureError(f"{' '.join(self._cmd)} ended ({why}) without its stats line: {said}")
        if interrupted:
            if message:
                print(message, file=sys.stderr, flush=True)
            stop = KeyboardInterrupt()
            stop.result = result
            raise stop
        if self.timed_out:
            raise CaptureTimeout(f"the capture outlived its bound and was stopped: {message}", result)
        return result


def _deadline(program, options, bandwidth, timeout):
    """When the run must be over. The program itself turns the length into
    buffers (--print-args runs nothing), which also refuses bad options
    before anything is loaded."""
    if timeout is not None:
        return time.monotonic() + timeout
    at = options.index("capture") + 1
    try:
        p = subprocess.run([program] + options[:at] + ["--print-args"] + options[at:], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=SLACK_SECONDS)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise CaptureNotStarted(f"cannot run {program}: {e}") from None
    said = p.stderr.decode("utf-8", "replace").strip()
    if p.returncode != 0:
        raise CaptureNotStarted(said or f"{program} refused the options (exit status {p.returncode})")
    buffers = int(p.stdout.split()[1])
    return time.monotonic() + SLACK_SECONDS + SLACK_FACTOR * buffers * BUFFER_BYTES / (max(bandwidth, 1) * 1e6)


def _judged(result, check):
    if result.status in NOT_STARTED:
        raise CaptureNotStarted(result.message or result.report, result)
    if check and result.lost:
        raise CaptureLost(result.message, result)
    return result


def capture(path, size=None, duration=None, mode=0, bandwidth=200, halt_on_error=False, board=None, check=True,
            program=None, library=None, timeout=None, allow_short=False):
    """Records a capture into the file `path` and returns its CaptureResult.

    `size` in 4 MiB buffers (an int) or in bytes with a unit ("1GiB"), or
    `duration` in seconds (a number) or as a time ("500ms", "2min"); the
    rest as `vemo-stream capture`'s options. A capture that lost data raises
    CaptureLost (its `result` holds the figures) unless `check` is False;
    one not set up raises CaptureNotStarted with the program's and the
    library's message. A capture stopped early (status 5) is returned.
    Ctrl+C stops the capture, and KeyboardInterrupt is raised once its
    report is in (`.result` on the exception). `timeout` (seconds) bounds
    the capture; by default its nominal length many times over plus two
    minutes, after which it is stopped and CaptureTimeout raised. A
    capture larger than its file system's free space is refused
    (CaptureNotStarted) unless `allow_short`, which captures until the disk
    is full (CaptureLost, a failed write)."""
    path = os.fspath(path)
    if path == "-":
        raise ValueError("capture writes a file; use stream() to read a capture live")
    options = _options(size, duration, mode, bandwidth, halt_on_error, board, library, path)
    if allow_short:
        options.append("--allow-short")
    program = find_program(program)
    run = _Run(program, options, False, _deadline(program, options, bandwidth, timeout))
    return _judged(run.finish(stats_from_err=False), check)


class Stream:
    """A live capture from the program's standard output, block by block:
    iterate it for numpy arrays of the mode's values (complex samples with
    `complex_samples`), `result` once it is over. Leaving the `with` block
    early stops the capture (the library's own stop, as Ctrl+C gives) and
    waits for its report; the bytes still on their way are read and
    dropped. `remainder` holds bytes at the end that make no whole group."""

    def __init__(self, run, mode, block_bytes, as_complex, check):
        self._run = run
        self.mode = mode
        self._block = block_bytes
        self._complex = as_complex
        self._check = check
        self.result = None
        self.remainder = b""
        self.bytes_read = 0
        self._ended = False

    def __enter__(self):
        return self

    def __iter__(self):
        source = self._run.process.stdout
        group = layouts.GROUP_BYTES[self.mode]
        pending = b""
        while True:
            chunk = source.read(self._block)
            if not chunk:
                break
            self.bytes_read += len(chunk)
            data = pending + chunk
            whole = len(data) - len(data) % group
            pending = data[whole:]
            if whole:
                values = layouts.unpack(data[:whole], self.mode, use_numpy=True)
                yield layouts.complex_samples(values) if self._complex else values
        self.remainder = pending
        self._ended = True

    def close(self):
        """Stops the capture if it is still running and waits for its report."""
        if self.result is not None:
            return self.result
        drain = None
        if not self._ended:
            self._run.stop()
            drain = threading.Thread(target=self._drain, daemon=True)
            drain.start()
        try:
            self.result = self._run.finish(stats_from_err=True)
        finally:
            # What the pipe still held once the program ended is counted too.
            if drain is not None:
                drain.join(STOP_LIMIT)
        return self.result

    def _drain(self):
        source = self._run.process.stdout
        for chunk in iter(lambda: source.read1(1 << 20), b""):
            self.bytes_read += len(chunk)

    def __exit__(self, kind, value, trace):
        try:
            result = self.close()
        except KeyboardInterrupt:
            if kind is KeyboardInterrupt:
                return False
            raise
        if kind is KeyboardInterrupt:
            value.result = result
            if result.message:
                print(result.message, file=sys.stderr, flush=True)
            return False
        if kind is None:
            _judged(result, self._check)
        return False


def stream(size=None, duration=None, mode=0, bandwidth=200, halt_on_error=False, board=None, block_bytes=None,
           complex_samples=False, check=True, program=None, library=None, timeout=None):
    """Starts a capture to standard output (`-o -`) and returns a Stream to
    use in a `with` block; the options as capture()'s. `block_bytes` (by
    default 4 MiB, made whole groups of the mode) is how much each block
    holds. After the block, `result` holds the CaptureResult; as with
    capture(), a loss raises CaptureLost unless `check` is False, and a
    capture not set up raises CaptureNotStarted."""
    mode = _whole(mode, "mode")
    if mode not in layouts.GROUP_BYTES:
        raise ValueError(f"mode must be 0 to 3, not {mode}")
    if complex_samples and mode == 0:
        raise ValueError("mode 0 holds the board's words, not I/Q samples: complex_samples needs mode 1, 2 or 3")
    group = layouts.GROUP_BYTES[mode]
    block = layouts.DEFAULT_CHUNK_BYTES if block_bytes is None else _whole(block_bytes, "block_bytes")
    if block < group:
        raise ValueError(f"block_bytes must hold at least one group of mode {mode} ({group} bytes)")
    block -= block % group
    options = _options(size, duration, mode, bandwidth, halt_on_error, board, library, "-")
    program = find_program(program)
    run = _Run(program, options, True, _deadline(program, options, bandwidth, timeout))
    return Stream(run, mode, block, complex_samples, check)

"""The capture library's four exports through ctypes.

ctypes lets go of the interpreter's lock for the length of a foreign call,
so `run_stream` may block one thread for a whole capture while another
calls `stop_stream` or `transferring`.

On Linux the library takes Ctrl+C, Ctrl+\\ and the hang-up (SIGINT, SIGQUIT,
SIGHUP) for its console handler whenever it opens, and keeps them: a
Ctrl+C during a capture stops the capture, as on Windows, and would
otherwise be swallowed after it too. `pci_status` and `run_stream` give the
interpreter its own handlers back when they return, so Ctrl+C raises
KeyboardInterrupt again between calls.
"""
import ctypes
import os
import signal
import sys
import threading

# The names the library goes by: on Linux its SONAME (what the runtime
# package installs) before the development link.
LIBRARY_NAMES = ("vemostream.dll",) if sys.platform == "win32" else ("libvemostream.so.1", "libvemostream.so")
LIBRARY_NAME = LIBRARY_NAMES[0]
LIBRARY_VARIABLE = "VEMOSTREAM_LIBRARY"


# The four exports of include/vemostream.h: result and argument types.
_PROTOTYPES = {
    "PCI_Status": (ctypes.c_float, []),
    "RunStream": (ctypes.c_int, [ctypes.c_char_p]),
    "StopStream": (None, []),
    "TransferringData": (ctypes.c_int, []),
}


class _HostSignals:
    """Around the calls that open the library: the dispositions of the
    library's three signals as they were before the first of the calls under
    way, put back once the last of them has returned. A signal that arrives
    in between is the library's to handle."""

    SIGNALS = [getattr(signal, name) for name in ("SIGINT", "SIGQUIT", "SIGHUP") if hasattr(signal, name)]
    # Room for the C library's struct sigaction, which is copied unread.
    ACTION_BYTES = 512

    def __init__(self):
        self._lock = threading.Lock()
        self._calls = 0
        self._saved = []
        self._sigaction = None
        if sys.platform != "win32":
            self._sigaction = ctypes.CDLL(None, use_errno=True).sigaction
            self._sigaction.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]

    def __enter__(self):
        with self._lock:
            self._calls += 1
            if self._calls == 1 and self._sigaction is not None:
                self._saved = []
                for number in self.SIGNALS:
                    action = ctypes.create_string_buffer(self.ACTION_BYTES)
                    if self._sigaction(number, None, action) == 0:
                        self._saved.append((number, action))

    def __exit__(self, *exc):
        with self._lock:
            self._calls -= 1
            if self._calls == 0:
                for number, action in self._saved:
                    self._sigaction(number, action, None)
                self._saved = []
        return False


_host_signals = _HostSignals()


class LibraryError(OSError):
    """The library file could not be loaded or lacks one of its exports."""


def _candidates(path):
    """The files to try, in order, each with how it was chosen. A path given
    or named by the variable is the only one tried: a user who names a file
    means that one, not whichever else happens to load."""
    if path is not None:
        return [(os.fspath(path), "the path given")]
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return [(named, LIBRARY_VARIABLE)]
    here = os.path.dirname(os.path.abspath(__file__))
    # Beside the package: copied into its folder, or next to that folder.
    beside = [(os.path.join(folder, name), "beside the package")
              for folder in (here, os.path.dirname(here)) for name in LIBRARY_NAMES]
    return beside + [(name, "the system's search") for name in LIBRARY_NAMES]


class Library:
    """One loaded copy of the library, found by the first of: `path`; the
    file the environment variable VEMOSTREAM_LIBRARY names; the library
    beside the package; the one the system's own search finds by its name
    (on Linux the loader's path, LD_LIBRARY_PATH included)."""

    def __init__(self, path=None):
        tried = []
        for candidate, how in _candidates(path):
            # A file beside the package that is not there is passed over
            # without asking the loader, whose search a bare name would start.
            if how == "beside the package" and not os.path.exists(candidate):
                tried.append(f"{candidate} ({how}): not there")
                continue
            try:
                self._lib = ctypes.CDLL(candidate)
                self.path = candidate
                break
            except OSError as e:
                tried.append(f"{candidate} ({how}): {e}")
        else:
            raise LibraryError("cannot load the capture library; tried " + "; ".join(tried) +
                               f". Give its file as Library(path) or in the environment variable {LIBRARY_VARIABLE}.")
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                export = getattr(self._lib, name)
            except AttributeError:
                raise LibraryError(f"{self.path} is not the capture library: it lacks the export {name}") from None
            export.restype, export.argtypes = restype, argtypes

    def pci_status(self):
        """The negotiated link as speed + lanes / 100 (4.08: 5.0 GT/s x8), or
        -1.0 (the library could not be opened: no driver, or a lock table's
        file in the way), -2.0 (no board), -3.0 (the library is busy); to the
        two decimals it carries, not the single-precision float's digits."""
        with _host_signals:
            return round(self._lib.PCI_Status(), 2)

    def run_stream(self, args):
        """Runs one capture session ("mode size bandwidth haltOnError verbose
        path") and returns RunStream's result when it is over: the halves
        counted, or 1, 0 and negative codes for a request not run.

        The result cannot tell a capture that lost data from a clean one: a
        capture with data errors, or whose writes failed, counts the same
        halves. To be told a capture's loss, use vemostream.capture (or
        vemostream.stream), which judge it by the library's own report as
        the vemo-stream program does."""
        if isinstance(args, str):
            try:
                args = args.encode("ascii")
            except UnicodeEncodeError:
                raise ValueError("the argument string must be ASCII: the library's path ends at the first "
                                 "character outside letters, digits, space and - : . \\ / ; & # ! @ $ % ( ) _")
        args = bytes(args)
        if b"\0" in args:
            raise ValueError("the argument string holds a NUL character, where the library would end it")
        with _host_signals:
            return self._lib.RunStream(args)

    def stop_stream(self):
        """Asks a running capture to stop; returns at once."""
        self._lib.StopStream()

    def transferring(self):
        """True while a capture is transferring."""
        return self._lib.TransferringData() != 0

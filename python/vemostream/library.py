"""The capture library's four exports through ctypes.

ctypes lets go of the interpreter's lock for the length of a foreign call,
so `run_stream` may block one thread for a whole capture while another
calls `stop_stream` or `transferring`.
"""
import ctypes
import os
import sys

LIBRARY_NAME = "vemostream.dll" if sys.platform == "win32" else "libvemostream.so"


# The four exports of include/vemostream.h: result and argument types.
_PROTOTYPES = {
    "PCI_Status": (ctypes.c_float, []),
    "RunStream": (ctypes.c_int, [ctypes.c_char_p]),
    "StopStream": (None, []),
    "TransferringData": (ctypes.c_int, []),
}


class LibraryError(OSError):
    """The library file could not be loaded or lacks one of its exports."""


def _candidates(path):
    if path is not None:
        return [os.fspath(path)]
    here = os.path.dirname(os.path.abspath(__file__))
    # Next to the package (copied into it, or beside its folder), then the
    # system's own search for the name.
    found = [os.path.join(folder, LIBRARY_NAME) for folder in (here, os.path.dirname(here))]
    return [p for p in found if os.path.exists(p)] + [LIBRARY_NAME]


class Library:
    """One loaded copy of the library. `path` names the file; without it the
    library next to the package is loaded, or else the one the system finds
    by its name."""

    def __init__(self, path=None):
        errors = []
        for candidate in _candidates(path):
            try:
                self._lib = ctypes.CDLL(candidate)
                self.path = candidate
                break
            except OSError as e:
                errors.append(f"{candidate}: {e}")
        else:
            raise LibraryError("cannot load the capture library (" + "; ".join(errors) + ")")
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                export = getattr(self._lib, name)
            except AttributeError:
                raise LibraryError(f"{self.path} is not the capture library: it lacks the export {name}") from None
            export.restype, export.argtypes = restype, argtypes

    def pci_status(self):
        """The negotiated link as speed + lanes / 100 (4.08: 5.0 GT/s x8), or
        -1.0 (no driver), -2.0 (no board), -3.0 (the library is busy); to the
        two decimals it carries, not the single-precision float's digits."""
        return round(self._lib.PCI_Status(), 2)

    def run_stream(self, args):
        """Runs one capture session ("mode size bandwidth haltOnError verbose
        path") and returns RunStream's result when it is over: the halves
        counted, or 1, 0 and negative codes for a request not run."""
        if isinstance(args, str):
            try:
                args = args.encode("ascii")
            except UnicodeEncodeError:
                raise ValueError("the argument string must be ASCII: the library's path ends at the first "
                                 "character outside letters, digits, space and - : . \\ / ; & # ! @ $ % ( ) _")
        args = bytes(args)
        if b"\0" in args:
            raise ValueError("the argument string holds a NUL character, where the library would end it")
        return self._lib.RunStream(args)

    def stop_stream(self):
        """Asks a running capture to stop; returns at once."""
        self._lib.StopStream()

    def transferring(self):
        """True while a capture is transferring."""
        return self._lib.TransferringData() != 0

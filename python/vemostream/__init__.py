"""vemostream: the VEMO capture library from Python.

    import vemostream
    result = vemostream.capture("capture.bin", size=16, mode=2, halt_on_error=True)
    print(result.status_name, result.halves, result.data_errors)   # CaptureLost raised on a loss
    for iq in vemostream.read_chunks("capture.bin", mode=2):
        ...

Modules: host (whole captures, judged by the host program: capture, stream),
library (the four exports), layouts (readers of the capture file layouts),
sigmf (SigMF recordings), plot (a picture of a capture).
"""
from .layouts import (DEFAULT_CHUNK_BYTES, GROUP_BYTES, SIGMF_DATATYPE, LayoutError, check_size, complex_samples,
                      read_chunks, read_file, unpack)
from .library import Library, LibraryError
from .host import (CaptureError, CaptureLost, CaptureNotStarted, CaptureResult, CaptureTimeout, Stream, WriteFailure,
                   capture, stream)
from . import plot, sigmf  # noqa: E402  (so that `import vemostream` gives them)

__version__ = "1.0.0"
__all__ = ["capture", "stream", "CaptureResult", "CaptureError", "CaptureLost", "CaptureNotStarted", "CaptureTimeout",
           "Stream", "WriteFailure", "sigmf", "plot", "Library", "LibraryError", "LayoutError", "read_chunks", "read_file",
           "unpack", "check_size", "complex_samples", "GROUP_BYTES", "SIGMF_DATATYPE", "DEFAULT_CHUNK_BYTES"]

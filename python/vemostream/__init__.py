"""vemostream: the VEMO capture library from Python.

    from vemostream import Library, read_chunks
    lib = Library("build/linux/src/libvemostream.so")
    lib.run_stream("1 16 200 1 0 capture.bin")
    for iq in read_chunks("capture.bin", mode=1):
        ...

Modules: library (the four exports), layouts (readers of the capture file
layouts), sigmf (SigMF recordings), plot (a picture of a capture).
"""
from .layouts import (DEFAULT_CHUNK_BYTES, GROUP_BYTES, SIGMF_DATATYPE, LayoutError, check_size, complex_samples,
                      read_chunks, read_file, unpack)
from .library import Library, LibraryError

__version__ = "1.0.0"
__all__ = ["Library", "LibraryError", "LayoutError", "read_chunks", "read_file", "unpack", "check_size",
           "complex_samples", "GROUP_BYTES", "SIGMF_DATATYPE", "DEFAULT_CHUNK_BYTES"]

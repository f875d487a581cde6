"""Readers of the capture file layouts, one per re-packing mode.

A capture file is the board's halves in order, re-packed by the mode, with
no header. Each mode works in groups of bytes, and a file must hold whole
groups:

mode 0  4-byte groups: the board's words as captured, 32-bit little-endian
mode 1  8-byte groups: interleaved signed 8-bit I/Q (I0 Q0 I1 Q1 ...)
mode 2  16-byte groups: twelve 10-bit two's-complement samples I0 Q0 ... I5 Q5,
        most significant bit first, in bytes 0 to 14; byte 15 is the board's
        own byte 15 (the low six bits of Q5 and two bits the re-packing
        drops), so it is no sample and is skipped. Unpacked to signed 16-bit.
mode 3  8-byte groups: interleaved signed 16-bit little-endian I/Q

The readers return numpy arrays when numpy is present (uint32 for mode 0,
int8 for mode 1, int16 for modes 2 and 3, I and Q interleaved) and
array.array objects of the same item types otherwise. They read in chunks,
so a file of many GiB needs only a chunk's memory.
"""
import array
import os
import sys

try:
    import numpy
except ImportError:  # the readers work without it, only slower
    numpy = None

GROUP_BYTES = {0: 4, 1: 8, 2: 16, 3: 8}
# Values a group yields: words for mode 0, I/Q components for the others.
VALUES_PER_GROUP = {0: 1, 1: 8, 2: 12, 3: 4}
# The SigMF datatype of a mode's samples once read (mode 0 holds no samples).
SIGMF_DATATYPE = {1: "ci8", 2: "ci16_le", 3: "ci16_le"}
DEFAULT_CHUNK_BYTES = 4 << 20


class LayoutError(ValueError):
    """The data does not fit the mode's layout (not whole groups, unknown mode)."""


def _check_mode(mode):
    if mode not in GROUP_BYTES:
        raise LayoutError(f"mode {mode!r} has no file layout: the modes are 0 (as captured), 1 (8-bit), "
                          "2 (10-bit) and 3 (16-bit)")


def check_size(size, mode, name="the data"):
    """Raises LayoutError unless `size` bytes are whole groups of the mode."""
    _check_mode(mode)
    group = GROUP_BYTES[mode]
    if size % group:
        raise LayoutError(f"{name}: {size} bytes is not a whole number of the {group}-byte groups of mode {mode} "
                          f"({size % group} bytes after the last whole group); a capture file holds whole "
                          "2 MiB halves")


def _use_numpy(use):
    if use is None:
        return numpy is not None
    if use and numpy is None:
        raise RuntimeError("numpy was asked for but is not installed")
    return bool(use)


def _typed(code, data):
    """Little-endian items of `code` from bytes, as array.array."""
    out = array.array(code)
    out.frombytes(bytes(data))
    if sys.byteorder == "big":
        out.byteswap()
    return out


def _word_code():
    return "I" if array.array("I").itemsize == 4 else "L"


def _unpack10_numpy(data):
    groups = numpy.frombuffer(data, dtype=numpy.uint8).reshape(-1, 16)[:, :15]
    # Bytes 0 to 14 as three runs of five bytes, four 10-bit samples each.
    b = groups.reshape(-1, 3, 5).astype(numpy.uint16)
    s = numpy.empty(b.shape[:2] + (4,), dtype=numpy.uint16)
    s[..., 0] = b[..., 0] << 2 | b[..., 1] >> 6
    s[..., 1] = (b[..., 1] & 0x3F) << 4 | b[..., 2] >> 4
    s[..., 2] = (b[..., 2] & 0x0F) << 6 | b[..., 3] >> 2
    s[..., 3] = (b[..., 3] & 0x03) << 8 | b[..., 4]
    values = s.reshape(-1).astype(numpy.int16)
    return (values ^ 0x200) - 0x200


def _unpack10_python(data):
    out = array.array("h")
    view = memoryview(data)
    for at in range(0, len(view), 16):
        bits = int.from_bytes(view[at:at + 15], "big")
        for k in range(12):
            value = (bits >> (110 - 10 * k)) & 0x3FF
            out.append(value - 0x400 if value & 0x200 else value)
    return out


def unpack(data, mode, use_numpy=None):
    """The values that `data` (bytes-like, whole groups of the mode) holds:
    mode 0 its 32-bit words, modes 1 to 3 interleaved I/Q components."""
    check_size(len(data), mode)
    fast = _use_numpy(use_numpy)
    if mode == 0:
        return numpy.frombuffer(data, dtype="<u4").astype(numpy.uint32) if fast else _typed(_word_code(), data)
    if mode == 1:
        return numpy.frombuffer(data, dtype=numpy.int8).copy() if fast else _typed("b", data)
    if mode == 3:
        return numpy.frombuffer(data, dtype="<i2").astype(numpy.int16) if fast else _typed("h", data)
    return _unpack10_numpy(data) if fast else _unpack10_python(data)


def read_chunks(path, mode, chunk_bytes=DEFAULT_CHUNK_BYTES, use_numpy=None, offset=0, length=None):
    """Yields the file's values chunk by chunk (each of at most chunk_bytes
    of the file, rounded down to whole groups). `offset` and `length` pick a
    stretch of the file in bytes; both must fall on group boundaries. A file
    (or stretch) that is not whole groups is refused before anything is read."""
    _check_mode(mode)
    group = GROUP_BYTES[mode]
    step = chunk_bytes - chunk_bytes % group
    if step <= 0:
        raise LayoutError(f"a chunk of {chunk_bytes} bytes holds no whole {group}-byte group of mode {mode}")
    size = os.stat(path).st_size
    if offset % group or offset < 0 or offset > size:
        raise LayoutError(f"{path}: offset {offset} is not a group boundary of mode {mode} within its {size} bytes")
    end = size if length is None else min(size, offset + length)
    check_size(size if length is None else end - offset, mode, os.fspath(path))
    with open(path, "rb") as f:
        f.seek(offset)
        at = offset
        while at < end:
            data = f.read(min(step, end - at))
            if not data:
                raise LayoutError(f"{path}: the file ended at byte {at} while being read; it had {size} bytes")
            check_size(len(data), mode, f"{path} (changed while being read)")
            at += len(data)
            yield unpack(data, mode, use_numpy)


def read_file(path, mode, use_numpy=None, offset=0, length=None):
    """The whole file (or stretch) at once; for files that fit in memory."""
    chunks = list(read_chunks(path, mode, use_numpy=use_numpy, offset=offset, length=length))
    fast = _use_numpy(use_numpy)
    if fast:
        dtype = {0: numpy.uint32, 1: numpy.int8}.get(mode, numpy.int16)
        return numpy.concatenate(chunks) if chunks else numpy.empty(0, dtype=dtype)
    out = array.array({0: _word_code(), 1: "b"}.get(mode, "h"))
    for chunk in chunks:
        out.extend(chunk)
    return out


def complex_samples(values):
    """Interleaved I/Q components as a numpy complex array (numpy only)."""
    if numpy is None:
        raise RuntimeError("complex samples need numpy")
    values = numpy.asarray(values, dtype=numpy.float64)
    return values[0::2] + 1j * values[1::2]

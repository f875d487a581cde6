"""The readers of the capture file layouts, checked against the library's own
re-packing: random data as the board delivers it is re-packed by the C++
reference, and what the readers make of the file must be the board's two
sample streams interleaved, decoded here straight from the board's bytes."""
import os
import random
import resource
import struct

import numpy
import pytest

import vemostream
from vemostream import layouts


def board_values(mode, raw):
    """What a file of `mode` must yield, from the board's own layout:
    stream A (I) in the first half of each group's words, B (Q) in the second."""
    if mode == 0:
        return list(struct.unpack("<%dI" % (len(raw) // 4), raw))
    out = []
    if mode in (1, 3):
        fmt = "<8b" if mode == 1 else "<4h"
        for at in range(0, len(raw), 8):
            v = struct.unpack(fmt, raw[at:at + 8])
            half = len(v) // 2
            for a, b in zip(v[:half], v[half:]):
                out += [a, b]
        return out
    for at in range(0, len(raw), 16):
        w = struct.unpack(">4I", raw[at:at + 16])

        def sample(word, s):
            value = (w[word] >> (22 - 10 * s)) & 0x3FF
            return value - 0x400 if value & 0x200 else value

        for first, second in ((0, 1), (2, 3)):
            for s in range(3):
                out += [sample(first, s), sample(second, s)]
    return out


# Chunks that end inside a group, on a group, and hold one group only.
@pytest.mark.parametrize("mode", [0, 1, 2, 3])
@pytest.mark.parametrize("chunk", [16, 4096 + 8, 1 << 20])
def test_readers_give_the_boards_streams_interleaved(mode, chunk, repack_reference):
    rng = random.Random(mode * 1000 + chunk)
    raw = bytes(rng.getrandbits(8) for _ in range(16 * 3001))
    packed = repack_reference(mode, raw)
    expected = board_values(mode, raw)
    chunks = list(vemostream.read_chunks(packed, mode, chunk_bytes=chunk))
    group = vemostream.GROUP_BYTES[mode]
    most = (chunk - chunk % group) // group * layouts.VALUES_PER_GROUP[mode]
    assert all(len(c) <= most for c in chunks)
    assert numpy.concatenate(chunks).tolist() == expected
    plain = vemostream.read_file(packed, mode, use_numpy=False)
    assert not isinstance(plain, numpy.ndarray)
    assert list(plain) == expected
    assert vemostream.read_file(packed, mode).dtype == {0: numpy.uint32, 1: numpy.int8}.get(mode, numpy.int16)


# The worked examples of the 10-bit layout: the re-packed group and the
# twelve samples it holds, byte 15 being the board's own.
@pytest.mark.parametrize("group, samples", [
    ("00 7F F0 0B FE 00 FF D0 13 FC 01 7F B0 1B FA E8", [1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6]),
    ("00 01 00 40 50 20 18 10 80 30 24 0D 0A 0B 83 0F", None),
])
def test_ten_bit_groups_decode_as_written(group, samples, repack_reference):
    data = bytes.fromhex(group)
    if samples is None:
        # The same group from its input, through the reference.
        assert repack_reference(2, bytes(range(16))).read_bytes() == data
        samples = board_values(2, bytes(range(16)))
    for fast in (True, False):
        assert list(layouts.unpack(data, 2, use_numpy=fast)) == samples
    changed = bytearray(data)
    changed[15] ^= 0xFF
    assert list(layouts.unpack(bytes(changed), 2)) == samples, "byte 15 holds no sample"


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
def test_a_file_of_part_of_a_group_is_refused_before_anything_is_read(mode, tmp_path):
    group = vemostream.GROUP_BYTES[mode]
    path = tmp_path / "cut.bin"
    path.write_bytes(bytes(group * 100 + group // 2 + 1))
    chunks = vemostream.read_chunks(path, mode)
    with pytest.raises(vemostream.LayoutError, match=r"not a whole number of the %d-byte groups of mode %d"
                       % (group, mode)):
        next(chunks)
    with pytest.raises(vemostream.LayoutError, match="bytes after the last whole group"):
        vemostream.read_file(path, mode, use_numpy=False)
    with pytest.raises(vemostream.LayoutError, match="offset 3 is not a group boundary"):
        next(vemostream.read_chunks(path, mode, offset=3))


@pytest.mark.parametrize("bad", [-1, 4, "1"])
def test_an_unknown_mode_is_refused(bad, tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(bytes(16))
    with pytest.raises(vemostream.LayoutError, match="has no file layout"):
        next(vemostream.read_chunks(path, bad))


def test_a_large_file_is_read_in_bounded_memory(tmp_path):
    path = tmp_path / "large.bin"
    size = 1 << 30
    with open(path, "wb") as f:
        f.truncate(size)  # sparse: costs no disk
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    seen = 0
    for chunk in vemostream.read_chunks(path, 2):
        seen += len(chunk)
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert seen == size // 16 * 12
    assert grown_kib < 128 * 1024, f"reading 1 GiB grew the peak by {grown_kib} KiB"

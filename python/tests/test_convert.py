"""vemo-stream convert's SigMF recordings, read back by the package's SigMF
reader and by numpy alone from the metadata's datatype: both give the
samples the package's readers find in the capture."""
import json
import random
import subprocess

import numpy
import pytest

from vemostream import read_file, sigmf


@pytest.mark.parametrize("mode", [1, 2, 3])
def test_a_converted_capture_holds_its_samples(mode, stream_program, repack_reference, tmp_path):
    rng = random.Random(mode)
    capture = repack_reference(mode, bytes(rng.getrandbits(8) for _ in range((2 << 20) + 16 * 1001)))
    rec = tmp_path / "rec"
    p = subprocess.run([stream_program, "convert", str(capture), "--mode", str(mode), "--to", "sigmf", str(rec),
                        "--sample-rate", "5e6"], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    # Mode 2's 10-bit values are written at full scale, x 64, and say so.
    expected = read_file(capture, mode) * (64 if mode == 2 else 1)

    recording = sigmf.read(rec)
    assert recording.verify()
    assert recording.scale == (64 if mode == 2 else 1)
    assert numpy.array_equal(recording.read(), expected)
    assert numpy.array_equal(recording.read() // recording.scale, read_file(capture, mode))

    meta = json.loads((tmp_path / "rec.sigmf-meta").read_text())
    dtype = {"ci8": "i1", "ci16_le": "<i2"}[meta["global"]["core:datatype"]]
    assert numpy.array_equal(numpy.fromfile(tmp_path / "rec.sigmf-data", dtype=dtype), expected)
    assert meta["global"]["core:datatype"] == ("ci8" if mode == 1 else "ci16_le")
    assert meta["global"]["core:sample_rate"] == 5e6

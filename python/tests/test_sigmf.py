"""SigMF recordings written and read back by the package, and read by numpy
alone from what the metadata says."""
import datetime
import hashlib
import json

import numpy
import pytest

from vemostream import sigmf


@pytest.mark.parametrize("datatype, dtype", [("ci8", numpy.int8), ("ci16_le", numpy.int16)])
@pytest.mark.parametrize("fast", [True, False])
def test_a_recording_reads_back_as_written(datatype, dtype, fast, tmp_path):
    rng = numpy.random.default_rng(5)
    info = numpy.iinfo(dtype)
    chunks = [rng.integers(info.min, info.max, size=n, endpoint=True, dtype=dtype) for n in (2, 4000, 0, 1234)]
    given = chunks if fast else [c.tolist() for c in chunks]
    notes = [{"core:sample_start": 900, "core:sample_count": 10, "core:comment": "b"},
             {"core:sample_start": 5, "core:sample_count": 2, "core:comment": "a"}]
    start = datetime.datetime(2026, 12, 24, 13, 5, 6, 789000, tzinfo=datetime.timezone.utc)
    meta = sigmf.write(tmp_path / "rec", given, datatype, sample_rate=2.5e6, hw="VEMO board", datetime=start,
                       annotations=notes)
    expected = numpy.concatenate(chunks)

    rec = sigmf.read(tmp_path / "rec.sigmf-meta")
    assert rec.meta == meta == json.loads((tmp_path / "rec.sigmf-meta").read_text())
    assert rec.samples == len(expected) // 2 and rec.sample_rate == 2.5e6 and rec.verify()
    assert [a["core:comment"] for a in rec.annotations] == ["a", "b"], "in order of sample_start"
    assert rec.captures[0]["core:datetime"] == "2026-12-24T13:05:06.789Z"
    assert numpy.array_equal(numpy.asarray(rec.read(use_numpy=fast)), expected)
    assert numpy.array_equal(numpy.concatenate(list(rec.chunks(chunk_samples=7))), expected)

    g = meta["global"]
    raw = numpy.fromfile(tmp_path / "rec.sigmf-data", dtype={"ci8": "i1", "ci16_le": "<i2"}[g["core:datatype"]])
    assert numpy.array_equal(raw, expected)
    assert hashlib.sha512((tmp_path / "rec.sigmf-data").read_bytes()).hexdigest() == g["core:sha512"]
    assert g["core:version"].startswith("1.") and g["core:recorder"] == "vemostream"


def test_a_failed_write_leaves_neither_file(tmp_path):
    def chunks():
        yield numpy.zeros(4, dtype=numpy.int8)
        raise OSError("the source broke")

    with pytest.raises(OSError, match="the source broke"):
        sigmf.write(tmp_path / "rec", chunks(), "ci8")
    with pytest.raises(sigmf.SigMFError, match="lacks its Q"):
        sigmf.write(tmp_path / "rec", [numpy.zeros(3, dtype=numpy.int8)], "ci8")
    with pytest.raises(sigmf.SigMFError, match="writes ci8 or ci16_le"):
        sigmf.write(tmp_path / "rec", [], "cf32_le")
    with pytest.raises(sigmf.SigMFError, match="past the 2 samples"):
        sigmf.write(tmp_path / "rec", [numpy.zeros(4, dtype=numpy.int8)], "ci8",
                    annotations=[{"core:sample_start": 1, "core:sample_count": 2}])
    assert list(tmp_path.iterdir()) == []


GOOD = {"global": {"core:datatype": "ci16_le", "core:version": "1.0.0"}, "captures": [], "annotations": []}


@pytest.mark.parametrize("change, message", [
    (lambda m: m.pop("annotations"), "lacks its 'annotations'"),
    (lambda m: m["global"].update({"core:version": "0.0.2"}), "not a SigMF 1.x version"),
    (lambda m: m["global"].update({"core:datatype": "ci12"}), "is not one of"),
    (lambda m: m["global"].update({"core:sample_rate": -1}), "not a rate above 0"),
    (lambda m: m["captures"].extend([{"core:sample_start": 4}, {"core:sample_start": 2}]), "not in order"),
    (lambda m: m["annotations"].append({"core:sample_count": 2}), "no core:sample_start"),
])
def test_metadata_that_is_not_valid_is_refused(change, message, tmp_path):
    meta = json.loads(json.dumps(GOOD))
    change(meta)
    (tmp_path / "r.sigmf-meta").write_text(json.dumps(meta))
    (tmp_path / "r.sigmf-data").write_bytes(bytes(8))
    with pytest.raises(sigmf.SigMFError, match=message):
        sigmf.read(tmp_path / "r")


def test_data_that_is_not_whole_samples_is_refused(tmp_path):
    (tmp_path / "r.sigmf-meta").write_text(json.dumps(GOOD))
    (tmp_path / "r.sigmf-data").write_bytes(bytes(6))
    with pytest.raises(sigmf.SigMFError, match="6 bytes is not a whole number of 4-byte ci16_le samples"):
        sigmf.read(tmp_path / "r")

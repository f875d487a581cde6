"""SigMF 1.x recordings: a `.sigmf-data` file of samples and a `.sigmf-meta`
file of JSON with its `global`, `captures` and `annotations` objects.

Only the complex integer types the capture files give are written (`ci8`,
`ci16_le`); the reader also takes their unsigned and big-endian forms.
"""
import array
import datetime as _datetime
import hashlib
import json
import os
import sys

try:
    import numpy
except ImportError:
    numpy = None

SIGMF_VERSION = "1.0.0"
# datatype: (array code, numpy dtype, bytes per component)
_TYPES = {
    "ci8": ("b", "i1", 1), "cu8": ("B", "u1", 1),
    "ci16_le": ("h", "<i2", 2), "ci16_be": ("h", ">i2", 2),
    "cu16_le": ("H", "<u2", 2), "cu16_be": ("H", ">u2", 2),
}
WRITTEN_TYPES = ("ci8", "ci16_le")


class SigMFError(ValueError):
    """A recording that is not valid SigMF, or not one this reader takes."""


def paths(base):
    """The data and meta file of a recording named by its base path (a
    trailing .sigmf-data, .sigmf-meta or bare . is taken off)."""
    base = os.fspath(base)
    for suffix in (".sigmf-data", ".sigmf-meta", "."):
        if base.endswith(suffix):
            base = base[: -len(suffix)]
            break
    return base + ".sigmf-data", base + ".sigmf-meta"


def sample_bytes(datatype):
    """Bytes of one complex sample of the datatype."""
    if datatype not in _TYPES:
        raise SigMFError(f"core:datatype {datatype!r} is not one of {', '.join(sorted(_TYPES))}")
    return 2 * _TYPES[datatype][2]


def _component_bytes(values, datatype):
    code, dtype, _ = _TYPES[datatype]
    if numpy is not None and isinstance(values, numpy.ndarray):
        return numpy.asarray(values).astype(dtype, copy=False).tobytes()
    out = array.array(code, values)
    if (dtype.startswith("<") and sys.byteorder == "big") or (dtype.startswith(">") and sys.byteorder == "little"):
        out.byteswap()
    return out.tobytes()


def utc_text(when):
    """ISO 8601 in UTC with a Z, as core:datetime wants it."""
    if when.tzinfo is None:
        when = when.replace(tzinfo=_datetime.timezone.utc)
    when = when.astimezone(_datetime.timezone.utc)
    return when.strftime("%Y-%m-%dT%H:%M:%S.") + f"{when.microsecond // 1000:03d}Z"


def write(base, chunks, datatype, sample_rate=None, hw=None, recorder="vemostream", datetime=None,
          description=None, annotations=()):
    """Writes a recording from `chunks`, an iterable of interleaved I/Q
    components (numpy arrays, array.array or sequences of int), and returns
    its metadata. `annotations` are dicts with at least core:sample_start.
    On any failure neither file is left behind."""
    if datatype not in WRITTEN_TYPES:
        raise SigMFError(f"writes {' or '.join(WRITTEN_TYPES)}, not {datatype!r}")
    data_path, meta_path = paths(base)
    digest = hashlib.sha512()
    components = 0
    try:
        with open(data_path, "wb") as f:
            for chunk in chunks:
                raw = _component_bytes(chunk, datatype)
                digest.update(raw)
                f.write(raw)
                components += len(raw) // _TYPES[datatype][2]
        if components % 2:
            raise SigMFError(f"{components} I/Q components: the last sample lacks its Q")
        meta = {
            "global": {"core:datatype": datatype, "core:version": SIGMF_VERSION, "core:sha512": digest.hexdigest()},
            "captures": [{"core:sample_start": 0}],
            "annotations": sorted((dict(a) for a in annotations), key=lambda a: a["core:sample_start"]),
        }
        g = meta["global"]
        if sample_rate is not None:
            g["core:sample_rate"] = float(sample_rate)
        if hw:
            g["core:hw"] = hw
        if recorder:
            g["core:recorder"] = recorder
        if description:
            g["core:description"] = description
        if datetime is not None:
            meta["captures"][0]["core:datetime"] = datetime if isinstance(datetime, str) else utc_text(datetime)
        check(meta, components // 2)
        with open(meta_path, "w") as f:
            json.dump(meta, f, indent=2)
            f.write("\n")
        return meta
    except BaseException:
        for p in (data_path, meta_path):
            try:
                os.remove(p)
            except OSError:
                pass
        raise


def check(meta, samples=None):
    """Raises SigMFError unless `meta` is a SigMF 1.x metadata object this
    package can read (and, given the data's sample count, fits it)."""
    if not isinstance(meta, dict):
        raise SigMFError("the metadata is not a JSON object")
    for key in ("global", "captures", "annotations"):
        if key not in meta:
            raise SigMFError(f"the metadata lacks its {key!r} object")
    g = meta["global"]
    if not isinstance(g, dict) or not isinstance(meta["captures"], list) or not isinstance(meta["annotations"], list):
        raise SigMFError("global must be an object, captures and annotations lists")
    version = g.get("core:version")
    if not isinstance(version, str) or not version.startswith("1."):
        raise SigMFError(f"core:version {version!r} is not a SigMF 1.x version")
    sample_bytes(g.get("core:datatype"))
    rate = g.get("core:sample_rate")
    if rate is not None and (not isinstance(rate, (int, float)) or rate <= 0):
        raise SigMFError(f"core:sample_rate {rate!r} is not a rate above 0")
    for what, items in (("captures", meta["captures"]), ("annotations", meta["annotations"])):
        last = -1
        for item in items:
            start = item.get("core:sample_start") if isinstance(item, dict) else None
            if not isinstance(start, int) or start < 0:
                raise SigMFError(f"an entry of {what} has no core:sample_start of 0 or more")
            if start < last:
                raise SigMFError(f"the {what} are not in order of core:sample_start")
            last = start
            count = item.get("core:sample_count", 0)
            if not isinstance(count, int) or count < 0:
                raise SigMFError(f"an entry of {what} has a core:sample_count that is not 0 or more")
            if samples is not None and start + count > samples:
                raise SigMFError(f"an entry of {what} reaches sample {start + count}, past the {samples} samples")


class Recording:
    """A recording opened for reading: `meta`, `datatype`, `sample_rate`,
    `annotations`, `samples` (the count), `scale` (vemo:sample_scale, what
    vemo-stream convert multiplied the captured values by: 64 for mode 2's
    10-bit samples at full scale, else 1), and the samples in chunks."""

    def __init__(self, base):
        self.data_path, self.meta_path = paths(base)
        try:
            with open(self.meta_path) as f:
                self.meta = json.load(f)
        except json.JSONDecodeError as e:
            raise SigMFError(f"{self.meta_path}: not JSON: {e}") from None
        check(self.meta)
        g = self.meta["global"]
        self.datatype = g["core:datatype"]
        self.sample_rate = g.get("core:sample_rate")
        self.scale = g.get("vemo:sample_scale", 1)
        self.annotations = self.meta["annotations"]
        self.captures = self.meta["captures"]
        size = os.stat(self.data_path).st_size
        per = sample_bytes(self.datatype)
        if size % per:
            raise SigMFError(f"{self.data_path}: {size} bytes is not a whole number of {per}-byte "
                             f"{self.datatype} samples")
        self.samples = size // per
        check(self.meta, self.samples)

    def chunks(self, chunk_samples=1 << 20, use_numpy=None):
        """Yields the interleaved I/Q components, at most chunk_samples
        samples at a time (numpy arrays when numpy is present)."""
        code, dtype, width = _TYPES[self.datatype]
        fast = numpy is not None if use_numpy is None else use_numpy
        with open(self.data_path, "rb") as f:
            while True:
                raw = f.read(chunk_samples * 2 * width)
                if not raw:
                    return
                if fast:
                    yield numpy.frombuffer(raw, dtype=dtype).astype(dtype[-2:])
                else:
                    out = array.array(code)
                    out.frombytes(raw)
                    if (dtype.startswith("<") and sys.byteorder == "big") or \
                            (dtype.startswith(">") and sys.byteorder == "little"):
                        out.byteswap()
                    yield out

    def read(self, use_numpy=None):
        parts = list(self.chunks(use_numpy=use_numpy))
        fast = numpy is not None if use_numpy is None else use_numpy
        if fast:
            return numpy.concatenate(parts) if parts else numpy.empty(0, dtype=_TYPES[self.datatype][1][-2:])
        out = array.array(_TYPES[self.datatype][0])
        for p in parts:
            out.extend(p)
        return out

    def verify(self):
        """True when the data file's SHA-512 is the one core:sha512 gives
        (False when the metadata gives none)."""
        want = self.meta["global"].get("core:sha512")
        digest = hashlib.sha512()
        with open(self.data_path, "rb") as f:
            for block in iter(lambda: f.read(4 << 20), b""):
                digest.update(block)
        return want is not None and digest.hexdigest() == want


def read(base):
    """Opens a recording for reading (see Recording)."""
    return Recording(base)

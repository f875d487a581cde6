"""The package's tests run from the source tree (or against an installed
copy, when python/ is not the first on the path). The build's files come
from the environment that ctest sets: VEMO_LIBRARY (the Linux library),
VEMO_REPACK_REFERENCE (the library's re-packing applied to a file) and
VEMO_STREAM (the host program)."""
import os
import subprocess
import sys

import pytest

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if PACKAGE_ROOT not in sys.path:
    sys.path.insert(0, PACKAGE_ROOT)


def _build_file(variable):
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        pytest.skip(f"{variable} does not name a file of the build (ctest sets it)")
    return path


@pytest.fixture
def library_path():
    return _build_file("VEMO_LIBRARY")


@pytest.fixture
def stream_program():
    return _build_file("VEMO_STREAM")


@pytest.fixture
def repack_reference(tmp_path):
    """Re-packs a file's bytes by the library's reference of a mode."""
    tool = _build_file("VEMO_REPACK_REFERENCE")

    def run(mode, raw):
        source, target = tmp_path / f"raw-{mode}.bin", tmp_path / f"packed-{mode}.bin"
        source.write_bytes(raw)
        subprocess.run([tool, str(mode), str(source), str(target)], check=True)
        return target

    return run

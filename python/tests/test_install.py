"""The package installs into a virtual environment of Debian's interpreter
with no package index (pip's --no-index), and runs from there; it finds the
library by each of its ways, in their order."""
import os
import re
import shutil
import subprocess

import pytest

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_the_package_installs_offline_and_runs_from_the_environment(library_path, tmp_path):
    # A copy, since building writes into the folder it builds.
    source = tmp_path / "python"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info",
                                                                        "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    # Nothing but the folder given: no index, no other place to look.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    env.update(PIP_NO_INDEX="1", PIP_CONFIG_FILE=os.devnull)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", str(source)], check=True,
                   env=env, capture_output=True)
    script = ("import sys, vemostream\n"
              "print(vemostream.__file__)\n"
              "print(vemostream.Library(sys.argv[1]).pci_status())\n")
    p = subprocess.run([python, "-c", script, library_path], check=True, capture_output=True, text=True,
                       cwd=tmp_path, env=dict(env, TMPDIR=str(tmp_path)))
    where, status = p.stdout.split()
    assert where.startswith(str(venv)), "the installed copy, not the source tree"
    assert float(status) == 4.08


# How Library() finds the library: each case copies the package (and the
# library where the case puts one) into a folder of its own and asks a fresh
# interpreter which file it loaded. The copies of the library are one file
# each, so the loaded one names its way.
FIND_SCRIPT = """
import os, sys
sys.path.insert(0, sys.argv[1])
import vemostream
lib = vemostream.Library(sys.argv[2] or None)
maps = [line.split()[-1] for line in open("/proc/self/maps") if "libvemostream" in line]
print(lib.path)
print(os.path.realpath(maps[0]))
"""

# ways the case lays out -> the way whose copy must be loaded
FINDING = [
    (["explicit"], "explicit"),
    (["variable"], "variable"),
    (["inside"], "inside"),
    (["beside"], "beside"),
    (["system"], "system"),
    (["explicit", "variable", "inside", "system"], "explicit"),
    (["variable", "inside", "beside", "system"], "variable"),
    (["inside", "beside", "system"], "inside"),
    (["beside", "system"], "beside"),
]


def _lay_out(tmp_path, library_path, ways):
    site = tmp_path / "site"
    shutil.copytree(os.path.join(PACKAGE_ROOT, "vemostream"), site / "vemostream",
                    ignore=shutil.ignore_patterns("__pycache__"))
    places = {"explicit": tmp_path / "explicit", "variable": tmp_path / "variable", "system": tmp_path / "system",
              "inside": site / "vemostream", "beside": site}
    copies = {}
    for way in ways:
        places[way].mkdir(exist_ok=True)
        copies[way] = places[way] / "libvemostream.so.1"
        shutil.copy(library_path, copies[way])
    env = {k: v for k, v in os.environ.items() if k not in ("VEMOSTREAM_LIBRARY", "LD_LIBRARY_PATH")}
    if "variable" in ways:
        env["VEMOSTREAM_LIBRARY"] = str(copies["variable"])
    if "system" in ways:
        env["LD_LIBRARY_PATH"] = str(places["system"])
    explicit = str(copies["explicit"]) if "explicit" in ways else ""
    return site, explicit, env, copies


def _find(site, explicit, env):
    return subprocess.run(["/usr/bin/python3", "-B", "-c", FIND_SCRIPT, str(site), explicit], env=env,
                          capture_output=True, text=True)


@pytest.mark.parametrize("ways,winner", FINDING, ids=["+".join(w) for w, _ in FINDING])
def test_the_library_is_found_by_the_first_of_its_ways(library_path, tmp_path, ways, winner):
    site, explicit, env, copies = _lay_out(tmp_path, library_path, ways)
    p = _find(site, explicit, env)
    assert p.returncode == 0, p.stderr
    named, loaded = p.stdout.split()
    assert loaded == os.path.realpath(copies[winner])
    if winner == "system":
        assert named == "libvemostream.so.1", "by its SONAME, through the loader's own search"


def _system_finds_one():
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    return subprocess.run(["/usr/bin/python3", "-c", "import ctypes; ctypes.CDLL('libvemostream.so.1')"],
                          env=env, capture_output=True).returncode == 0


@pytest.mark.parametrize("variable", [False, True], ids=["nowhere", "variable-names-no-file"])
def test_a_library_not_found_says_where_it_looked_and_how_to_give_one(library_path, tmp_path, variable):
    # A library beside the package would be found but for the variable,
    # which is the only place then tried.
    site, _, env, _ = _lay_out(tmp_path, library_path, ["beside"] if variable else [])
    if variable:
        env["VEMOSTREAM_LIBRARY"] = str(tmp_path / "missing" / "libvemostream.so.1")
    elif _system_finds_one():
        pytest.skip("this machine's own search finds an installed libvemostream.so.1")
    p = _find(site, "", env)
    assert p.returncode != 0
    message = p.stderr.strip().splitlines()[-1]
    assert message.startswith("vemostream.library.LibraryError: cannot load the capture library; tried ")
    assert "Library(path)" in message and "VEMOSTREAM_LIBRARY" in message
    if variable:
        assert f"{tmp_path}/missing/libvemostream.so.1 (VEMOSTREAM_LIBRARY)" in message
        assert "beside the package" not in message, "the variable's file is the only one tried"
    else:
        for place in [site / "vemostream" / "libvemostream.so.1", site / "libvemostream.so"]:
            assert f"{place} (beside the package): not there" in message
        assert "libvemostream.so.1 (the system's search): " in message


def test_the_package_version_is_the_tree_version():
    import vemostream
    tree = open(os.path.join(os.path.dirname(PACKAGE_ROOT), "CMakeLists.txt")).read()
    project = re.search(r"project\(vemostream VERSION (\S+)", tree).group(1)
    pyproject = re.search(r'^version = "([^"]+)"', open(os.path.join(PACKAGE_ROOT, "pyproject.toml")).read(), re.M)
    assert vemostream.__version__ == pyproject.group(1) == project

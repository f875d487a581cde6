"""The package installs into a virtual environment of Debian's interpreter
with no package index (pip's --no-index), and runs from there."""
import os
import shutil
import subprocess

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

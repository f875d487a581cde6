#!/usr/bin/python3
"""Runs the command examples of the README and docs/*.md against a build.

A fenced block that follows a line `<!-- doc-test -->` is run: `sh` with
bash (-e, -u, pipefail), `python` with /usr/bin/python3, `c` compiled with cc
and run. Each document's blocks run in order in one new folder of their own,
which holds links to the tree's docs/, examples/, include/ and python/, so an
example written from the source tree's top works there. A block must end
with status 0; a block that follows `<!-- doc-test-output -->` is what the
run block before it must print on standard output, line for line.

The examples run on the stand-in's lossless board (a world file named in an
example gets the same: its boards made lossless), since a paced board on a
busy test machine may lose data, which is the machine's doing, not the
document's; the data, the sizes and every word but the timings are the same.

    run_examples.py --program VEMO_STREAM --library LIBRARY --tree SOURCE --work FOLDER [DOCUMENT...]
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

MARK = "<!-- doc-test -->"
OUTPUT_MARK = "<!-- doc-test-output -->"
BLOCK_SECONDS = 300


def blocks(text):
    """(kind, language, body, line) for each marked block, in order."""
    found = []
    lines = text.splitlines()
    for at, line in enumerate(lines):
        if line.strip() not in (MARK, OUTPUT_MARK):
            continue
        fence = re.match(r"^(```+)(\w*)\s*$", lines[at + 1] if at + 1 < len(lines) else "")
        if fence is None:
            raise SystemExit(f"line {at + 1}: {line.strip()} is not followed by a fenced block")
        end = next((i for i in range(at + 2, len(lines)) if lines[i].startswith(fence.group(1))), None)
        if end is None:
            raise SystemExit(f"line {at + 2}: the block never ends")
        kind = "output" if line.strip() == OUTPUT_MARK else "run"
        found.append((kind, fence.group(2), "\n".join(lines[at + 2:end]) + "\n", at + 3))
    return found


def lossless(world):
    for board in world.get("boards", []) or [{}]:
        board.setdefault("data", {})["mode"] = "lossless"
    world.setdefault("boards", [{"data": {"mode": "lossless"}}])
    return world


def prepare(folder, tree):
    for name in ("examples", "include", "python"):
        (folder / name).symlink_to(tree / name)
    docs = folder / "docs"
    docs.mkdir()
    for item in (tree / "docs").iterdir():
        if item.suffix == ".json":
            (docs / item.name).write_text(json.dumps(lossless(json.loads(item.read_text()))))
        else:
            (docs / item.name).symlink_to(item)
    world = folder / ".lossless-world.json"
    world.write_text(json.dumps(lossless({})))
    return world


def run(language, body, folder, environment):
    if language in ("sh", "bash", "console", ""):
        command = ["bash", "-euo", "pipefail", "-c", body]
    elif language == "python":
        script = folder / ".example.py"
        script.write_text(body)
        command = ["/usr/bin/python3", "-B", str(script)]
    elif language == "c":
        source = folder / ".example.c"
        source.write_text(body)
        built = subprocess.run(["cc", "-o", str(folder / ".example"), str(source), "-ldl", "-lpthread"],
                               capture_output=True, text=True, timeout=BLOCK_SECONDS)
        if built.returncode != 0:
            return built
        command = [str(folder / ".example")]
    else:
        raise SystemExit(f"no way to run a block of {language!r}")
    # A session of its own, so that an example that hangs is ended with every
    # process it started.
    child = subprocess.Popen(command, cwd=folder, env=environment, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = child.communicate(timeout=BLOCK_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        raise
    return subprocess.CompletedProcess(command, child.returncode, stdout, stderr)


def check(document, tree, work, program, library):
    found = blocks(document.read_text())
    if not found:
        return [], 0
    folder = Path(tempfile.mkdtemp(prefix=document.stem + "-", dir=work))
    world = prepare(folder, tree)
    environment = dict(os.environ)
    environment.update({
        "PATH": f"{program.parent}{os.pathsep}{environment.get('PATH', '')}",
        "LD_LIBRARY_PATH": str(library.parent),
        "PYTHONPATH": str(tree / "python"),
        "VEMOSTREAM_PROGRAM": str(program),
        "VEMOSTREAM_LIBRARY": str(library),
        "VEMO_SIM_CONFIG": str(world),
        "PYTHONDONTWRITEBYTECODE": "1",
    })
    try:
        return run_blocks(document, tree, found, folder, environment)
    finally:
        shutil.rmtree(folder)  # the captures are tens of MiB: none is left behind, whatever happened


def run_blocks(document, tree, found, folder, environment):
    problems, last, ran = [], None, 0
    for kind, language, body, line in found:
        where = f"{document.relative_to(tree)}:{line}"
        if kind == "output":
            if last is None:
                problems.append(f"{where}: an expected output with no example before it")
            elif last.stdout.splitlines() != body.splitlines():
                problems.append(f"{where}: the example printed\n{last.stdout}instead of\n{body}")
            continue
        try:
            last = run(language, body, folder, environment)
        except subprocess.TimeoutExpired:
            problems.append(f"{where}: the example had not ended after {BLOCK_SECONDS} s")
            break
        ran += 1
        if last.returncode != 0:
            problems.append(f"{where}: the example ended with status {last.returncode}\n"
                            f"--- its output:\n{last.stdout}{last.stderr}")
            break  # the blocks after it build on its files
    return problems, ran


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, type=Path)
    parser.add_argument("--library", required=True, type=Path)
    parser.add_argument("--tree", required=True, type=Path)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("documents", nargs="*", type=Path)
    args = parser.parse_args()
    tree = args.tree.resolve()
    args.work.mkdir(parents=True, exist_ok=True)
    documents = [d.resolve() for d in args.documents] or [tree / "README.md", *sorted((tree / "docs").glob("*.md"))]
    problems, ran = [], 0
    for document in documents:
        found, count = check(document, tree, args.work.resolve(), args.program.resolve(), args.library.resolve())
        problems += found
        ran += count
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    if ran == 0:
        print("no example is marked to run", file=sys.stderr)
        return 1
    print(f"{ran} examples ran as the documents say")
    return 0


if __name__ == "__main__":
    sys.exit(main())

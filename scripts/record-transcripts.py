#!/usr/bin/python3
"""Records the library's own standard output for each scenario of
tests/data/transcripts/ from the stand-in, with the report a reader must
make of it beside each (<scenario>.json), and the seeds of the reader's fuzz
target (fuzz/corpus/fuzz_report_reader/) from them.

    scripts/record-transcripts.py [BUILD]    (default build/linux)

BUILD is a Linux build whose tests/bin/vemo_transcript_recorder runs one
RunStream session on the world a scenario gives. Captures are a few MiB and
go to /dev/null, /dev/full or a pipe; the error-time log goes to a folder of
the run's own. The expected report is the scenario's own facts, with the
figures the library printed (times, rates, a failed write's numbers) read
from the transcript by the patterns below, apart from the host's reader.
Run it with a /dev/shm of its own (a fresh tmpfs in a private mount namespace),
since the library's lock table is machine-wide.
"""
import json
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "transcripts")
SEEDS = os.path.join(ROOT, "fuzz", "corpus", "fuzz_report_reader")
LOSSLESS = {"boards": [{"data": {"mode": "lossless"}}]}
TWO_BOARDS = {"boards": [{"data": {"mode": "lossless"}}, {"bus": 4, "data": {"mode": "lossless"}}]}
WORK = "/tmp/vemo-transcripts"
LONG_PATH = "/tmp/" + "p" * 300

# name: world, argument string, and what the report holds besides the
# printed figures. "stdin" is what standard input gives the prompt; "pty"
# records through a pseudo-terminal (its line ends become CR LF); "slow"
# drains the capture through a pipe read slowly, so the drain display shows.
SCENARIOS = {
    "clean-capture": dict(world=LOSSLESS, args="0 2 200 0 1 /dev/null", report=dict(boards=["03:00.0"])),
    "data-errors": dict(world={"boards": [{"data": {"mode": "lossless", "errorHalves": [2, 5]}}]},
                        args="0 4 200 0 1 /dev/null", report=dict(boards=["03:00.0"], errorCount=2)),
    "halt": dict(world={"boards": [{"data": {"mode": "lossless", "errorHalves": [3]}}]},
                 args="0 8 200 1 1 /dev/null", report=dict(boards=["03:00.0"], errorCount=1, halted=True)),
    "no-driver": dict(world={"driver": {"present": False}}, args="0 2 200 0 1 /dev/null",
                      report=dict(setUpFailure="Failed to initialize Ostrel API.")),
    "no-board": dict(world={"boards": [{"vendorId": "0x10ee"}, {"bus": 4, "disabled": True}]}, args="0 2 200 0 1 /dev/null", report=dict(setUpFailure="VEMO PCIe Board not found.")),
    "bad-board-index": dict(world=TWO_BOARDS, args="0 2 200 0 1 /dev/null", stdin="7\n",
                            report=dict(boards=["03:00.0", "04:00.0"], prompted=True, reported=False,
                                        setUpFailure="Incorrect board index!")),
    "open-failed": dict(world=LOSSLESS, args="0 2 200 0 1 /nonexistent-folder/capture.bin",
                        report=dict(boards=["03:00.0"],
                                    setUpFailure="Could not open file. (/nonexistent-folder/capture.bin)")),
    "ring-failed": dict(world=LOSSLESS, args="0 2 200 0 1 /dev/null", fail="ring",
                        report=dict(boards=["03:00.0"], setUpFailure="Failed to allocate the 1 GiB ring buffer.")),
    "write-buffer-failed": dict(world={"boards": [{}], "faults": [{"command": "VemoLockPageList", "error": 1450}]},
                                args="0 2 200 0 1 /dev/null",
                                report=dict(boards=["03:00.0"], setUpFailure="Failed to allocate write buffer.",
                                            figures=True)),
    "dma-program-failed": dict(world={"boards": [{"dmaChannels": 0}]}, args="0 2 200 0 1 /dev/null",
                               report=dict(boards=["03:00.0"], setUpFailure="Failed to program DMA engine.")),
    "writer-failed": dict(world=LOSSLESS, args="0 2 200 0 1 /dev/null", fail="writer",
                          report=dict(boards=["03:00.0"], setUpFailure="Failed to start the disk writer thread.")),
    "path-too-long": dict(world=LOSSLESS, args="0 2 200 0 1 " + LONG_PATH,
                          report=dict(setUpFailure="Output path longer than 259 characters.")),
    "write-failure": dict(world=LOSSLESS, args="0 2 200 0 1 /dev/full", report=dict(boards=["03:00.0"], failed=True)),
    "board-prompt": dict(world=TWO_BOARDS, args="0 2 200 0 1 /dev/null", stdin="1\n",
                         report=dict(boards=["03:00.0", "04:00.0"], prompted=True)),
    "verbose-0": dict(world={"boards": [{"data": {"mode": "lossless", "errorHalves": [2]}}]},
                      args="0 2 200 0 0 /dev/null", report=dict(quiet=True)),
    "pty-drain": dict(world=LOSSLESS, args="0 8 200 0 1 {pipe}", pty=True, slow=True,
                      report=dict(boards=["03:00.0"])),
}


def drain_slowly(path):
    # Two MiB every 40 ms: the ring empties in steps the drain display sees
    # between its looks, 100 ms apart.
    with open(path, "rb") as pipe:
        while pipe.read(2 << 20):
            time.sleep(0.04)


def run(recorder, scenario, work):
    world = os.path.join(work, "world.json")
    with open(world, "w") as f:
        json.dump(scenario["world"], f)
    temp = os.path.join(work, "temp")
    os.makedirs(temp, exist_ok=True)
    env = dict(os.environ, VEMO_SIM_CONFIG=world, TMPDIR=temp)
    args = scenario["args"]
    reader = None
    if scenario.get("slow"):
        pipe = os.path.join(work, "stream")
        os.mkfifo(pipe)
        args = args.replace("{pipe}", pipe)
        reader = threading.Thread(target=drain_slowly, args=(pipe,))
        reader.start()
    command = [recorder] + (["--fail", scenario["fail"]] if "fail" in scenario else []) + [args]
    if scenario.get("pty"):
        master, slave = pty.openpty()
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE, env=env)
        os.close(slave)
        text = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                child.kill()
                raise SystemExit("the recorder wrote nothing for 60 s")
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            text += chunk
        os.close(master)
        err = child.stderr.read()
        child.wait(timeout=60)
    else:
        done = subprocess.run(command, input=scenario.get("stdin", "").encode(), capture_output=True, env=env,
                              timeout=120)
        text, err = done.stdout, done.stderr
    if reader:
        reader.join(timeout=60)
    if b"RunStream returned" not in err:
        raise SystemExit("recorder failed: " + err.decode(errors="replace"))
    return text, args.split(" ", 5)[5]


def figures(text, scenario):
    """The report a reader must make: the scenario's facts and the printed
    figures, read here by patterns of their own."""
    facts = scenario["report"]
    plain = re.sub(r"\x1b\[[0-9;]*[@-~]", "", text.decode("latin-1")).replace("\r", "\n")
    # The prompt waits for its answer on its line; what follows is a line of its own.
    plain = re.sub(r"^(Select Board\(0-[0-9]+\): )", "\\1\n", plain, flags=re.M)
    def one(pattern):
        found = re.findall(pattern, plain, re.M)
        return found[0] if found else None
    seconds = one(r"^Elapsed time for data transfer: ([0-9.]+) seconds$")
    rate = one(r"^Transfer rate: ([0-9.]+) MB/sec")
    errors = one(r"^(-?[0-9]+) \(([0-9.]+)%\) errors detected in data stream\.$")
    failure = one(r"^Failed to write ([0-9]+) bytes to (.*): (.*)\. The file ends at byte ([0-9]+), after ([0-9]+) whole halves\.$")
    boards = facts.get("boards", [])
    report = {
        "errorCount": int(errors[0]) if errors else None,
        "errorPercent": errors[1] if errors else "",
        "halted": facts.get("halted", False),
        "errorLogFailed": False,
        "writeFailure": None,
        "dmaStartFailed": False,
        "setUpFailure": "",
        "transferSeconds": float(seconds) if seconds else None,
        "rateMiBps": float(rate) if rate else None,
        "boardCount": len(boards) if boards else None,
        "boardLocations": boards,
        "prompted": facts.get("prompted", False),
        "boardReported": bool(boards) and facts.get("reported", True),
    }
    if report["errorCount"] != facts.get("errorCount"):
        raise SystemExit(f"error count {report['errorCount']}, expected {facts.get('errorCount')}")
    if facts.get("failed"):
        if not failure:
            raise SystemExit("no write failure line")
        report["writeFailure"] = {"bytesLost": int(failure[0]), "path": failure[1], "reason": failure[2],
                                  "endByte": int(failure[3]), "wholeHalves": int(failure[4])}
    if "setUpFailure" in facts:
        line = one(r"^(?:\(Cmd=[^)]*\)=[0-9]+ )*" + re.escape(facts["setUpFailure"]) + r"$")
        if line is None or (facts.get("figures") and not line.startswith("(Cmd=")):
            raise SystemExit("no line " + facts["setUpFailure"])
        report["setUpFailure"] = line.rstrip(" ")
    if not facts.get("quiet") and "setUpFailure" not in facts and (seconds is None or rate is None):
        raise SystemExit("no transfer report")
    return report


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "linux")
    recorder = os.path.join(build, "tests", "bin", "vemo_transcript_recorder")
    os.makedirs(OUT, exist_ok=True)
    for name, scenario in SCENARIOS.items():
        # One fixed folder, so that a pipe's name in a transcript is the
        # same at every recording.
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        try:
            text, path = run(recorder, scenario, WORK)
            report = figures(text, scenario)
        finally:
            shutil.rmtree(WORK, ignore_errors=True)
        with open(os.path.join(OUT, name + ".txt"), "wb") as f:
            f.write(text)
        with open(os.path.join(OUT, name + ".json"), "w") as f:
            json.dump({"knownPath": path, "pty": bool(scenario.get("pty")), "report": report}, f, indent=2)
            f.write("\n")
        # The fuzz target's first byte: bit 0 quiet, bits 1 to 7 the size
        # of the pieces less one; each seed tries another.
        control = (list(SCENARIOS).index(name) * 37) & 0xFF
        os.makedirs(SEEDS, exist_ok=True)
        with open(os.path.join(SEEDS, name), "wb") as f:
            f.write(bytes([control]) + text)
        print(f"{name}: {len(text)} bytes")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Runs the product DLL, vemostream.dll, unchanged under wine against the
test driver (vemotest.sys, the stand-in's driver and board inside a kernel
driver image), and compares it with the stand-in DLL, vemostream-sim.dll,
on the same world.

    product_dll_test.py --work DIR template
    product_dll_test.py --work DIR --product DLL --stand-in DLL --driver SYS
                        --install EXE --call EXE --stream EXE --lock-child EXE --data DIR CASE

`template` makes the wine prefix that every world starts from. Each CASE
gets a world of its own in a fresh copy of it: the driver installed as a
kernel service that loads the world at start, one root-enumerated device
per board, and a wine session started after the installation (a driver
stays loaded for the life of its session). Standard library only."""
import argparse
import array
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from process_helpers import LockChild, wait_for_bytes, wine_temp_folder  # noqa: E402

WINE = "/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine"
# Each wine step; a capture here takes seconds.
TIMEOUT = 120
MiB = 1 << 20

failures = []


def check(condition, what, detail=""):
    if not condition:
        failures.append(what)
        print("FAIL: " + what + ("\n" + detail if detail else ""), flush=True)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(prefix):
    env = dict(os.environ)
    env.pop("VEMO_SIM_CONFIG", None)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all")
    return env


def detached(cmd, env):
    """Runs a wine step whose children (the wine server, the services of the
    session) outlive it, with no stream of ours for them to hold open."""
    subprocess.run(["setsid"] + cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=TIMEOUT, check=False)


def make_template(work):
    prefix = os.path.join(work, "template")
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(prefix)
    env = wine_env(prefix)
    detached([WINE, "wineboot", "-i"], env)
    # The server writes the registry out when the session ends.
    detached(["wineserver", "-w"], env)
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        sys.exit("product_dll_test: wineboot made no prefix in " + prefix)
    print("template prefix ready: " + prefix)


class World:
    """One world in a prefix of its own, with a wine session whose driver
    serves it."""

    def __init__(self, opts, name, world):
        self.opts = opts
        self.dir = os.path.join(opts.work, opts.case, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.prefix = os.path.join(self.dir, "prefix")
        template = os.path.join(opts.work, "template")
        # The prefix's files are only read, so links serve; the registry is
        # rewritten by every session, so each world has its own.
        subprocess.run(["cp", "-al", template, self.prefix], check=True)
        for name_ in os.listdir(self.prefix):
            if name_.endswith(".reg"):
                path = os.path.join(self.prefix, name_)
                shutil.copyfile(path, path + ".copy")
                os.replace(path + ".copy", path)
        self.env = wine_env(self.prefix)
        self.world = world
        self.world_path = os.path.join(self.dir, "world.json")
        with open(self.world_path, "w") as f:
            json.dump(world, f)
        self.log = os.path.join(self.dir, "driver.log")
        boards = len(world.get("boards", [])) if world.get("driver", {}).get("present", True) else 0

        out = os.path.join(self.dir, "install.txt")
        with open(out, "w") as f:
            rc = subprocess.run([WINE, opts.install, "--world", self.world_path, "--driver", windows_path(opts.driver),
                                 "--log", self.log], env=self.env, stdin=subprocess.DEVNULL, stdout=f,
                                stderr=subprocess.STDOUT, timeout=TIMEOUT).returncode
        detached(["wineserver", "-w"], self.env)
        if rc != 0:
            sys.exit("product_dll_test: installing the driver failed:\n" + open(out).read())
        detached(["wineserver", "-p"], self.env)
        detached([WINE, "wineboot"], self.env)
        rc, text, err = self.run([opts.install, "--wait", str(boards)])
        if rc != 0:
            self.stop()
            sys.exit("product_dll_test: the driver did not come up:\n" + text + err + self.driver_log())

    def stop(self):
        detached(["wineserver", "-k"], self.env)

    def driver_log(self):
        return open(self.log).read() if os.path.exists(self.log) else ""

    def path(self, name):
        return os.path.join(self.dir, name)

    def run(self, cmd, stdin="", stand_in=False):
        env = dict(self.env)
        if stand_in:
            env["VEMO_SIM_CONFIG"] = self.world_path
        try:
            p = subprocess.run([WINE] + cmd, env=env, input=stdin, capture_output=True, text=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired as e:
            check(False, "%s ended within %d s" % (" ".join(cmd), TIMEOUT),
                  (e.stdout or b"").decode(errors="replace") + self.driver_log())
            return 1, "", ""
        return p.returncode, p.stdout, p.stderr

    def call(self, library, *args, stdin="", stand_in=False):
        """Runs one export of `library` (product or stand-in); its stdout."""
        rc, out, err = self.run([self.opts.call, windows_path(library)] + list(args), stdin=stdin, stand_in=stand_in)
        check(rc == 0, "dll_call %s %s ran" % (os.path.basename(library), " ".join(args)), out + err)
        return out

    def both(self, *args, stdin="", files=None):
        """The same call on the product DLL and on the stand-in DLL: their
        standard outputs, pointer values (which differ between any two
        processes) masked."""
        product = self.call(self.opts.product, *args, stdin=stdin)
        stand_in = self.call(self.opts.stand_in, *args, stdin=stdin, stand_in=True)
        return product, stand_in


def masked(text):
    """Pointer values differ between any two processes, and what depends on
    timing between any two runs: the figures of a capture, the drain display
    (its first line, and the lines it redraws after a carriage return, as
    many as the disk's pace gives) and the "MB written" figure, read while
    the writer may still be writing. What reached the file is compared
    byte for byte instead."""
    text = re.sub(r"\b(0x)?[0-9A-Fa-f]{16}\b", "<address>", text)
    text = re.sub(r"^(Elapsed time|Transfer rate|Total time)([^:]*):.*$", r"\1\2: <time>", text, flags=re.M)
    text = re.sub(r"^[0-9.]+ MB written to ", "<MB> MB written to ", text, flags=re.M)
    return "\n".join(line for line in text.split("\n")
                     if line.strip() and not line.startswith(("Still writing data to disk", "\r")))


def same_output(world, product, stand_in, what):
    check(masked(product) == masked(stand_in), what + ": the product prints what the stand-in DLL prints",
          "--- product:\n" + product + "--- stand-in:\n" + stand_in + world.driver_log())


def link_value(expected):
    speed = {1: 2, 2: 4, 3: 8, 4: 16}[expected["linkSpeed"]]
    return "%.2f" % (speed + expected["linkWidth"] / 100.0)


# ---- cases -------------------------------------------------------------------------------------

def case_status_default(opts):
    w = World(opts, "default", {"boards": [{}]})
    try:
        product, stand_in = w.both("status")
        check("PCI_Status=4.08\n" in product, "PCI_Status of the default world is 4.08", product + w.driver_log())
        same_output(w, product, stand_in, "PCI_Status")
    finally:
        w.stop()


def case_status_replayed(opts):
    dump = os.path.join(opts.data, "sim", "pcie-gen1-x1-4k")
    with open(dump + ".expected.json") as f:
        expected = json.load(f)
    w = World(opts, "replayed", {"boards": [{"configSpace": dump + ".lspci"}]})
    try:
        product, stand_in = w.both("status")
        check("PCI_Status=%s\n" % link_value(expected) in product, "PCI_Status gives the replayed dump's link",
              product + w.driver_log())
        same_output(w, product, stand_in, "PCI_Status of a replayed dump")
    finally:
        w.stop()


def case_board_report(opts):
    w = World(opts, "default", {"boards": [{}]})
    try:
        args = "1 0 200 1 1 " + windows_path(w.path("size0.bin"))
        product, stand_in = w.both("run", args)
        for text in ["RunStream=0\n", "Number of VEMO boards   : 1 [0]->03:00.0", "Version of Driver       : 3.8.0",
                     "Link speed negotiated   : 5.0 GT/s", "Link width negotiated   : x8"]:
            check(text in product, "the verbose size-0 session prints %r" % text, product + w.driver_log())
        same_output(w, product, stand_in, "board report")
    finally:
        w.stop()


def case_captures(opts):
    w = World(opts, "lossless", {"boards": [{"data": {"mode": "lossless", "pattern": "random", "seed": 5}}]})
    try:
        size = 3
        for mode in range(4):
            paths = [w.path("mode%d.%s.bin" % (mode, side)) for side in ("product", "stand-in")]
            results = []
            for library, path, stand_in in ((opts.product, paths[0], False), (opts.stand_in, paths[1], True)):
                out = w.call(library, "run", "%d %d 200 1 0 %s" % (mode, size, windows_path(path)), stand_in=stand_in)
                results.append(out)
            check("RunStream=%d\n" % (2 * size + 2) in results[0], "mode %d: the product's capture ran to its end" % mode,
                  results[0] + w.driver_log())
            same_output(w, results[0], results[1], "mode %d capture" % mode)
            sizes = [os.path.getsize(p) if os.path.exists(p) else -1 for p in paths]
            check(sizes[0] == 2 * size * 2 * MiB, "mode %d: the product's file holds every half" % mode, str(sizes))
            with open(paths[0], "rb") as a, open(paths[1], "rb") as b:
                check(a.read() == b.read(), "mode %d: the product's file equals the stand-in DLL's" % mode)
    finally:
        w.stop()


def case_prompt(opts):
    # Two boards of ours and a disabled one between them: the list shows
    # all three, the prompt offers the two that opened.
    w = World(opts, "two-boards", {"boards": [{}, {"bus": 4, "disabled": True}, {"bus": 5, "data": {"mode": "lossless"}}]})
    try:
        outputs = []
        for library, side, stand_in in ((opts.product, "product", False), (opts.stand_in, "stand-in", True)):
            path = windows_path(w.path("prompt.%s.bin" % side))
            out = w.call(library, "run", "0 1 200 1 1 " + path, stdin="1\n", stand_in=stand_in)
            outputs.append(out.replace(path, "<output>"))
        product, stand_in = outputs
        check("RunStream=4\n" in product, "the capture on the chosen board ran", product + w.driver_log())
        same_output(w, product, stand_in, "board prompt")
        with open(w.path("prompt.product.bin"), "rb") as a, open(w.path("prompt.stand-in.bin"), "rb") as b:
            data = a.read()
            check(len(data) == 4 * MiB and data == b.read(), "board prompt: the product's file equals the stand-in DLL's")
    finally:
        w.stop()


def case_old_driver(opts):
    w = World(opts, "driver-3.7.9", {"driver": {"version": "3.7.9"}, "boards": [{}]})
    try:
        product, stand_in = w.both("status")
        check("PCI_Status=-1.00\n" in product, "a driver of 3.7.9 is refused", product + w.driver_log())
        same_output(w, product, stand_in, "driver 3.7.9, PCI_Status")
        product, stand_in = w.both("run", "1 1 200 1 1 " + windows_path(w.path("old.bin")))
        check("RunStream=-3\n" in product, "a capture with a driver of 3.7.9 does not start", product)
        same_output(w, product, stand_in, "driver 3.7.9, RunStream")
    finally:
        w.stop()


def case_failing_command(opts):
    w = World(opts, "resource-fault",
              {"boards": [{}], "faults": [{"command": "VemoGetResourceInfo", "error": 1450, "when": 1}]})
    try:
        product, stand_in = w.both("status")
        check(re.search(r"\(Cmd=3805, OBA=[0-9A-Fa-f]+, OBS=208, BR=0\)=1450 Failed to get resource info CODE=1450\.\n",
                        product) is not None, "the failing command prints its line and the caller's message",
              product + w.driver_log())
        check("PCI_Status=-1.00\n" in product, "the board that cannot be opened leaves the library closed", product)
        same_output(w, product, stand_in, "failing VemoGetResourceInfo")
    finally:
        w.stop()


def case_vemo_stream(opts):
    world = {"boards": [{"data": {"mode": "lossless"}}]}
    w = World(opts, "lossless", world)
    try:
        files = []
        for library, stand_in in ((opts.product, False), (opts.stand_in, True)):
            path = w.path(os.path.basename(library) + ".bin")
            rc, out, err = w.run([opts.stream, "--library", windows_path(library), "capture", "--size", "2",
                                  "--output", windows_path(path), "--stats"], stand_in=stand_in)
            check(rc == 0, "vemo-stream with %s captured" % os.path.basename(library), out + err + w.driver_log())
            # Only the stand-in's board is a thread of the capturing process,
            # whose load a loss is then put down to.
            stats = [line for line in out.splitlines() if line.startswith("{")]
            check(stats and json.loads(stats[-1]).get("standIn") is stand_in,
                  "vemo-stream takes %s for %s" % (os.path.basename(library), "the stand-in" if stand_in else "the product"),
                  out[-2000:])
            files.append(path)
        with open(files[0], "rb") as a, open(files[1], "rb") as b:
            data = a.read()
            check(len(data) == 2 * 2 * 2 * MiB and data == b.read(),
                  "vemo-stream's file through the product DLL equals the stand-in DLL's")
    finally:
        w.stop()


def counted_from(data):
    """(first word, words) of a file of 32-bit words that count up by one
    throughout; None for any other file."""
    words = array.array("I")
    words.frombytes(data[:len(data) - len(data) % 4])
    if not words or len(data) % 4 or words != array.array("I", ((words[0] + i) & 0xFFFFFFFF for i in range(len(words)))):
        return None
    return words[0], len(words)


def case_terminated(opts):
    """vemo-stream.exe with the product DLL ended by TerminateProcess in the
    middle of a capture, while another process keeps the lock table open:
    the driver gives back what the killed process's handle held, and the
    next capture through the product DLL records at once the file that the
    stand-in DLL records, the channel's lock free afterwards."""
    # Paced so that a long capture lasts half a minute. The board in the
    # driver outlives the killed process with its stream on. The next
    # capture's set-up switches the stream off and on again, but within
    # microseconds and with no request between, which this driver's watcher
    # of the mapped registers cannot see (it looks only at its polls and
    # before each request); so here the next capture begins with what the
    # FIFO kept meanwhile. A FIFO of 7 minutes of the stream (its largest)
    # keeps all, however slowly the steps after the kill run, and the file
    # then counts on without a break from where the stream stood. The
    # stand-in DLL's board is born with its process; the restart itself is
    # proven against the stand-in in the capture suite. The board thread's
    # lag bound is raised to its largest, so that a starved machine cannot
    # make the lag an anomaly, which the driver's account of the killed
    # handle would count.
    w = World(opts, "paced", {"boards": [{"data": {"rateMBps": 10, "fifoBytes": 0xFFFFFFF0, "maxLagMs": 3600000}}]})
    holder = LockChild([WINE, opts.lock_child], w.env, TIMEOUT)
    try:
        temp = wine_temp_folder([WINE], w.env, TIMEOUT)
        in_temp = lambda: {(n, os.stat(os.path.join(temp, n)).st_mtime_ns) for n in os.listdir(temp)}
        temp_before, dir_before = in_temp(), set(os.listdir(w.dir))
        check(holder.ask("create") == "ok", "another process opens the lock table")
        killed = w.path("killed.bin")
        p = subprocess.Popen([WINE, opts.stream, "--library", windows_path(opts.product), "capture", "--size", "64",
                              "--output", windows_path(killed)], env=w.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started = wait_for_bytes(killed, 2 * MiB, p, TIMEOUT)
        check(started, "the long capture reaches its file", w.driver_log())
        # The driver's log from the kill on: the killed process's handle
        # closes there, as wine closes the handles of a process that ends.
        log_at = len(w.driver_log())
        answer = holder.ask("terminate-holder dma_lock.0.0") if started else ""
        ended = re.fullmatch(r"terminated (\d+)", answer)
        check(ended, "the capture process holds the channel's lock and is ended", answer)
        try:
            out, err = p.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        size = os.path.getsize(killed) if os.path.exists(killed) else -1
        check("vemo-stream:" not in err and size < 64 * 4 * MiB, "the capture process ended in the middle",
              "%d bytes\n%s" % (size, err))
        files = []
        for library, stand_in in ((opts.product, False), (opts.stand_in, True)):
            path = w.path("after." + os.path.basename(library) + ".bin")
            rc, out, err = w.run([opts.stream, "--library", windows_path(library), "capture", "--size", "2",
                                  "--output", windows_path(path)], stand_in=stand_in)
            check(rc == 0, "after the kill: vemo-stream with %s captured" % os.path.basename(library),
                  out + err + w.driver_log())
            files.append(path)
        if ended:
            closed = re.findall(r"the handle of process %s closed: (.*)" % ended.group(1), w.driver_log()[log_at:])
            check(closed and all(c == "0 handles, 0 page locks, 0 DMA blocks held, 0 anomalies" for c in closed),
                  "the driver gives back all the killed process held", w.driver_log())
        counts = [counted_from(open(f, "rb").read() if os.path.exists(f) else b"") for f in files]
        check(all(c is not None and c[1] == 2 * 2 * 2 * MiB // 4 for c in counts),
              "after the kill: the product DLL's file counts on as the stand-in DLL's does, every half of it",
              "(first word, words): " + str(counts))
        check(holder.ask("acquire dma_lock.0.0") == "true", "after the kill: the channel's lock is free")
        check(holder.ask("release dma_lock.0.0") == "ok", "the other process gives the lock back")
        check(holder.exit() == 0, "the other process ends cleanly")
        made = set(os.listdir(w.dir)) - dir_before - {os.path.basename(f) for f in [killed] + files}
        check(not made and in_temp() == temp_before, "the killed capture leaves nothing but its file",
              str(sorted(made)) + " " + str(sorted(in_temp() ^ temp_before)))
    finally:
        holder.kill()
        w.stop()


def main():
    parser = argparse.ArgumentParser()
    for option in ("product", "stand-in", "driver", "install", "call", "stream", "data", "lock-child"):
        parser.add_argument("--" + option)
    parser.add_argument("--work", required=True)
    parser.add_argument("case")
    opts = parser.parse_args()
    # Wine wants an absolute prefix.
    opts.work = os.path.abspath(opts.work)
    if opts.case == "template":
        make_template(opts.work)
        return 0
    globals()["case_" + opts.case](opts)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

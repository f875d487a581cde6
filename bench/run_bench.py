#!/usr/bin/python3
"""The benchmarks of vemo-stream in one run: a table of figures, and the same
figures as JSON with --json FILE.

Every figure is measured side by side with what it is compared to, in the
same run, repetition after repetition, and given as the median over the
repetitions with its spread (lowest to highest):

  repack_modeN_vs_memcpy        bench/repack_bench, when it is built (its keys are merged)
  ring_*                        bench/ring_memory_bench: the ring's allocation and its first lap
  pipeline_null_modeN_vs_memcpy a lossless capture to /dev/null through vemo-stream and the
                                exported RunStream, against memcpy of the same bytes through a
                                ring of the capture's own
  pipeline_tmpfs_modeN_vs_dd    the same to a file on tmpfs, against dd if=/dev/zero bs=2M of the
                                same bytes to the same place
  host_null_modeN_vs_memcpy     the host side alone: a lossless board that writes nothing (pattern
                                "none"), to /dev/null against memcpy, and to tmpfs against dd
  paced_max_MBps_LINK_fifoF_modeN
                                the highest rate at which a paced capture to /dev/null ends with
                                no data error, on a board linked at 5.0 or 8.0 GT/s on eight lanes
                                with a FIFO of F MiB; beside it (_delivered_MBps) the rate that
                                capture delivered, its size over the library's own time
  mainjob_2cores_clean          the README's main job (paced 200 MB/s, halt on error) pinned to two
                                processors beside two busy loops on them: runs without a data error
  peak_rss_MiB                  peak resident memory of a long capture, against a short one and
                                against the 1 GiB ring plus the 4 MiB DMA buffer
  cpu_s_per_GiB                 processor time (all threads, user and system) per GiB captured
  writer_idle_cpu_share         the writer's processor seconds per second on an empty ring

Capture rates use the library's own "Total time for transfer and storage"
(from the stream's start after the warm-up until the ring has drained), so
neither the ring's allocation before the capture nor the fixed pauses of the
report after it (about 0.2-0.3 s) count against the capture.

    cmake --preset linux-bench && cmake --build --preset linux-bench
    /usr/bin/python3 bench/run_bench.py --json build/linux-bench/bench.json

--disk DIR runs only the real-disk measurement instead: a paced capture to
DIR, sampling the file's size every 100 ms from outside.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
GIB = 1 << 30
BUFFER = 4 * MIB  # one size unit of RunStream
MODES = (0, 1, 2, 3)

# The boards of the paced figures, Max_Payload_Size 256 bytes (the default):
# 5.0 GT/s on eight lanes (the default world) carries 4.0 GB/s x 256/280 =
# 3.66 GB/s of payload, 8.0 GT/s on eight lanes 7.88 GB/s x 256/280 = 7.2 GB/s.
LINK_8GT_X8 = {"maxSpeed": 3, "maxWidth": 8, "speed": 3, "width": 8, "speedVector": "0x0E"}
LINK_PAYLOAD_MBPS = 8.0e3 * 8 * 128 / 130 / 8 * 256 / 280
LINKS = (("5GTx8", {"maxSpeed": 2, "maxWidth": 8, "speed": 2, "width": 8, "speedVector": "0x06"},
          5.0e3 * 8 * 0.8 / 8 * 256 / 280),
         ("8GTx8", LINK_8GT_X8, LINK_PAYLOAD_MBPS))


class Figure:
    def __init__(self, key, what, unit="x", digits=2):
        self.key, self.what, self.unit, self.digits = key, what, unit, digits
        self.values = []

    def add(self, value):
        if value is not None:
            self.values.append(value)

    def median(self):
        return statistics.median(self.values) if self.values else None

    def text(self, value):
        if value is None:
            return "-"
        return f"{value:.{self.digits}f}{self.unit if self.unit == 'x' else ''}"


class Run:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.bench_dir = os.path.join(self.build, "bench")
        self.vemo = os.path.join(self.build, "tools", "vemo-stream", "vemo-stream")
        self.figures = {}
        self.order = []
        self.notes = []
        self.extra = {}
        self.work = tempfile.mkdtemp(prefix="vemo-bench-")
        # The error-time log goes to $TMPDIR; a folder of the run's own keeps
        # it away from anyone else's captures.
        self.tmpdir = os.path.join(self.work, "tmp")
        os.makedirs(self.tmpdir)

    def figure(self, key, what, unit="x", digits=2):
        if key not in self.figures:
            self.figures[key] = Figure(key, what, unit, digits)
            self.order.append(key)
        return self.figures[key]

    def note(self, text):
        self.notes.append(text)
        print(f"note: {text}", file=sys.stderr)

    def world(self, name, board):
        path = os.path.join(self.work, name + ".json")
        with open(path, "w") as f:
            json.dump({"boards": [board]}, f)
        return path

    # ---- one capture through vemo-stream -------------------------------------

    def capture(self, world, mode, buffers, path, halt=True, cpus=None):
        """Runs one capture; returns its exit status, the library's total time,
        the processor seconds, the peak resident KiB and the wall seconds."""
        cmd = [self.vemo, "capture", "--raw", f"{mode} {buffers} 200 {1 if halt else 0} 1 {path}"]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        env = dict(os.environ, VEMO_SIM_CONFIG=world, TMPDIR=self.tmpdir)
        with tempfile.TemporaryFile(mode="w+") as out:
            start = time.monotonic()
            proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env)
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.monotonic() - start
            proc.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            text = out.read()
        total = re.search(r"Total time for transfer and storage: ([0-9.]+) seconds", text)
        return {
            "status": proc.returncode,
            "seconds": float(total.group(1)) if total else None,
            "cpu": usage.ru_utime + usage.ru_stime,
            "rss_kib": usage.ru_maxrss,
            "wall": wall,
            "text": text,
        }

    def capture_rate(self, world, mode, buffers, path, cpus=None):
        run = self.capture(world, mode, buffers, path, cpus=cpus)
        if run["status"] != 0 or not run["seconds"]:
            lines = run["text"].strip().splitlines()
            why = [line for line in lines if line.startswith(("Failed", "Could not", "Transfer halted"))]
            self.note(f"capture mode {mode} to {path} ended with status {run['status']}: "
                      + "; ".join(why + lines[-1:]))
            return None, run
        return buffers * BUFFER / run["seconds"], run

    # ---- references ------------------------------------------------------------

    def google_benchmark(self, program, *flags):
        exe = os.path.join(self.bench_dir, program)
        out = subprocess.run([exe, "--benchmark_format=json", *flags], check=True, capture_output=True, text=True)
        return json.loads(out.stdout)["benchmarks"]

    def memcpy_rate(self, nbytes, cpus=None):
        exe = os.path.join(self.bench_dir, "ring_memory_bench")
        cmd = [exe, "--benchmark_format=json", "--benchmark_filter=^BM_MemcpyThroughRing/",
               f"--ring-copy-bytes={nbytes}"]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        out = subprocess.run(cmd, check=True, capture_output=True, text=True)
        return json.loads(out.stdout)["benchmarks"][0]["bytes_per_second"]

    def dd_rate(self, path, nbytes):
        start = time.monotonic()
        subprocess.run(["dd", "if=/dev/zero", f"of={path}", "bs=2M", f"count={nbytes // (2 * MIB)}"],
                       check=True, capture_output=True)
        seconds = time.monotonic() - start
        os.remove(path)
        return nbytes / seconds

    # ---- sections ----------------------------------------------------------------

    def repack(self):
        exe = os.path.join(self.bench_dir, "repack_bench")
        if not os.path.exists(exe):
            self.note("bench/repack_bench is not built: no repack figures")
            return
        path = os.path.join(self.work, "repack.json")
        subprocess.run([exe, "--json", path], check=True, capture_output=True)
        with open(path) as f:
            merged = json.load(f)
        for key, value in merged.items():
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                self.figure(key, "re-packing kernel against memcpy (repack_bench)").add(value)
            else:
                self.extra[key] = value

    def ring_memory(self):
        reps = self.args.repetitions
        rows = self.google_benchmark("ring_memory_bench", "--benchmark_filter=^BM_(RingAllocation|FirstLap|LaterLap|CopyHalf)",
                                     f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true")
        runs = {}
        for row in rows:
            if row.get("run_type") == "iteration":
                runs.setdefault(row["run_name"], []).append(row)

        def times(name):
            return [r["real_time"] for r in runs.get(name, [])]

        alloc_lazy, alloc_res = times("BM_RingAllocation/0/iterations:3/manual_time"), times("BM_RingAllocation/1/iterations:3/manual_time")
        first_lazy, first_res = times("BM_FirstLap/0/iterations:3/manual_time"), times("BM_FirstLap/1/iterations:3/manual_time")
        later_lazy, later_res = times("BM_LaterLap/0/iterations:6/manual_time"), times("BM_LaterLap/1/iterations:6/manual_time")
        copy_memcpy = [r["bytes_per_second"] for r in runs.get("BM_CopyHalf/0/real_time", [])]
        copy_stream = [r["bytes_per_second"] for r in runs.get("BM_CopyHalf/1/real_time", [])]
        fig = self.figure("ring_alloc_resident_ms", "allocating the 1 GiB ring resident (ms)", "ms", 0)
        for v in alloc_res:
            fig.add(v)
        fig = self.figure("ring_alloc_lazy_ms", "allocating it with pages faulted in later (ms)", "ms", 3)
        for v in alloc_lazy:
            fig.add(v)
        fig = self.figure("ring_first_lap_vs_later_lap", "first lap through a resident ring against a later lap")
        for a, b in zip(first_res, later_res):
            fig.add(a / b)
        fig = self.figure("ring_first_lap_lazy_vs_later_lap", "first lap through a lazily faulted ring against a later lap")
        for a, b in zip(first_lazy, later_lazy):
            fig.add(a / b)
        fig = self.figure("ring_alloc_and_first_lap_resident_vs_lazy",
                          "allocation and first lap: resident against lazily faulted")
        for ar, fr, al, fl in zip(alloc_res, first_res, alloc_lazy, first_lazy):
            fig.add((ar + fr) / (al + fl))
        fig = self.figure("copy_half_streaming_vs_memcpy", "a half into the ring: streaming stores against memcpy")
        for s, m in zip(copy_stream, copy_memcpy):
            fig.add(s / m)

    def pipeline(self):
        reps, gib = self.args.repetitions, self.args.pipeline_gib
        buffers, nbytes = gib * GIB // BUFFER, gib * GIB
        world = self.world("lossless", {"data": {"mode": "lossless"}})
        shm = self.args.tmpfs
        tmpfs_ok = False
        if os.path.isdir(shm):
            st = os.statvfs(shm)
            free = st.f_bavail * st.f_frsize
            tmpfs_ok = free >= nbytes + GIB
            if not tmpfs_ok:
                self.note(f"{shm} has {free / GIB:.1f} GiB free, below the {gib + 1} GiB a tmpfs figure needs: skipped")
        else:
            self.note(f"{shm} does not exist: no tmpfs figures")
        target = os.path.join(shm, f"vemo-bench-{os.getpid()}.bin")

        def side_by_side(mode, where, reference_name, reference_rate, path):
            place = "/dev/null" if where == "null" else where
            rate, _ = self.capture_rate(world, mode, buffers, path)
            if os.path.exists(path) and path != "/dev/null":
                os.remove(path)
            self.figure(f"pipeline_{where}_mode{mode}_vs_{reference_name}",
                        f"{gib} GiB capture to {place}, mode {mode}, against {reference_name}").add(
                rate / reference_rate if rate else None)
            if mode == 0 and rate:
                self.figure(f"pipeline_{where}_mode0_GBps", "the same capture's rate (GB/s)", "GB/s").add(rate / 1e9)
                self.figure(f"{reference_name}_{where}_GBps", f"{reference_name} to {place} (GB/s)", "GB/s").add(
                    reference_rate / 1e9)

        for rep in range(reps):
            for mode in MODES:
                side_by_side(mode, "null", "memcpy", self.memcpy_rate(nbytes), "/dev/null")
                if tmpfs_ok:
                    side_by_side(mode, "tmpfs", "dd", self.dd_rate(target, nbytes), target)

    def host_alone(self):
        """The host side alone: a board that completes descriptors and writes
        nothing, so the capture's copy, the ring and the writer are what is
        measured."""
        reps, gib = self.args.repetitions, self.args.pipeline_gib
        buffers, nbytes = gib * GIB // BUFFER, gib * GIB
        world = self.world("nothing", {"data": {"mode": "lossless", "pattern": "none"}})
        target = os.path.join(self.args.tmpfs, f"vemo-bench-{os.getpid()}.bin")
        for rep in range(reps):
            for mode in MODES:
                memcpy = self.memcpy_rate(nbytes)
                rate, _ = self.capture_rate(world, mode, buffers, "/dev/null")
                self.figure(f"host_null_mode{mode}_vs_memcpy",
                            f"host side alone, {gib} GiB to /dev/null, mode {mode}, against memcpy").add(
                    rate / memcpy if rate else None)
                if mode == 0 and rate:
                    self.figure("host_null_mode0_GBps", "the same capture's rate (GB/s)", "GB/s").add(rate / 1e9)
                    self.figure("host_memcpy_GBps", "memcpy through a ring beside it (GB/s)", "GB/s").add(memcpy / 1e9)
                if os.path.isdir(self.args.tmpfs):
                    dd = self.dd_rate(target, nbytes)
                    rate, _ = self.capture_rate(world, mode, buffers, target)
                    if os.path.exists(target):
                        os.remove(target)
                    self.figure(f"host_tmpfs_mode{mode}_vs_dd",
                                f"host side alone, {gib} GiB to {self.args.tmpfs}, mode {mode}, against dd").add(
                        rate / dd if rate else None)
                    if mode == 0 and rate:
                        self.figure("host_dd_tmpfs_GBps", "dd to tmpfs beside it (GB/s)", "GB/s").add(dd / 1e9)

    def resident_and_cpu(self):
        reps, gib = self.args.repetitions, self.args.long_gib
        world = self.world("lossless", {"data": {"mode": "lossless"}})
        short = self.args.short_gib
        for rep in range(reps):
            s = self.capture(world, 0, short * GIB // BUFFER, "/dev/null")
            l = self.capture(world, 0, gib * GIB // BUFFER, "/dev/null")
            if s["status"] != 0 or l["status"] != 0:
                self.note(f"a lossless capture for the memory figures ended with {s['status']}/{l['status']}")
                continue
            self.figure("peak_rss_MiB", f"peak resident memory of a {gib} GiB capture (MiB)", "MiB", 0).add(
                l["rss_kib"] / 1024)
            self.figure("peak_rss_vs_ring_and_dma", "the same against the 1 GiB ring + 4 MiB DMA buffer").add(
                l["rss_kib"] / 1024 / 1028)
            self.figure("peak_rss_long_vs_short", f"peak resident: {gib} GiB capture against {short} GiB").add(
                l["rss_kib"] / s["rss_kib"])
            self.figure("cpu_s_per_GiB", f"processor seconds per GiB, lossless {gib} GiB to /dev/null", "s", 2).add(
                l["cpu"] / gib)
            self.figure("cpu_s_per_GiB_vs_wall", "the same processor time against the capture's wall time").add(
                l["cpu"] / l["wall"])
        paced = self.world("paced-1000", {"link": LINK_8GT_X8, "data": {"mode": "paced", "rateMBps": 1000,
                                                                        "fifoBytes": self.args.fifo_mib * MIB}})
        for rep in range(reps):
            run = self.capture(paced, 0, self.args.short_gib * GIB // BUFFER, "/dev/null")
            if run["status"] == 0:
                self.figure("cpu_s_per_GiB_paced_1000MBps", "processor seconds per GiB, paced at 1000 MB/s", "s", 2).add(
                    run["cpu"] / self.args.short_gib)
                self.figure("cpu_share_paced_1000MBps", "the same capture's processor seconds per wall second", "", 2).add(
                    run["cpu"] / run["wall"])
        rows = self.google_benchmark("disk_writer_bench", f"--benchmark_repetitions={reps}")
        fig = self.figure("writer_idle_cpu_share", "the writer's processor seconds per second on an empty ring", "", 3)
        for row in rows:
            if row.get("run_type") == "iteration" and "cpu_share" in row:
                fig.add(row["cpu_share"])

    def paced(self):
        reps, gib, step = self.args.repetitions, self.args.paced_gib, self.args.paced_step
        buffers = gib * GIB // BUFFER
        for link_name, link, payload in LINKS:
            top = int(payload // step * step)
            for fifo_mib in self.args.paced_fifos:
                for rep in range(reps):
                    for mode in MODES:
                        delivered = {}

                        def passes(rate):
                            world = self.world(f"paced-{link_name}-{rate}-{fifo_mib}", {
                                "link": link, "data": {"mode": "paced", "rateMBps": rate, "fifoBytes": fifo_mib * MIB}})
                            run = self.capture(world, mode, buffers, "/dev/null")
                            if run["status"] not in (0, 6):
                                self.note(f"paced capture at {rate} MB/s ended with status {run['status']}")
                            ok = run["status"] == 0 and run["seconds"]
                            if ok:
                                delivered[rate] = buffers * BUFFER / run["seconds"] / 1e6
                            print(f"  paced {link_name} fifo {fifo_mib} MiB mode {mode} {rate} MB/s: "
                                  f"{'no error' if ok else 'data error'}", file=sys.stderr)
                            return ok
                        # Bisection between a rate that passed (lo) and one
                        # that failed (hi), first probing the target rate.
                        lo, hi = 0, top + step
                        probe = min(self.args.paced_first, top)
                        while hi - lo > step:
                            if passes(probe):
                                lo = probe
                            else:
                                hi = probe
                            probe = (lo + hi) // 2 // step * step
                            if probe <= lo:
                                probe = lo + step
                        key = f"paced_max_MBps_{link_name}_fifo{fifo_mib}MiB_mode{mode}"
                        self.figure(key, f"highest paced rate, {gib} GiB to /dev/null without a data error, "
                                         f"{link_name}, {fifo_mib} MiB FIFO, mode {mode} (MB/s)", "MB/s", 0).add(lo)
                        self.figure(key + "_delivered_MBps", "the rate that capture delivered (MB/s)", "MB/s", 0).add(
                            delivered.get(lo))

    def main_job(self):
        """The README's main job, a paced 200 MB/s capture halting on the
        first error, pinned to two processors beside two busy loops on them."""
        gib, runs = self.args.mainjob_gib, self.args.mainjob_runs
        world = self.world("mainjob", {"data": {"mode": "paced", "rateMBps": 200}})
        loops = [subprocess.Popen(["taskset", "-c", "0,1", "/usr/bin/python3", "-c", "while True: pass"])
                 for _ in range(2)]
        try:
            clean = 0
            for n in range(runs):
                run = self.capture(world, 0, gib * GIB // BUFFER, "/dev/null", cpus="0,1")
                ok = run["status"] == 0 and run["seconds"]
                clean += 1 if ok else 0
                print(f"  main job run {n + 1}: {'no error' if ok else 'status %d' % run['status']}", file=sys.stderr)
                if ok:
                    self.figure("mainjob_2cores_delivered_MBps", "its delivered rate (MB/s)", "MB/s", 0).add(
                        gib * GIB / run["seconds"] / 1e6)
                    self.figure("mainjob_2cores_cpu_s_per_GiB", "its processor seconds per GiB", "s", 2).add(
                        run["cpu"] / gib)
            self.figure("mainjob_2cores_clean", f"main job, paced 200 MB/s, {gib} GiB, on two processors beside two "
                                                f"busy loops: runs of {runs} without a data error", "", 0).add(clean)
        finally:
            for loop in loops:
                loop.kill()
                loop.wait()

    def two_cores(self):
        reps, gib = self.args.repetitions, self.args.pipeline_gib
        world = self.world("lossless", {"data": {"mode": "lossless"}})
        for rep in range(reps):
            memcpy = self.memcpy_rate(gib * GIB, cpus="0,1")
            rate, _ = self.capture_rate(world, 0, gib * GIB // BUFFER, "/dev/null", cpus="0,1")
            self.figure("pipeline_2cores_null_mode0_vs_memcpy",
                        f"{gib} GiB capture to /dev/null on two cores (taskset -c 0,1) against memcpy").add(
                rate / memcpy if rate else None)
            paced = self.world("paced-2cores", {"link": LINK_8GT_X8, "data": {
                "mode": "paced", "rateMBps": self.args.paced_first, "fifoBytes": self.args.fifo_mib * MIB}})
            run = self.capture(paced, 0, gib * GIB // BUFFER, "/dev/null", cpus="0,1")
            self.figure("paced_2cores_mode0_clean", f"paced at {self.args.paced_first} MB/s on two cores: 1 without a data error", "", 0).add(
                1 if run["status"] == 0 else 0)

    # ---- the real disk --------------------------------------------------------------

    def disk(self):
        folder, gib, rate = self.args.disk, self.args.disk_gib, self.args.disk_rate
        st = os.statvfs(folder)
        free = st.f_bavail * st.f_frsize
        if free < (gib + 4) * GIB:
            sys.exit(f"{folder} has {free / GIB:.1f} GiB free; --disk-gib {gib} needs {gib + 4}")
        path = os.path.join(folder, f"vemo-disk-{os.getpid()}.bin")
        world = self.world("paced-disk", {"data": {"mode": "paced", "rateMBps": rate,
                                                   "fifoBytes": self.args.fifo_mib * MIB}})
        cmd = [self.vemo, "capture", "--raw", f"0 {gib * GIB // BUFFER} 200 0 1 {path}"]
        env = dict(os.environ, VEMO_SIM_CONFIG=world, TMPDIR=self.tmpdir)
        samples = []
        with tempfile.TemporaryFile(mode="w+") as out:
            proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env)
            start = None
            while proc.poll() is None:
                size = os.path.getsize(path) if os.path.exists(path) else 0
                now = time.monotonic()
                if start is None and size > 0:
                    start = now
                if start is not None:
                    samples.append((now - start, size))
                time.sleep(0.1)
            out.seek(0)
            text = out.read()
        os.remove(path)
        errors = re.search(r"(\d+) \(([0-9.]+)%\) errors detected", text)
        print(text.strip().splitlines()[-1], file=sys.stderr)
        # The paced source runs at its rate whatever the disk does, so what it
        # produced less what reached the file is what the ring and FIFO hold.
        print("second  MB/s   ring fill (MiB, highest in that second)")
        per_second = {}
        for t, size in samples:
            s = int(t)
            fill = max(0.0, rate * 1e6 * t - size) / MIB
            first, last, top = per_second.get(s, (size, size, 0.0))
            per_second[s] = (first, size, max(top, fill))
        previous = 0
        rates = []
        for s in sorted(per_second):
            first, last, top = per_second[s]
            mbps = (last - previous) / 1e6
            previous = last
            rates.append(mbps)
            print(f"{s:6d} {mbps:7.0f}   {top:7.0f}")
        stalls = longest = 0
        for (t0, s0), (t1, s1) in zip(samples, samples[1:]):
            if s1 == s0:
                stalls += 1
                longest = max(longest, t1 - t0)
        print(f"capture of {gib} GiB at {rate} MB/s to {folder}: "
              f"{errors.group(1) if errors else 0} data errors; per-second rate {min(rates):.0f} to {max(rates):.0f} MB/s, "
              f"median {statistics.median(rates):.0f}; {stalls} samples of 100 ms without growth "
              f"(longest gap {longest:.1f} s)")

    # ---- output ---------------------------------------------------------------------

    def report(self):
        width = max(len(k) for k in self.order) if self.order else 10
        print(f"{'figure':<{width}}  {'median':>9}  {'spread (low - high)':>21}  {'n':>2}  what")
        for key in self.order:
            fig = self.figures[key]
            if not fig.values:
                print(f"{key:<{width}}  {'-':>9}  {'':>21}  {0:>2}  {fig.what}")
                continue
            spread = f"{fig.text(min(fig.values))} - {fig.text(max(fig.values))}"
            print(f"{key:<{width}}  {fig.text(fig.median()):>9}  {spread:>21}  {len(fig.values):>2}  {fig.what}")
        for n in self.notes:
            print(f"note: {n}")
        if self.args.json:
            result = {}
            for key in self.order:
                fig = self.figures[key]
                if fig.values:
                    result[key] = fig.median()
                    result[key + "_spread"] = max(fig.values) - min(fig.values)
            result["cpu"] = self.extra.get("cpu") or cpu_name()
            with open(self.args.json, "w") as f:
                json.dump(result, f, indent=2, sort_keys=True)
                f.write("\n")
            print(f"figures written to {self.args.json}")


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return f"{line.split(':', 1)[1].strip()}, {os.cpu_count()} processors"
    except OSError:
        pass
    return "unknown"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(root, "build", "linux-bench"), help="the linux-bench build folder")
    p.add_argument("--json", help="write the figures (medians, and each spread as KEY_spread) to this file")
    p.add_argument("--repetitions", type=int, default=3)
    p.add_argument("--only", help="comma-separated sections: repack,ring,pipeline,host,memory,paced,mainjob,twocores")
    p.add_argument("--pipeline-gib", type=int, default=4, help="length of each pipeline capture (GiB)")
    p.add_argument("--tmpfs", default="/dev/shm", help="the tmpfs folder of the pipeline figures")
    p.add_argument("--short-gib", type=int, default=2, help="the short capture of the memory figures (GiB)")
    p.add_argument("--long-gib", type=int, default=16, help="the long capture of the memory figures (GiB)")
    p.add_argument("--paced-gib", type=int, default=1, help="length of each paced capture (GiB)")
    p.add_argument("--paced-fifos", type=lambda t: [int(v) for v in t.split(",")], default=[1, 16],
                   help="the FIFO sizes of the paced figures (MiB, comma-separated)")
    p.add_argument("--paced-first", type=int, default=3000, help="the first rate the bisection tries (MB/s)")
    p.add_argument("--mainjob-gib", type=int, default=1, help="length of each main-job capture (GiB)")
    p.add_argument("--mainjob-runs", type=int, default=10, help="main-job captures on two processors")
    p.add_argument("--paced-step", type=int, default=100, help="resolution of the bisection (MB/s)")
    p.add_argument("--fifo-mib", type=int, default=16, help="the paced board's FIFO (MiB)")
    p.add_argument("--disk", help="only measure a paced capture to this folder (a real disk)")
    p.add_argument("--disk-gib", type=int, default=24)
    p.add_argument("--disk-rate", type=int, default=400, help="the paced rate of the disk capture (MB/s)")
    args = p.parse_args()

    run = Run(args)
    try:
        if not os.path.exists(run.vemo):
            sys.exit(f"{run.vemo} is missing: build the linux-bench preset first")
        if args.disk:
            run.disk()
            return
        sections = {"repack": run.repack, "ring": run.ring_memory, "pipeline": run.pipeline,
                    "host": run.host_alone, "memory": run.resident_and_cpu, "paced": run.paced,
                    "mainjob": run.main_job, "twocores": run.two_cores}
        chosen = args.only.split(",") if args.only else list(sections)
        for name in chosen:
            print(f"== {name}", file=sys.stderr)
            sections[name]()
        run.report()
    finally:
        shutil.rmtree(run.work, ignore_errors=True)


if __name__ == "__main__":
    main()

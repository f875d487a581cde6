#!/usr/bin/python3
"""The benchmarks of vemo-stream in one run: a table of figures, and the same
figures as JSON with --json FILE.

Every figure is measured side by side with what it is compared to, in the
same run, repetition after repetition, and given as the median over the
repetitions with its spread (lowest to highest). A capture's rate is timed
from its disk writer's first write to its last (bench/write_times.c,
preloaded into vemo-stream): the writes of slots 2 to N over the time from
the end of the first to the end of the last. The library's own "Total time
for transfer and storage" is not used for any rate: it ends after the drain
display, which looks at the ring in pauses of 100 ms, so a short capture
"takes" a tenth of a second however fast it ran (--only check shows the
two side by side).

  check                         the writer's timing against the library's Total on a small and
                                a 1 GiB capture: the difference is the drain display's pauses

  repack_modeN_vs_memcpy        bench/repack_bench, when it is built (its keys are merged)
  ring_*                        bench/ring_memory_bench: the ring's allocation and its first lap
  pipeline_null_modeN_vs_memcpy a lossless capture to /dev/null through vemo-stream and the
                                exported RunStream, against memcpy of the same bytes through a
                                ring of the capture's own
  pipeline_tmpfs_modeN_vs_dd    the same to a file on tmpfs, against dd if=/dev/zero bs=2M of the
                                same bytes to the same place
  host_null_modeN_vs_memcpy     the host side alone: a lossless board that writes nothing (pattern
                                "none"), to /dev/null against memcpy, and to tmpfs against dd
  host_null_modeN_vs_repack_write
                                the same capture against the writer's work alone, each slot of a
                                resident ring re-packed by the project's kernel and then written
                                (ring_memory_bench BM_RepackThenWrite), to the same place
  paced_max_MBps_LINK_fifoF_modeN
                                the highest rate at which a paced capture to /dev/null ends with
                                no data error, on a board linked at 5.0 or 8.0 GT/s on eight lanes
                                with a FIFO of F MiB; beside it (_delivered_MBps) the rate that
                                capture delivered, its size over the library's own time
  mainjob_2cores_clean          the README's main job (paced 200 MB/s, halt on error) pinned to two
                                processors beside two busy loops on them: runs without a data error
  peak_rss_MiB                  peak resident memory of a long capture, against a short one and
                                against the 1 GiB ring plus the 4 MiB DMA buffer
  cpu_s_per_GiB, cpu_s_fixed    processor time (all threads, user and system): what each further GiB
                                costs (a long capture less a short one) and the fixed part of every
                                capture (the short one less its GiB)
  writer_idle_cpu_share         the writer's processor seconds per second on an empty ring

Neither the ring's allocation before the capture nor the pauses of the
report after it count against a capture's rate.

    cmake --preset linux-bench && cmake --build --preset linux-bench
    /usr/bin/python3 bench/run_bench.py --json build/linux-bench/bench.json

--disk DIR runs only the real-disk measurement instead: fio's direct and
buffered rates in 2 MiB writes to DIR, a capture from a lossless board to
DIR (as fast as the disk takes it) and a paced one, sampling the file's size
every 100 ms from outside; each file is removed right after its run.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
GIB = 1 << 30
BUFFER = 4 * MIB  # one size unit of RunStream
SLOT = 2 * MIB  # one write of the library's disk writer
# What bench/write_times.c keeps: writes, bytes, the first write's start and
# end, the last write's end (monotonic nanoseconds).
WRITE_TIMES = struct.Struct("<5Q")
# The drain display's pause between two looks at the ring
# (src/engine/run_report.cpp).
DRAIN_PAUSE_S = 0.1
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
        self.write_timer = os.path.join(self.bench_dir, "vemo_write_times.so")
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

    def capture(self, world, mode, buffers, path, halt=True, cpus=None, stats=False):
        """Runs one capture; returns its exit status, the writer's rate (the
        bytes of its writes after the first over the time from the first's
        end to the last's, bytes a second; None below two writes), the span
        of its writes (the first's start to the last's end), the library's
        total time, the processor seconds, the peak resident KiB and the wall
        seconds."""
        cmd = [self.vemo, "capture", "--raw", f"{mode} {buffers} 200 {1 if halt else 0} 1 {path}"]
        if stats:
            cmd.append("--stats")
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        times_path = os.path.join(self.work, "write-times.bin")
        with open(times_path, "wb") as f:
            f.write(bytes(WRITE_TIMES.size))
        preload = " ".join(p for p in (self.write_timer, os.environ.get("LD_PRELOAD")) if p)
        env = dict(os.environ, VEMO_SIM_CONFIG=world, TMPDIR=self.tmpdir, LD_PRELOAD=preload,
                   VEMO_WRITE_TIMES=times_path)
        with tempfile.TemporaryFile(mode="w+") as out:
            start = time.monotonic()
            proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env)
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.monotonic() - start
            proc.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            text = out.read()
        with open(times_path, "rb") as f:
            writes, written, first_start, first_end, last_end = WRITE_TIMES.unpack(f.read(WRITE_TIMES.size))
        total = re.search(r"Total time for transfer and storage: ([0-9.]+) seconds", text)
        rate = None
        if writes >= 2 and last_end > first_end:
            rate = (written - written // writes) / ((last_end - first_end) / 1e9)
        return {
            "status": proc.returncode,
            "writes": writes,
            "rate": rate,
            "write_span": (last_end - first_start) / 1e9 if writes else None,
            "total": float(total.group(1)) if total else None,
            "stats": stats_line(text) if stats else None,
            "cpu": usage.ru_utime + usage.ru_stime,
            "rss_kib": usage.ru_maxrss,
            "wall": wall,
            "text": text,
        }

    def capture_rate(self, world, mode, buffers, path, cpus=None):
        run = self.capture(world, mode, buffers, path, cpus=cpus)
        if run["status"] != 0 or not run["rate"]:
            lines = run["text"].strip().splitlines()
            why = [line for line in lines if line.startswith(("Failed", "Could not", "Transfer halted"))]
            self.note(f"capture mode {mode} to {path} ended with status {run['status']}: "
                      + "; ".join(why + lines[-1:]))
            return None, run
        return run["rate"], run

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

    def repack_write_rate(self, mode, nbytes, path):
        """The disk writer's work alone: nbytes of a resident ring re-packed
        slot by slot and written to path."""
        exe = os.path.join(self.bench_dir, "ring_memory_bench")
        cmd = [exe, "--benchmark_format=json", f"--benchmark_filter=^BM_RepackThenWrite/mode{mode}/",
               f"--ring-copy-bytes={nbytes}", f"--ring-write-to={path}"]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True)
        rows = json.loads(out.stdout)["benchmarks"]
        if not rows or "bytes_per_second" not in rows[0]:
            self.note(f"BM_RepackThenWrite mode {mode} to {path}: {rows[0].get('error_message') if rows else 'no result'}")
            return None
        return rows[0]["bytes_per_second"]

    def dd_rate(self, path, nbytes):
        start = time.monotonic()
        subprocess.run(["dd", "if=/dev/zero", f"of={path}", "bs=2M", f"count={nbytes // (2 * MIB)}"],
                       check=True, capture_output=True)
        seconds = time.monotonic() - start
        os.remove(path)
        return nbytes / seconds

    # ---- sections ----------------------------------------------------------------

    def check(self):
        """The writer's timing against the library's Total, on captures of
        a single buffer and one the ring holds whole. Total ends after the
        drain display, which pauses 100 ms between looks when the writer has
        not caught up by the transfer's end, so the difference is a whole
        number of pauses, none when it had. Ends the run when the timer saw
        no writes (it was not preloaded): every rate rests on it."""
        world = self.world("lossless", {"data": {"mode": "lossless"}})
        for name, buffers, runs in (("small", 1, 5), ("1GiB", GIB // BUFFER, 1)):
            for _ in range(runs):
                run = self.capture(world, 0, buffers, "/dev/null")
                if run["status"] != 0:
                    sys.exit(f"self-check: a capture of {buffers} buffers ended with status {run['status']}:\n"
                             f"{run['text']}")
                if run["writes"] != 2 * buffers:
                    sys.exit(f"self-check: the write timer ({self.write_timer}) saw {run['writes']} writes of a "
                             f"capture of {2 * buffers} slots: it was not preloaded, or the writer no longer writes "
                             "a slot at once")
                if run["total"] is None:
                    sys.exit("self-check: the library printed no \"Total time for transfer and storage\"")
                pauses = (run["total"] - run["write_span"]) / DRAIN_PAUSE_S
                print(f"  {buffers * BUFFER // MIB} MiB capture: Total {run['total']:.3f} s, writes' span "
                      f"{run['write_span'] * 1000:.2f} ms; the difference is {pauses:.2f} drain pauses of "
                      f"{DRAIN_PAUSE_S * 1000:.0f} ms", file=sys.stderr)
                self.figure(f"check_{name}_total_s", f"{buffers * BUFFER // MIB} MiB capture: the library's Total (s)",
                            "s", 3).add(run["total"])
                self.figure(f"check_{name}_write_span_ms", "the same capture: its writer's first write to its last "
                                                           "(ms)", "ms", 2).add(run["write_span"] * 1000)
                self.figure(f"check_{name}_drain_pauses", "Total less that span, in drain pauses", "", 2).add(pauses)
                # A pause overshoots on a busy machine, never falls short.
                if pauses < -0.05 or pauses - round(pauses) > 0.3 or pauses - round(pauses) < -0.05:
                    self.note(f"self-check: Total less the writes' span of a {buffers * BUFFER // MIB} MiB capture is "
                              f"{pauses:.2f} drain pauses, not a whole number: has the drain display changed?")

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
        fig = self.figure("ring_alloc_4MiB_capture_ms", "allocating the ring of a 4 MiB capture, two slots resident "
                                                        "(ms)", "ms", 2)
        for v in times("BM_RingAllocation/2/iterations:3/manual_time"):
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
        def against(key, what, rate, reference):
            self.figure(key, what).add(rate / reference if rate and reference else None)

        for rep in range(reps):
            for mode in MODES:
                memcpy = self.memcpy_rate(nbytes)
                # Mode 0 to /dev/null leaves the writer nothing to do.
                repack_write = self.repack_write_rate(mode, nbytes, "/dev/null") if mode else None
                rate, _ = self.capture_rate(world, mode, buffers, "/dev/null")
                against(f"host_null_mode{mode}_vs_memcpy",
                        f"host side alone, {gib} GiB to /dev/null, mode {mode}, against memcpy", rate, memcpy)
                if mode:
                    against(f"host_null_mode{mode}_vs_repack_write",
                            "the same against re-pack then write to /dev/null", rate, repack_write)
                    against(f"repack_write_null_mode{mode}_vs_memcpy",
                            "re-pack then write to /dev/null against memcpy", repack_write, memcpy)
                if mode == 0 and rate:
                    self.figure("host_null_mode0_GBps", "the same capture's rate (GB/s)", "GB/s").add(rate / 1e9)
                    self.figure("host_memcpy_GBps", "memcpy through a ring beside it (GB/s)", "GB/s").add(memcpy / 1e9)
                if os.path.isdir(self.args.tmpfs):
                    dd = self.dd_rate(target, nbytes)
                    repack_write = self.repack_write_rate(mode, nbytes, target)
                    rate, _ = self.capture_rate(world, mode, buffers, target)
                    if os.path.exists(target):
                        os.remove(target)
                    against(f"host_tmpfs_mode{mode}_vs_dd",
                            f"host side alone, {gib} GiB to {self.args.tmpfs}, mode {mode}, against dd", rate, dd)
                    against(f"host_tmpfs_mode{mode}_vs_repack_write",
                            f"the same against re-pack then write to {self.args.tmpfs}", rate, repack_write)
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
            per_gib = (l["cpu"] - s["cpu"]) / (gib - short)
            self.figure("cpu_s_per_GiB", f"processor seconds per further GiB, lossless to /dev/null "
                                         f"({gib} GiB less {short} GiB)", "s", 2).add(per_gib)
            self.figure("cpu_s_fixed", "processor seconds every capture costs besides (the set-up, the ring's "
                                       "pages, the report)", "s", 2).add(s["cpu"] - per_gib * short)
            if l["rate"] and s["rate"]:
                self.figure("cpu_share_during_writes", "processors busy while the long capture writes (its further "
                                                       "processor seconds over its further writing time)", "", 2).add(
                    (l["cpu"] - s["cpu"]) / ((gib - short) * GIB / l["rate"]))
        paced = self.world("paced-1000", {"link": LINK_8GT_X8, "data": {"mode": "paced", "rateMBps": 1000,
                                                                        "fifoBytes": self.args.fifo_mib * MIB}})
        for rep in range(reps):
            run = self.capture(paced, 0, self.args.short_gib * GIB // BUFFER, "/dev/null")
            if run["status"] == 0 and run["rate"]:
                self.figure("cpu_s_per_GiB_paced_1000MBps", "processor seconds per GiB, paced at 1000 MB/s, "
                                                            "less the fixed part", "s", 2).add(
                    (run["cpu"] - self.figures["cpu_s_fixed"].median()) / self.args.short_gib
                    if self.figures.get("cpu_s_fixed") and self.figures["cpu_s_fixed"].values else None)
                self.figure("cpu_share_paced_1000MBps", "processors busy over the capture's writing time (all its "
                                                        "processor seconds: an upper bound)", "", 2).add(
                    run["cpu"] / (self.args.short_gib * GIB / run["rate"]))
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
                            ok = run["status"] == 0 and run["rate"]
                            if ok:
                                delivered[rate] = run["rate"] / 1e6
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
                ok = run["status"] == 0 and run["rate"]
                clean += 1 if ok else 0
                print(f"  main job run {n + 1}: {'no error' if ok else 'status %d' % run['status']}", file=sys.stderr)
                if ok:
                    self.figure("mainjob_2cores_delivered_MBps", "its delivered rate (MB/s)", "MB/s", 0).add(
                        run["rate"] / 1e6)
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

    def fio_rate(self, path, gib, direct):
        """fio's rate writing gib GiB to path in 2 MiB writes, as the writer
        writes: O_DIRECT, or buffered with the closing fsync counted."""
        cmd = ["fio", "--name=vemo-bench", f"--filename={path}", "--rw=write", "--bs=2M", f"--size={gib}G",
               "--ioengine=psync", "--output-format=json", f"--direct={1 if direct else 0}"]
        if not direct:
            cmd.append("--end_fsync=1")
        try:
            out = subprocess.run(cmd, check=True, capture_output=True, text=True)
        finally:
            if os.path.exists(path):
                os.remove(path)
        return json.loads(out.stdout)["jobs"][0]["write"]["bw_bytes"]

    def disk(self):
        folder, gib, rate = self.args.disk, self.args.disk_gib, self.args.disk_rate
        if shutil.which("fio") is None:
            sys.exit("--disk compares with fio's rates: install fio (apt-get install fio)")
        st = os.statvfs(folder)
        free = st.f_bavail * st.f_frsize
        # One file of gib GiB at a time, removed after each run, and only on a
        # disk with room to spare for everyone else writing there.
        if free < (gib + 20) * GIB:
            sys.exit(f"{folder} has {free / GIB:.1f} GiB free; --disk-gib {gib} needs {gib + 20}")
        path = os.path.join(folder, f"vemo-disk-{os.getpid()}.bin")
        lossless = self.world("lossless", {"data": {"mode": "lossless"}})
        for rep in range(self.args.repetitions):
            direct = self.fio_rate(path, gib, True)
            buffered = self.fio_rate(path, gib, False)
            try:
                run = self.capture(lossless, 0, gib * GIB // BUFFER, path, stats=True)
            finally:
                if os.path.exists(path):
                    os.remove(path)
            stats = run["stats"] or {}
            sync = stats.get("syncSeconds")
            on_disk = None
            if run["status"] == 0 and run["write_span"] and sync is not None:
                on_disk = stats["bytes"] / (run["write_span"] + sync)
            else:
                self.note(f"the lossless capture to {folder} ended with status {run['status']}")
            self.figure("disk_fio_direct_MBps", f"fio, {gib} GiB to {folder} in 2 MiB O_DIRECT writes (MB/s)",
                        "MB/s", 0).add(direct / 1e6)
            self.figure("disk_fio_buffered_MBps", "fio, the same buffered, with its closing fsync (MB/s)",
                        "MB/s", 0).add(buffered / 1e6)
            self.figure("disk_capture_MBps", f"a {gib} GiB capture from a lossless board to {folder}, its first write "
                                             "to its last and its closing flush (MB/s)", "MB/s", 0).add(
                on_disk / 1e6 if on_disk else None)
            self.figure("disk_capture_vs_fio_direct", "the same against fio direct").add(
                on_disk / direct if on_disk else None)
            self.figure("disk_capture_vs_fio_buffered", "the same against fio buffered").add(
                on_disk / buffered if on_disk else None)
        self.disk_paced(path, gib, rate)

    def disk_paced(self, path, gib, rate):
        """A paced capture to the disk, the file's size sampled every 100 ms
        from outside: the rate in each second, and what the ring held."""
        world = self.world("paced-disk", {"data": {"mode": "paced", "rateMBps": rate,
                                                   "fifoBytes": self.args.fifo_mib * MIB}})
        cmd = [self.vemo, "capture", "--raw", f"0 {gib * GIB // BUFFER} 200 0 1 {path}"]
        env = dict(os.environ, VEMO_SIM_CONFIG=world, TMPDIR=self.tmpdir)
        samples = []
        try:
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
        finally:
            if os.path.exists(path):
                os.remove(path)
        errors = re.search(r"(\d+) \(([0-9.]+)%\) errors detected", text)
        print(text.strip().splitlines()[-1], file=sys.stderr)
        # The paced source runs at its rate whatever the disk does, so what it
        # produced less what reached the file is what the ring and FIFO hold.
        print("second  MB/s   ring fill (MiB, highest in that second)", file=sys.stderr)
        per_second = {}
        for t, size in samples:
            s = int(t)
            fill = max(0.0, min(rate * 1e6 * t, gib * GIB) - size) / MIB
            first, last, top = per_second.get(s, (size, size, 0.0))
            per_second[s] = (first, size, max(top, fill))
        previous = 0
        rates = []
        for s in sorted(per_second):
            first, last, top = per_second[s]
            mbps = (last - previous) / 1e6
            previous = last
            rates.append(mbps)
            print(f"{s:6d} {mbps:7.0f}   {top:7.0f}", file=sys.stderr)
        self.figure("disk_paced_data_errors", f"a {gib} GiB capture paced at {rate} MB/s to the same place: "
                                              "data errors", "", 0).add(int(errors.group(1)) if errors else 0)
        # Whole seconds before the file was complete: the one it completed
        # in is a part of one, and the flush and the report follow.
        growing = [mbps for s, mbps in zip(sorted(per_second), rates) if per_second[s][1] < gib * GIB]
        if growing:
            self.figure("disk_paced_slowest_second_MBps", "its slowest whole second (MB/s)", "MB/s", 0).add(
                min(growing))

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


def stats_line(text):
    """The capture's --stats line, the last line of its output that is one."""
    for line in reversed(text.splitlines()):
        if line.startswith('{"format":'):
            try:
                return json.loads(line)
            except ValueError:
                return None
    return None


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
    p.add_argument("--only", help="comma-separated sections: check,repack,ring,pipeline,host,memory,paced,mainjob,"
                                  "twocores (check, the writer's timing against the library's Total, comes first "
                                  "in a whole run)")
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
    p.add_argument("--disk", help="only measure the disk at this folder: fio direct and buffered, a capture as fast "
                                  "as the disk takes it, and a paced one")
    p.add_argument("--disk-gib", type=int, default=2, help="the size of each file the disk measurement writes (GiB); "
                                                           "it needs 20 GiB more free")
    p.add_argument("--disk-rate", type=int, default=400, help="the paced rate of the disk capture (MB/s)")
    args = p.parse_args()

    run = Run(args)
    try:
        for needed in (run.vemo, run.write_timer):
            if not os.path.exists(needed):
                sys.exit(f"{needed} is missing: build the linux-bench preset first")
        if args.disk:
            run.disk()
            run.report()
            return
        sections = {"check": run.check, "repack": run.repack, "ring": run.ring_memory, "pipeline": run.pipeline,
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

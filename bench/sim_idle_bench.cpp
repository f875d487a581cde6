// What the stand-in costs in processor time around a short capture: a 4 MiB
// capture through RunStream on a paced board against the same on a lossless
// one, in turn (paced, lossless, paced, ...), each printed with the ratio
// of the pair. A paced capture spends most of its life after the data in
// the library's settle pauses, with the stream still on and every
// descriptor held by the host; a board thread that sleeps through them as a
// lossless one does costs no more.
//
// The figure is the processor time (user + system) of every thread but the
// one that ran RunStream, that is the board thread and the disk writer: the
// capture loop polls without pause by design, and a paced capture, whose
// data takes 20 ms to come, would hide the board thread behind it.
//
//   cmake --preset linux-bench && cmake --build --preset linux-bench
//   build/linux-bench/bench/sim_idle_bench [PAIRS]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/world_config.h"
#include "vemostream.h"

namespace {

double Seconds(timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

double ProcessorSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// One 4 MiB capture to /dev/null on a board of the given mode; returns the
// processor seconds of the other threads, or a negative number when the
// capture did not run to its end.
double OtherThreadsSeconds(sim::DataMode mode) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.boards.at(0).data.mode = mode;
    std::string error;
    if (!sim::SetWorld(world, &error)) {
        std::fprintf(stderr, "sim_idle_bench: the world was refused: %s\n", error.c_str());
        return -1;
    }
    // The library's report goes to standard output; keep it off the table.
    std::fflush(stdout);
    int const saved = dup(STDOUT_FILENO);
    int const null = open("/dev/null", O_WRONLY);
    if (saved < 0 || null < 0) return -1;
    dup2(null, STDOUT_FILENO);
    close(null);
    double const selfBefore = ProcessorSeconds(RUSAGE_SELF), threadBefore = ProcessorSeconds(RUSAGE_THREAD);
    int const result = RunStream("0 1 200 0 0 /dev/null");
    double const selfAfter = ProcessorSeconds(RUSAGE_SELF), threadAfter = ProcessorSeconds(RUSAGE_THREAD);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // A capture of one buffer counts its two halves and the two that close it.
    if (result != 4) {
        std::fprintf(stderr, "sim_idle_bench: RunStream returned %d, not 4\n", result);
        return -1;
    }
    return (selfAfter - selfBefore) - (threadAfter - threadBefore);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int const pairs = argc > 1 ? std::atoi(argv[1]) : 7;
    if (pairs < 1 || pairs > 100) {
        std::fprintf(stderr, "usage: sim_idle_bench [PAIRS from 1 to 100]\n");
        return 2;
    }
    // One capture of each, uncounted: the first pays for loading and faulting in.
    if (OtherThreadsSeconds(sim::DataMode::Paced) < 0 || OtherThreadsSeconds(sim::DataMode::Lossless) < 0) return 1;
    std::vector<double> paced, lossless, ratios;
    std::printf("%4s %12s %12s %8s\n", "pair", "paced ms", "lossless ms", "ratio");
    for (int i = 0; i < pairs; ++i) {
        double const p = OtherThreadsSeconds(sim::DataMode::Paced);
        double const l = OtherThreadsSeconds(sim::DataMode::Lossless);
        if (p < 0 || l < 0) return 1;
        paced.push_back(p);
        lossless.push_back(l);
        if (l > 0) ratios.push_back(p / l);
        std::printf("%4d %12.1f %12.1f %8.2f\n", i + 1, p * 1e3, l * 1e3, l > 0 ? p / l : 0.0);
    }
    std::printf("median %10.1f %12.1f %8.2f  (processor time of the board thread and the writer, paced / lossless)\n",
                Median(paced) * 1e3, Median(lossless) * 1e3, ratios.empty() ? 0.0 : Median(ratios));
    sim::ResetWorld();
    return 0;
}

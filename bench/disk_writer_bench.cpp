// What the disk writer costs while the ring is empty, as a paced capture
// slower than the host leaves it most of the time: the processor time of the
// writer's thread over a stretch of wall time with nothing to write.
//
//   build/linux-bench/bench/disk_writer_bench
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "api/session_flags.h"
#include "engine/disk_writer.h"
#include "engine/sample_ring.h"

namespace {

double ThreadCpuSeconds(std::thread& thread) {
    clockid_t clock{};
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Each iteration is a stretch of wall time with the writer started on an
// empty ring; the figure is the writer's processor seconds per second.
void BM_WriterOnAnEmptyRing(benchmark::State& state) {
    auto const stretch = std::chrono::milliseconds(state.range(0));
    std::vector<std::uint8_t> block(2 * engine::kSlotBytes);
    std::FILE* const sink = std::fopen("/dev/null", "wb");
    if (sink == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    engine::SampleRing& ring = engine::sampleRing;
    ring.slots = block.data();
    ring.slotCount = 2;
    ring.RepackMode = 0;
    ring.outputFile = sink;
    ring.writeIndex.store(0);
    ring.readIndex.store(-1);
    ring.pendingSlots.store(0);
    api::transferring.store(1);
    std::thread writer;
    if (!engine::StartDiskWriter(writer)) {
        state.SkipWithError("the writer did not start");
    } else {
        double cpu = 0, wall = 0;
        for (auto _ : state) {
            double const before = ThreadCpuSeconds(writer);
            auto const start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(stretch);
            wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            cpu += ThreadCpuSeconds(writer) - before;
        }
        engine::StopDiskWriter(writer);
        state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
    }
    api::transferring.store(0);
    ring.slots = nullptr;
    ring.slotCount = 0;
    ring.outputFile = nullptr;
    std::fclose(sink);
}

BENCHMARK(BM_WriterOnAnEmptyRing)->Arg(500)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// How fast the stand-in board fills the capture's DMA buffer, beside a plain
// memcpy of the same bytes. A capture's host copies every half out of the
// buffer once, so a stand-in that fills at least as fast as memcpy copies is
// never what limits a capture run on it.
//
// The buffer is the capture's own: 4 MiB in 1024 one-page descriptors built
// by AllocSgBuffer, closed into a ring and run through ConfigureDma and
// StartDma on a board in lossless mode, where the engine fills a half as soon
// as the host hands it back. The host polls the two half-complete flags and
// re-arms each half as the capture loop does, either at once (the fill rate
// alone) or after copying it into 2 MiB slots of a ring (the capture's shape).
// The memcpy benchmarks move the same bytes with no stand-in in the way.
// The board thread fills while the host thread polls or copies, so the
// fill-and-copy figures hold only when the two run on separate cores; on a
// virtual machine whose two threads share one, they fall to about half.
//
//   cmake --preset linux-bench && cmake --build --preset linux-bench
//   build/linux-bench/bench/sim_fill_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "board/dma_buffers.h"
#include "board/dma_channel.h"
#include "board/library_lifecycle.h"
#include "board/register_access.h"
#include "board/registers.h"
#include "platform/platform.h"
#include "sim/world_config.h"

namespace {

namespace proto = board::proto;
namespace reg = board::reg;

constexpr std::uint32_t kBufferBytes = 0x400000;
constexpr std::uint32_t kHalfBytes = kBufferBytes / 2;
constexpr std::uint32_t kDescriptors = kBufferBytes / proto::kPageSize;
constexpr std::uint32_t kRingSlots = 32;  // 64 MiB of 2 MiB slots, well beyond the caches
// A half that takes this long means the engine has stopped; the run is
// abandoned instead of hanging.
constexpr auto kHalfTimeout = std::chrono::seconds(10);

// A destination of kRingSlots slots of one half each, touched once so that
// no page is first faulted in inside a measurement.
class SlotRing {
public:
    SlotRing() {
        bytes_ = static_cast<std::uint8_t*>(platform::VirtualAlloc(nullptr, std::size_t{kRingSlots} * kHalfBytes,
                                                                   platform::kMemReserve | platform::kMemCommit,
                                                                   platform::kPageReadWrite));
        if (bytes_) std::memset(bytes_, 0, std::size_t{kRingSlots} * kHalfBytes);
    }
    ~SlotRing() {
        if (bytes_) platform::VirtualFree(bytes_, 0, platform::kMemRelease);
    }
    SlotRing(SlotRing const&) = delete;
    SlotRing& operator=(SlotRing const&) = delete;
    bool ok() const { return bytes_ != nullptr; }
    std::uint8_t* Next() {
        std::uint8_t* slot = bytes_ + std::size_t{next_} * kHalfBytes;
        next_ = (next_ + 1) % kRingSlots;
        return slot;
    }

private:
    std::uint8_t* bytes_ = nullptr;
    std::uint32_t next_ = 0;
};

// One capture's worth of set-up on a lossless board, torn down again at the
// end of the benchmark run.
class Capture {
public:
    explicit Capture(sim::DataPattern pattern) {
        sim::WorldConfig world = sim::DefaultWorld();
        world.boards[0].data.mode = sim::DataMode::Lossless;
        world.boards[0].data.pattern = pattern;
        std::string why;
        if (!sim::SetWorld(world, &why)) {
            error_ = "world: " + why;
            return;
        }
        std::uint32_t count = 0;
        board::BoardListEntry* list = nullptr;
        if (board::OpenLibrary(0x1556, 0, &count, &list) != 0 || count == 0) {
            error_ = "OpenLibrary failed";
            return;
        }
        open_ = true;
        std::uint32_t word = reg::kCaptureStreamEnable;
        board::WriteBar(0, 0, reg::kCaptureControl, 4, &word, 4);
        if (board::AllocSgBuffer(0, kBufferBytes, &buffer_, 1, &desc_) != 0 || desc_.descriptorCount != kDescriptors) {
            error_ = "AllocSgBuffer failed";
            return;
        }
        chain_ = desc_.chain;
        // Closed into a ring, as the capture does it.
        chain_[kDescriptors - 1].nextLow = chain_[0].nextLow - 0x20;
        chain_[kDescriptors - 1].nextHigh = chain_[0].nextHigh;
        if (board::ConfigureDma(0, 0, 1, buffer_, 4, 0, nullptr) != 0) {
            error_ = "ConfigureDma failed";
            return;
        }
        configured_ = true;
        if (board::StartDma(0, 0, kBufferBytes, 8, 0, 2) != 0) error_ = "StartDma failed";
    }

    ~Capture() {
        if (configured_) board::ReleaseDmaChannel(0, 0);
        if (buffer_) board::FreeDmaBuffer(0, buffer_);
        if (open_) {
            std::uint32_t word = 0;
            board::WriteBar(0, 0, reg::kCaptureControl, 4, &word, 4);
            board::CloseLibrary();
        }
        sim::ResetWorld();
    }
    Capture(Capture const&) = delete;
    Capture& operator=(Capture const&) = delete;

    std::string const& error() const { return error_; }
    std::uint8_t const* Half(std::uint32_t k) const {
        return static_cast<std::uint8_t const*>(buffer_) + k * kHalfBytes;
    }

    // Waits for half k to complete; false when it never does.
    bool WaitHalf(std::uint32_t k) const {
        std::atomic_ref<std::uint32_t> flag(chain_[(k + 1) * (kDescriptors / 2) - 1].status);
        auto const limit = std::chrono::steady_clock::now() + kHalfTimeout;
        for (std::uint32_t spins = 0; !(flag.load(std::memory_order_acquire) & proto::kSgStatusComplete);) {
            if (++spins % 4096 == 0 && std::chrono::steady_clock::now() > limit) return false;
        }
        return true;
    }

    // Hands half k back to the engine: bits 4 to 7 of each status word.
    void Rearm(std::uint32_t k) const {
        for (std::uint32_t j = k * (kDescriptors / 2); j < (k + 1) * (kDescriptors / 2); ++j)
            std::atomic_ref<std::uint32_t>(chain_[j].status)
                .fetch_and(proto::kSgStatusRearmMask, std::memory_order_acq_rel);
    }

private:
    std::string error_;
    bool open_ = false, configured_ = false;
    void* buffer_ = nullptr;
    board::DmaBufferDesc desc_{};
    proto::SgDescriptor* chain_ = nullptr;
};

sim::DataPattern PatternOf(benchmark::State const& state) {
    return state.range(0) == 0 ? sim::DataPattern::Counter : sim::DataPattern::Random;
}

// Runs laps of the ring: each iteration is both halves, 4 MiB. With a slot
// ring each half is copied out before it is handed back.
void RunLaps(benchmark::State& state, SlotRing* slots) {
    Capture capture(PatternOf(state));
    if (!capture.error().empty()) {
        state.SkipWithError(capture.error().c_str());
        return;
    }
    // One lap outside the measurement: the engine's first pass also faults
    // the buffer's pages in.
    for (std::uint32_t k = 0; k < 2; ++k) {
        if (!capture.WaitHalf(k)) {
            state.SkipWithError("the engine stopped filling");
            return;
        }
        capture.Rearm(k);
    }
    for (auto _ : state) {
        for (std::uint32_t k = 0; k < 2; ++k) {
            if (!capture.WaitHalf(k)) {
                state.SkipWithError("the engine stopped filling");
                return;
            }
            if (slots) std::memcpy(slots->Next(), capture.Half(k), kHalfBytes);
            capture.Rearm(k);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBufferBytes);
    state.SetLabel(state.range(0) == 0 ? "counter" : "random");
}

void BM_StandInFill(benchmark::State& state) { RunLaps(state, nullptr); }

void BM_StandInFillAndCopyOut(benchmark::State& state) {
    SlotRing slots;
    if (!slots.ok()) {
        state.SkipWithError("no memory for the slot ring");
        return;
    }
    RunLaps(state, &slots);
}

// The same 4 MiB, copied by the host from one buffer into another.
void BM_Memcpy(benchmark::State& state) {
    auto* source = static_cast<std::uint8_t*>(platform::VirtualAlloc(
        nullptr, kBufferBytes, platform::kMemReserve | platform::kMemCommit, platform::kPageReadWrite));
    auto* target = static_cast<std::uint8_t*>(platform::VirtualAlloc(
        nullptr, kBufferBytes, platform::kMemReserve | platform::kMemCommit, platform::kPageReadWrite));
    if (!source || !target) {
        state.SkipWithError("no memory");
    } else {
        sim::FillStream(sim::DataPattern::Counter, 0, 0, source, kBufferBytes);
        std::memset(target, 0, kBufferBytes);
        for (auto _ : state) {
            std::memcpy(target, source, kBufferBytes);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBufferBytes);
    }
    if (source) platform::VirtualFree(source, 0, platform::kMemRelease);
    if (target) platform::VirtualFree(target, 0, platform::kMemRelease);
}

// The copies of BM_StandInFillAndCopyOut without the stand-in: both halves
// of a 4 MiB buffer into the next slots of the ring.
void BM_MemcpyIntoSlots(benchmark::State& state) {
    SlotRing slots;
    auto* source = static_cast<std::uint8_t*>(platform::VirtualAlloc(
        nullptr, kBufferBytes, platform::kMemReserve | platform::kMemCommit, platform::kPageReadWrite));
    if (!slots.ok() || !source) {
        state.SkipWithError("no memory");
    } else {
        sim::FillStream(sim::DataPattern::Counter, 0, 0, source, kBufferBytes);
        for (auto _ : state) {
            for (std::uint32_t k = 0; k < 2; ++k) std::memcpy(slots.Next(), source + k * kHalfBytes, kHalfBytes);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBufferBytes);
    }
    if (source) platform::VirtualFree(source, 0, platform::kMemRelease);
}

// The fill runs on the board thread while this one polls, so only wall time
// tells its rate.
BENCHMARK(BM_StandInFill)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StandInFillAndCopyOut)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyIntoSlots)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

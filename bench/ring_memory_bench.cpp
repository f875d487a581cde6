// What it costs to make the capture's 1 GiB ring resident when it is
// allocated, and what that buys: the first lap of copies through a fresh
// ring beside a later lap, for a ring of the capture's own allocation
// (resident) and one whose pages are committed only (lazy, each page faulted
// in by its first copy). Also the copy of a half into the ring with the C
// library's memcpy beside one with non-temporal stores, and memcpy through
// the ring alone, and the disk writer's work alone (each slot re-packed in
// place, then written), which bench/run_bench.py puts beside whole captures.
//
// Each lap is the capture's own: 512 halves of 2 MiB copied from a 4 MiB
// buffer (the DMA buffer's size) into the ring's slots in order.
//
//   build/linux-bench/bench/ring_memory_bench [--ring-copy-bytes=N] [--ring-write-to=PATH] [benchmark flags]
//
// --ring-copy-bytes sets what BM_MemcpyThroughRing copies and
// BM_RepackThenWrite writes (default 4 GiB), so that the driver can put
// them beside a capture of the same length; --ring-write-to is where
// BM_RepackThenWrite writes (default /dev/null; a file there is replaced,
// and removed afterwards).
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/capture.h"
#include "engine/repack.h"
#include "engine/ring_memory.h"
#include "engine/sample_ring.h"
#include "platform/platform.h"

namespace {

using engine::kRingBytes;
using engine::kSessionSlotCount;
using engine::kSlotBytes;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The DMA buffer's stand-in: 4 MiB written once, so it is resident and warm
// as the board leaves it.
class Source {
public:
    Source()
        : bytes_(static_cast<std::uint8_t*>(platform::VirtualAlloc(nullptr, engine::kDmaBufferBytes,
                                                                   platform::kMemReserve | platform::kMemCommit,
                                                                   platform::kPageReadWrite))) {
        if (bytes_ != nullptr)
            for (std::uint32_t i = 0; i < engine::kDmaBufferBytes / 4; ++i) std::memcpy(bytes_ + 4 * i, &i, 4);
    }
    ~Source() {
        if (bytes_ != nullptr) platform::VirtualFree(bytes_, 0, platform::kMemRelease);
    }
    Source(Source const&) = delete;
    Source& operator=(Source const&) = delete;
    std::uint8_t const* Half(std::uint32_t k) const { return bytes_ + (k & 1) * engine::kHalfBytes; }
    bool ok() const { return bytes_ != nullptr; }

private:
    std::uint8_t* bytes_;
};

void* LazyRing() {
    return platform::VirtualAlloc(nullptr, kRingBytes, platform::kMemReserve | platform::kMemCommit,
                                  platform::kPageReadWrite);
}

std::uint8_t* NewRing(bool resident) {
    return static_cast<std::uint8_t*>(resident ? engine::AllocateRingMemory(kRingBytes, kRingBytes) : LazyRing());
}

void ReleaseRing(void* ring) { platform::VirtualFree(ring, 0, platform::kMemRelease); }

using CopyFunction = void (*)(void*, void const*, std::size_t);

void CopyWithMemcpy(void* to, void const* from, std::size_t bytes) { std::memcpy(to, from, bytes); }

// Streaming stores go to memory without reading the slot's old lines first;
// whether that beats memcpy on a ring far larger than the caches is what
// BM_CopyHalf tells. Both ends are 16-byte aligned and bytes a multiple of 64.
void CopyWithStreamingStores(void* to, void const* from, std::size_t bytes) {
    auto* out = static_cast<__m128i*>(to);
    auto const* in = static_cast<__m128i const*>(from);
    for (std::size_t i = 0; i < bytes / 16; i += 4) {
        __m128i const a = _mm_load_si128(in + i), b = _mm_load_si128(in + i + 1);
        __m128i const c = _mm_load_si128(in + i + 2), d = _mm_load_si128(in + i + 3);
        _mm_stream_si128(out + i, a);
        _mm_stream_si128(out + i + 1, b);
        _mm_stream_si128(out + i + 2, c);
        _mm_stream_si128(out + i + 3, d);
    }
    _mm_sfence();
}

void CopyLap(std::uint8_t* ring, Source const& source, CopyFunction copy = CopyWithMemcpy) {
    for (std::int32_t slot = 0; slot < kSessionSlotCount; ++slot)
        copy(ring + std::size_t(slot) * kSlotBytes, source.Half(static_cast<std::uint32_t>(slot)), kSlotBytes);
    benchmark::ClobberMemory();
}

// The allocation alone: arg 1 the ring of a capture that reaches every
// slot (1 GiB or more), arg 2 that of a capture of one 4 MiB buffer, whose
// two slots alone are made resident, arg 0 a commit whose pages are faulted
// in later. The release is not timed.
void BM_RingAllocation(benchmark::State& state) {
    std::int64_t const kind = state.range(0);
    std::size_t const reached = kind == 1 ? kRingBytes : 2 * kSlotBytes;
    for (auto _ : state) {
        Clock::time_point const start = Clock::now();
        void* const ring = kind == 0 ? LazyRing() : engine::AllocateRingMemory(kRingBytes, reached);
        state.SetIterationTime(Seconds(start, Clock::now()));
        if (ring == nullptr) {
            state.SkipWithError("no memory for the ring");
            return;
        }
        ReleaseRing(ring);
    }
    state.SetLabel(kind == 0 ? "lazy" : (kind == 1 ? "resident, every slot" : "resident, a 4 MiB capture's two slots"));
}

// The first lap through a fresh ring: arg 1 resident, arg 0 lazy. Only the
// lap is timed.
void BM_FirstLap(benchmark::State& state) {
    bool const resident = state.range(0) != 0;
    Source source;
    if (!source.ok()) {
        state.SkipWithError("no memory for the source");
        return;
    }
    for (auto _ : state) {
        std::uint8_t* const ring = NewRing(resident);
        if (ring == nullptr) {
            state.SkipWithError("no memory for the ring");
            return;
        }
        Clock::time_point const start = Clock::now();
        CopyLap(ring, source);
        state.SetIterationTime(Seconds(start, Clock::now()));
        ReleaseRing(ring);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRingBytes));
    state.SetLabel(resident ? "resident" : "lazy");
}

// A source and a ring that has been lapped once, so that every page of it
// has been faulted in, whichever way it was allocated.
class LappedRing {
public:
    LappedRing(bool resident, CopyFunction copy) : ring_(NewRing(resident)) {
        if (ok()) CopyLap(ring_, source_, copy);
    }
    ~LappedRing() {
        if (ring_ != nullptr) ReleaseRing(ring_);
    }
    LappedRing(LappedRing const&) = delete;
    LappedRing& operator=(LappedRing const&) = delete;
    bool ok() const { return ring_ != nullptr && source_.ok(); }
    std::uint8_t* Slot(std::uint64_t h) const { return ring_ + (h % kSessionSlotCount) * kSlotBytes; }
    std::uint8_t* ring() const { return ring_; }
    Source const& source() const { return source_; }

private:
    Source source_;
    std::uint8_t* ring_;
};

// Laps after the first through the same ring (arg as for BM_FirstLap).
void BM_LaterLap(benchmark::State& state) {
    bool const resident = state.range(0) != 0;
    LappedRing lapped(resident, CopyWithMemcpy);
    if (!lapped.ok()) {
        state.SkipWithError("no memory");
        return;
    }
    for (auto _ : state) {
        Clock::time_point const start = Clock::now();
        CopyLap(lapped.ring(), lapped.source());
        state.SetIterationTime(Seconds(start, Clock::now()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRingBytes));
    state.SetLabel(resident ? "resident" : "lazy");
}

// One half into the next slot of a resident ring, as the capture loop
// copies: arg 0 memcpy, arg 1 streaming stores.
void BM_CopyHalf(benchmark::State& state) {
    CopyFunction const copy = state.range(0) == 0 ? CopyWithMemcpy : CopyWithStreamingStores;
    LappedRing lapped(true, copy);
    if (!lapped.ok()) {
        state.SkipWithError("no memory");
        return;
    }
    std::uint32_t half = 0;
    for (auto _ : state) {
        copy(lapped.Slot(half), lapped.source().Half(half), kSlotBytes);
        benchmark::ClobberMemory();
        ++half;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSlotBytes));
    state.SetLabel(state.range(0) == 0 ? "memcpy" : "streaming");
}

// The capture loop's copies alone, for as many bytes as a capture keeps,
// into a resident ring lapped once as a capture's ring is resident.
void BM_MemcpyThroughRing(benchmark::State& state, std::uint64_t bytes) {
    LappedRing lapped(true, CopyWithMemcpy);
    if (!lapped.ok()) {
        state.SkipWithError("no memory");
        return;
    }
    std::uint64_t const halves = bytes / kSlotBytes;
    for (auto _ : state) {
        for (std::uint64_t h = 0; h < halves; ++h)
            std::memcpy(lapped.Slot(h), lapped.source().Half(static_cast<std::uint32_t>(h)), kSlotBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * halves * kSlotBytes));
}

// The disk writer's work alone, as it does it: slot after slot of a lapped
// resident ring re-packed in place by the mode (0 leaves it as it is) and
// written with one fwrite of the slot, for as many bytes as a capture keeps.
// Against a whole capture it tells whether the writer could be what limits
// it: the capture loop's copy runs beside it on a thread of its own.
void BM_RepackThenWrite(benchmark::State& state, std::int32_t mode, std::uint64_t bytes, std::string const& path) {
    LappedRing lapped(true, CopyWithMemcpy);
    if (!lapped.ok()) {
        state.SkipWithError("no memory");
        return;
    }
    std::FILE* const file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        state.SkipWithError(("cannot open " + path).c_str());
        return;
    }
    std::uint64_t const halves = bytes / kSlotBytes;
    bool written = true;
    for (auto _ : state) {
        for (std::uint64_t h = 0; h < halves && written; ++h) {
            engine::RepackSlot(mode, lapped.Slot(h), kSlotBytes);
            written = std::fwrite(lapped.Slot(h), 1, kSlotBytes, file) == kSlotBytes;
        }
        written = std::fflush(file) == 0 && written;
    }
    std::fclose(file);
    if (path != "/dev/null") std::remove(path.c_str());
    if (!written) {
        state.SkipWithError(("a write to " + path + " failed").c_str());
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * halves * kSlotBytes));
}

BENCHMARK(BM_RingAllocation)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstLap)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterLap)->Arg(0)->Arg(1)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyHalf)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t copyBytes = std::uint64_t{4} << 30;
    std::string writeTo = "/dev/null";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        if (arg.starts_with("--ring-copy-bytes="))
            copyBytes = std::strtoull(argv[i] + arg.find('=') + 1, nullptr, 10);
        else if (arg.starts_with("--ring-write-to="))
            writeTo = std::string(arg.substr(arg.find('=') + 1));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::RegisterBenchmark("BM_MemcpyThroughRing", BM_MemcpyThroughRing, copyBytes)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (std::int32_t mode = 0; mode <= engine::kRepack16Bit; ++mode)
        benchmark::RegisterBenchmark(("BM_RepackThenWrite/mode" + std::to_string(mode)).c_str(), BM_RepackThenWrite,
                                     mode, copyBytes, writeTo)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

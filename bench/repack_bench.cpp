// How fast each mode's kernels re-pack a 2 MiB slot in place, beside memcpy
// of the same 2 MiB, so that the ratios can be read side by side from one run:
//   - cold: slot after slot of a 1 GiB ring of 512 slots, as the disk writer
//     meets them in a capture (each slot last touched a lap of the ring ago,
//     long out of every cache); memcpy copies a ring slot into the slot half
//     a ring ahead;
//   - hot: one slot again and again, in cache; memcpy between two buffers of
//     2 MiB that stay in cache.
// Every kernel this processor runs is measured, the plain reference too.
// The ring is written once before anything is measured, so no page is
// faulted in inside a measurement. A ratio is the kernel's throughput over
// memcpy's: above 1 is faster than the copy. An in-place pass reads and
// writes one buffer where memcpy reads one and writes another.
//
//   cmake --preset linux-bench && cmake --build --preset linux-bench
//   build/linux-bench/bench/repack_bench [--json FILE] [benchmark flags]
//
// --json FILE writes one JSON object: repack_mode1_vs_memcpy,
// repack_mode2_vs_memcpy, repack_mode3_vs_memcpy (cold slots, the kernel
// RepackSlot uses, median throughput over the repetitions over memcpy's
// median; null when a filter left one out) and cpu (the processor and the
// kernel chosen for each mode). Unless the benchmark flags say otherwise,
// each benchmark runs 5 repetitions of at least 0.2 s, the repetitions of
// all benchmarks in random order, so that a change in the machine's memory
// speed during the run (other work on it) falls on all of them alike; the
// console shows their aggregates, and a table of the ratios with their
// spread closes the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/repack.h"
#include "engine/sample_ring.h"
#include "platform/platform.h"

namespace {

using engine::kSlotBytes;
constexpr std::size_t kRingSlots = engine::kSessionSlotCount;
constexpr int kDefaultRepetitions = 5;
// Seconds: a cold measurement then makes a few laps of the ring.
constexpr char const* kDefaultMinTime = "0.2";
constexpr std::int32_t kModes[] = {engine::kRepack8Bit, engine::kRepack10Bit, engine::kRepack16Bit};

// Memory from the platform seam, every page written with pseudo-random
// bytes at once.
class Block {
public:
    explicit Block(std::size_t bytes)
        : bytes_(bytes),
          data_(static_cast<std::uint8_t*>(platform::VirtualAlloc(
              nullptr, bytes, platform::kMemReserve | platform::kMemCommit, platform::kPageReadWrite))) {
        std::uint64_t state = 0x9E3779B97F4A7C15u;
        for (std::size_t at = 0; data_ && at + 8 <= bytes_; at += 8) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            std::uint64_t const word = state ^ (state >> 29);
            std::memcpy(data_ + at, &word, 8);
        }
    }
    ~Block() {
        if (data_) platform::VirtualFree(data_, 0, platform::kMemRelease);
    }
    Block(Block const&) = delete;
    Block& operator=(Block const&) = delete;
    std::uint8_t* Slot(std::size_t k) const { return data_ + k * kSlotBytes; }
    bool ok() const { return data_ != nullptr; }

private:
    std::size_t bytes_;
    std::uint8_t* data_;
};

// One ring for every cold benchmark, with one position: each benchmark goes
// on where the one before stopped, so its next slot is the one touched
// longest ago.
struct ColdRing {
    Block block{kRingSlots * kSlotBytes};
    std::size_t next = 0;
    std::size_t Advance() {
        std::size_t const slot = next;
        next = (next + 1) % kRingSlots;
        return slot;
    }
};

ColdRing& Ring() {
    static ColdRing ring;
    return ring;
}

Block& HotSlots() {
    static Block slots(2 * kSlotBytes);
    return slots;
}

void Finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSlotBytes));
}

void MemcpyCold(benchmark::State& state) {
    ColdRing& ring = Ring();
    if (!ring.block.ok()) return state.SkipWithError("no memory for the ring");
    for (auto _ : state) {
        std::size_t const source = ring.Advance();
        std::memcpy(ring.block.Slot((source + kRingSlots / 2) % kRingSlots), ring.block.Slot(source), kSlotBytes);
        benchmark::ClobberMemory();
    }
    Finish(state);
}

void MemcpyHot(benchmark::State& state) {
    Block& slots = HotSlots();
    if (!slots.ok()) return state.SkipWithError("no memory");
    std::memcpy(slots.Slot(1), slots.Slot(0), kSlotBytes);
    for (auto _ : state) {
        std::memcpy(slots.Slot(1), slots.Slot(0), kSlotBytes);
        benchmark::ClobberMemory();
    }
    Finish(state);
}

void RepackCold(benchmark::State& state, engine::RepackFunction kernel) {
    ColdRing& ring = Ring();
    if (!ring.block.ok()) return state.SkipWithError("no memory for the ring");
    for (auto _ : state) {
        kernel(ring.block.Slot(ring.Advance()), kSlotBytes);
        benchmark::ClobberMemory();
    }
    Finish(state);
}

void RepackHot(benchmark::State& state, engine::RepackFunction kernel) {
    Block& slots = HotSlots();
    if (!slots.ok()) return state.SkipWithError("no memory");
    kernel(slots.Slot(0), kSlotBytes);
    for (auto _ : state) {
        kernel(slots.Slot(0), kSlotBytes);
        benchmark::ClobberMemory();
    }
    Finish(state);
}

std::string Name(std::int32_t mode, char const* kernel, char const* where) {
    return "repack/mode" + std::to_string(mode) + "/" + kernel + "/" + where;
}

struct Implementation {
    std::int32_t mode;
    std::string kernel;
    engine::RepackFunction run;
};

std::vector<Implementation> Implementations() {
    std::vector<Implementation> all;
    for (std::int32_t mode : kModes) {
        engine::RepackFunction const reference = mode == engine::kRepack8Bit    ? engine::Repack8BitReference
                                                 : mode == engine::kRepack10Bit ? engine::Repack10BitReference
                                                                                : engine::Repack16BitReference;
        all.push_back({mode, "reference", reference});
        for (engine::RepackKernel const& kernel : engine::AvailableRepackKernels(mode))
            all.push_back({mode, kernel.name, kernel.run});
    }
    return all;
}

void Register(std::vector<Implementation> const& implementations) {
    auto tune = [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMicrosecond); };
    tune(benchmark::RegisterBenchmark("memcpy/cold", MemcpyCold));
    tune(benchmark::RegisterBenchmark("memcpy/hot", MemcpyHot));
    for (Implementation const& i : implementations) {
        tune(benchmark::RegisterBenchmark(Name(i.mode, i.kernel.c_str(), "cold").c_str(), RepackCold, i.run));
        tune(benchmark::RegisterBenchmark(Name(i.mode, i.kernel.c_str(), "hot").c_str(), RepackHot, i.run));
    }
}

// The console's report, showing only the aggregates of repeated benchmarks,
// while the throughput of each repetition is kept for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        std::vector<Run> shown;
        bool const repeated = std::any_of(runs.begin(), runs.end(), [](Run const& r) { return r.repetitions > 1; });
        for (Run const& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.real_accumulated_time > 0)
                throughputs[run.run_name.function_name].push_back(static_cast<double>(run.iterations) * kSlotBytes /
                                                                  run.real_accumulated_time);
            if (!repeated || run.run_type == Run::RT_Aggregate) shown.push_back(run);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }
    std::map<std::string, std::vector<double>> throughputs;  // bytes per second, by benchmark name
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t const n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A benchmark's median throughput and its lowest and highest repetition, as
// ratios to a median of memcpy.
struct Ratio {
    double median, low, high;
};

std::optional<Ratio> RatioOf(Collector const& collected, std::string const& name, std::string const& copy) {
    auto const it = collected.throughputs.find(name), base = collected.throughputs.find(copy);
    if (it == collected.throughputs.end() || base == collected.throughputs.end()) return std::nullopt;
    double const memcpy = Median(base->second);
    auto const [low, high] = std::minmax_element(it->second.begin(), it->second.end());
    return Ratio{Median(it->second) / memcpy, *low / memcpy, *high / memcpy};
}

std::string Cell(std::optional<Ratio> const& r) {
    if (!r) return "-";
    char text[48];
    std::snprintf(text, sizeof text, "%.2f (%.2f..%.2f)", r->median, r->low, r->high);
    return text;
}

void PrintSummary(Collector const& collected, std::vector<Implementation> const& implementations) {
    std::printf("\nThroughput over memcpy's of the same 2 MiB (median of the repetitions, lowest..highest)\n");
    std::printf("%-6s %-12s %-22s %-22s\n", "mode", "kernel", "cold ring", "hot slot");
    std::printf("%-6s %-12s %-22s %-22s\n", "-", "memcpy",
                Cell(RatioOf(collected, "memcpy/cold", "memcpy/cold")).c_str(),
                Cell(RatioOf(collected, "memcpy/hot", "memcpy/hot")).c_str());
    for (Implementation const& i : implementations) {
        bool const chosen = i.run == engine::ChosenRepackKernel(i.mode).run;
        std::printf("%-6d %-12s %-22s %-22s%s\n", i.mode, i.kernel.c_str(),
                    Cell(RatioOf(collected, Name(i.mode, i.kernel.c_str(), "cold"), "memcpy/cold")).c_str(),
                    Cell(RatioOf(collected, Name(i.mode, i.kernel.c_str(), "hot"), "memcpy/hot")).c_str(),
                    chosen ? "  <- RepackSlot" : "");
    }
    for (char const* where : {"cold", "hot"}) {
        auto const it = collected.throughputs.find(std::string("memcpy/") + where);
        if (it != collected.throughputs.end()) std::printf("memcpy %s: %.2f GB/s\n", where, Median(it->second) / 1e9);
    }
}

std::string ProcessorName() {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0) {
            std::size_t const colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    return "unknown processor";
}

std::string JsonText(std::string const& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
    }
    return quoted + "\"";
}

bool WriteJson(std::string const& path, Collector const& collected) {
    std::string cpu = ProcessorName() + ":";
    std::string json = "{\n";
    for (std::int32_t mode : kModes) {
        engine::RepackKernel const chosen = engine::ChosenRepackKernel(mode);
        std::optional<Ratio> const r = RatioOf(collected, Name(mode, chosen.name, "cold"), "memcpy/cold");
        char value[32] = "null";
        if (r && std::isfinite(r->median)) std::snprintf(value, sizeof value, "%.4f", r->median);
        json += "  \"repack_mode" + std::to_string(mode) + "_vs_memcpy\": " + value + ",\n";
        cpu += std::string(mode == kModes[0] ? " " : ", ") + "mode " + std::to_string(mode) + " " + chosen.name;
    }
    json += "  \"cpu\": " + JsonText(cpu) + "\n}\n";
    std::ofstream out(path);
    out << json;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    std::string jsonPath;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--json" && i + 1 < argc) {
            jsonPath = argv[++i];
        } else if (arg.rfind("--json=", 0) == 0) {
            jsonPath = arg.substr(7);
        } else {
            args.push_back(argv[i]);
        }
    }
    // Defaults placed before the caller's flags, which therefore win.
    std::string defaults[] = {"--benchmark_repetitions=" + std::to_string(kDefaultRepetitions),
                              std::string("--benchmark_min_time=") + kDefaultMinTime,
                              "--benchmark_enable_random_interleaving=true"};
    for (std::string& flag : defaults) args.insert(args.begin() + 1, flag.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    std::vector<Implementation> const implementations = Implementations();
    Register(implementations);
    Collector collected;
    benchmark::RunSpecifiedBenchmarks(&collected);
    benchmark::Shutdown();
    PrintSummary(collected, implementations);
    if (!jsonPath.empty() && !WriteJson(jsonPath, collected)) {
        std::fprintf(stderr, "could not write %s\n", jsonPath.c_str());
        return 1;
    }
    return 0;
}

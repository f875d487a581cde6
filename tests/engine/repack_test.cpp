/*
 * Checks the in-place re-packing of slots in layers. The bit table judges the 10-bit reference,
 * worked examples pin the reference of each mode in kModes, and the references then judge the
 * available kernels on random slots, ragged sizes and unaligned starts. The remaining tests cover
 * the choice of kernel, RepackSlot called from several threads, and modes that have no kernel.
 * Since re-packing overwrites its input, the tests keep the captured bytes or the expected result
 * in a separate buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/repack.h"
#include "engine/sample_ring.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte holds its own index, so a re-packed group shows where its bytes came from. Values wrap
// after 255; the callers here ask for 8 or 16.
Bytes Sequence(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// The standard fixes the output of mt19937 for a given seed, so a failing seed gives the same
// bytes on every platform.
Bytes Random(std::size_t n, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
}

// Output bits 7 to 0 of each byte of a 16-byte group, as the input byte.bit
// each comes from.
char const* const kTenBitTable[16] = {
    "0.7 0.6 0.5 0.4 0.3 0.2 0.1 0.0",         "1.7 1.6 4.7 4.6 4.5 4.4 4.3 4.2",
    "4.1 4.0 5.7 5.6 1.5 1.4 1.3 1.2",         "1.1 1.0 2.7 2.6 2.5 2.4 5.5 5.4",
    "5.3 5.2 5.1 5.0 6.7 6.6 6.5 6.4",         "2.3 2.2 2.1 2.0 3.7 3.6 3.5 3.4",
    "3.3 3.2 6.3 6.2 6.1 6.0 7.7 7.6",         "7.5 7.4 7.3 7.2 8.7 8.6 8.5 8.4",
    "8.3 8.2 8.1 8.0 9.7 9.6 12.7 12.6",       "12.5 12.4 12.3 12.2 12.1 12.0 13.7 13.6",
    "9.5 9.4 9.3 9.2 9.1 9.0 10.7 10.6",       "10.5 10.4 13.5 13.4 13.3 13.2 13.1 13.0",
    "14.7 14.6 14.5 14.4 10.3 10.2 10.1 10.0", "11.7 11.6 11.5 11.4 11.3 11.2 14.3 14.2",
    "14.1 14.0 15.7 15.6 15.5 15.4 15.3 15.2", "15.7 15.6 15.5 15.4 15.3 15.2 15.1 15.0",
};

// The group that the bit table makes of one input group.
Bytes ByTheTable(Bytes const& in) {
    Bytes out(16, 0);
    for (int byte = 0; byte < 16; ++byte) {
        std::istringstream row(kTenBitTable[byte]);
        for (int bit = 7; bit >= 0; --bit) {
            int from = 0, fromBit = 0;
            char dot = 0;
            // Extracting an int stops at the dot, so "4.7" reads as byte 4, the dot, then bit 7.
            // The bit loop counts down because a row lists bit 7 first.
            row >> from >> dot >> fromBit;
            if ((in[from] >> fromBit) & 1) out[byte] |= static_cast<std::uint8_t>(1u << bit);
        }
    }
    return out;
}

TEST(Repack, TenBitModeFollowsTheBitTable) {
    // Each input bit alone, then random groups.
    std::vector<Bytes> inputs;
    // A single set bit shows exactly where it lands, or that it is dropped: 3.0 stands nowhere in
    // the table, so its group must come out all zero, while 15.7 stands there twice. Bit 10, for
    // example, becomes byte 1 with value 0x04.
    for (int bit = 0; bit < 128; ++bit) {
        Bytes one(16, 0);
        one[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
        inputs.push_back(one);
    }
    for (std::uint32_t seed = 1; seed <= 200; ++seed) inputs.push_back(Random(16, seed));
    for (Bytes const& in : inputs) {
        Bytes out = in;
        engine::Repack10BitReference(out.data(), out.size());
        ASSERT_EQ(out, ByTheTable(in)) << "input group " << testing::PrintToString(in);
    }
}

// ---- Every implementation of each mode: the reference, each kernel this
// processor runs, and RepackSlot ----

struct Implementation {
    // A kernel paired with its mode, so that one parameterized test can cover them all and find
    // the matching reference through ReferenceOf.
    std::int32_t mode;
    std::string name;
    engine::RepackFunction run;
};

// Any mode other than 8-bit and 10-bit gets the 16-bit reference, so callers must pass one of
// kModes.
engine::RepackFunction ReferenceOf(std::int32_t mode) {
    switch (mode) {
        case engine::kRepack8Bit: return engine::Repack8BitReference;
        case engine::kRepack10Bit: return engine::Repack10BitReference;
        default: return engine::Repack16BitReference;
    }
}

constexpr std::int32_t kModes[] = {engine::kRepack8Bit, engine::kRepack10Bit, engine::kRepack16Bit};

// Built at run time from what this processor offers, so the number of RepackKernel tests differs
// between machines.
std::vector<Implementation> Kernels() {
    std::vector<Implementation> kernels;
    for (std::int32_t mode : kModes)
        for (engine::RepackKernel const& kernel : engine::AvailableRepackKernels(mode))
            kernels.push_back({mode, kernel.name, kernel.run});
    return kernels;
}

// GoogleTest needs unique names within a suite. Every mode has a kernel called "portable", so the
// mode number is what keeps them apart.
std::string NameOf(testing::TestParamInfo<Implementation> const& info) {
    return "Mode" + std::to_string(info.param.mode) + "_" + info.param.name;
}

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the
// parameter as raw bytes.
void PrintTo(Implementation const& implementation, std::ostream* out) {
    *out << "mode " << implementation.mode << " " << implementation.name;
}

class RepackKernel : public testing::TestWithParam<Implementation> {};

// A whole slot of random bytes, every group of it, against the reference.
TEST_P(RepackKernel, MatchesTheReferenceOnWholeRandomSlots) {
    Implementation const& kernel = GetParam();
    for (std::uint32_t seed : {11u, 12u}) {
        Bytes const captured = Random(engine::kSlotBytes, seed);
        Bytes expected = captured;
        ReferenceOf(kernel.mode)(expected.data(), expected.size());
        Bytes slot = captured;
        kernel.run(slot.data(), slot.size());
        // Finds the first differing byte, so that a failure reports one offset instead of printing
        // two whole slots.
        auto const [got, want] = std::mismatch(slot.begin(), slot.end(), expected.begin());
        ASSERT_TRUE(got == slot.end()) << "seed " << seed << ": first difference at byte " << (got - slot.begin());
    }
}

// Every size up to past four of the widest vectors, and a slot's size less
// a group and a byte, each at starts that are not aligned: the kernel
// changes exactly the bytes the reference changes, and nothing outside
// [start, start + size).
TEST_P(RepackKernel, MatchesTheReferenceOnRaggedSizesAndStarts) {
    Implementation const& kernel = GetParam();
    struct Case {
        std::size_t size, start;
    };
    std::vector<Case> cases;
    for (std::size_t size = 0; size <= 4 * 64 + 2 * 16 + 1; ++size)
        for (std::size_t start : {0, 1, 7, 13}) cases.push_back({size, start});
    cases.push_back({engine::kSlotBytes - 17, 13});
    constexpr std::size_t kGuard = 64;
    for (Case const& c : cases) {
        // The buffer has random bytes before and after the range. With start 7 and size 16 it is
        // 87 bytes long, and bytes 0 to 6 and 23 to 86 lie outside what the kernel is given.
        // Comparing whole buffers therefore also catches stray writes.
        Bytes const captured = Random(c.start + c.size + kGuard, static_cast<std::uint32_t>(c.size * 4 + c.start));
        Bytes expected = captured;
        ReferenceOf(kernel.mode)(expected.data() + c.start, c.size);
        Bytes buffer = captured;
        kernel.run(buffer.data() + c.start, c.size);
        ASSERT_TRUE(buffer == expected) << "size " << c.size << ", start " << c.start;
    }
}

INSTANTIATE_TEST_SUITE_P(OnThisProcessor, RepackKernel, testing::ValuesIn(Kernels()), NameOf);

TEST(Repack, EveryKernelListIsPortableFirstAndRepackSlotUsesTheLast) {
    for (std::int32_t mode : kModes) {
        SCOPED_TRACE(mode);
        std::vector<engine::RepackKernel> const kernels = engine::AvailableRepackKernels(mode);
        ASSERT_FALSE(kernels.empty());
        EXPECT_STREQ(kernels.front().name, "portable");
        engine::RepackKernel const chosen = engine::ChosenRepackKernel(mode);
        EXPECT_STREQ(chosen.name, kernels.back().name);
        EXPECT_EQ(chosen.run, kernels.back().run);
        // Names must differ within a mode because NameOf builds the test names from them.
        for (std::size_t i = 0; i < kernels.size(); ++i)
            for (std::size_t j = i + 1; j < kernels.size(); ++j) EXPECT_STRNE(kernels[i].name, kernels[j].name);
    }
    // A mode without kernels yields an empty list and a null run, so a caller must check run
    // before calling through it.
    for (std::int32_t mode : {0, 4, -1}) {
        EXPECT_TRUE(engine::AvailableRepackKernels(mode).empty()) << "mode " << mode;
        EXPECT_EQ(engine::ChosenRepackKernel(mode).run, nullptr) << "mode " << mode;
    }
}

// Each worked example repeated over a whole slot, so that the vector kernels
// see it too, through every implementation of its mode.
TEST(Repack, WorkedExamplesThroughEveryImplementation) {
    struct Example {
        std::int32_t mode;
        Bytes input, output;
    };
    // The first two interleave the halves of an 8-byte group, by single bytes and by byte pairs.
    // In the last, input byte 4 is 0x04, and the table sends 4.2 to bit 0 of output byte 1, giving
    // 0x01; 1.0 goes to bit 6 of output byte 3, giving 0x40.
    std::vector<Example> const examples = {
        {engine::kRepack8Bit, Sequence(8), {0x00, 0x04, 0x01, 0x05, 0x02, 0x06, 0x03, 0x07}},
        {engine::kRepack16Bit, Sequence(8), {0x00, 0x01, 0x04, 0x05, 0x02, 0x03, 0x06, 0x07}},
        // W0 = 0x001 0x002 0x003, W1 = 0x3FF 0x3FE 0x3FD, W2 = 0x004 0x005
        // 0x006, W3 = 0x3FC 0x3FB 0x3FA, dropped bits 0.
        {engine::kRepack10Bit,
         {0x00, 0x40, 0x20, 0x0C, 0xFF, 0xFF, 0xEF, 0xF4, 0x01, 0x00, 0x50, 0x18, 0xFF, 0x3F, 0xBF, 0xE8},
         {0x00, 0x7F, 0xF0, 0x0B, 0xFE, 0x00, 0xFF, 0xD0, 0x13, 0xFC, 0x01, 0x7F, 0xB0, 0x1B, 0xFA, 0xE8}},
        {engine::kRepack10Bit,
         Sequence(16),
         {0x00, 0x01, 0x00, 0x40, 0x50, 0x20, 0x18, 0x10, 0x80, 0x30, 0x24, 0x0D, 0x0A, 0x0B, 0x83, 0x0F}},
    };
    for (Example const& example : examples) {
        // The reference runs here too, because the kernel tests take its output as correct.
        std::vector<Implementation> implementations = {{example.mode, "reference", ReferenceOf(example.mode)}};
        for (engine::RepackKernel const& kernel : engine::AvailableRepackKernels(example.mode))
            implementations.push_back({example.mode, kernel.name, kernel.run});
        Bytes slot;
        // Appends whole groups only, so the comparison below never reads past the end of the slot.
        for (std::size_t at = 0; at < engine::kSlotBytes; at += example.input.size())
            slot.insert(slot.end(), example.input.begin(), example.input.end());
        for (Implementation const& implementation : implementations) {
            SCOPED_TRACE("mode " + std::to_string(example.mode) + " " + implementation.name);
            Bytes repacked = slot;
            implementation.run(repacked.data(), repacked.size());
            for (std::size_t at = 0; at < repacked.size(); at += example.output.size())
                ASSERT_TRUE(std::equal(example.output.begin(), example.output.end(), repacked.begin() + at))
                    << "group at " << at;
        }
    }
}

// The first calls choose the kernel without a lock: threads that make them
// together each get their slot re-packed as the reference does it.
TEST(Repack, FirstCallsFromSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    std::vector<Bytes> slots, expected;
    for (int t = 0; t < kThreads * 3; ++t) {
        // Slot t has mode t % 3, which matches the threads' indexing: thread 1 takes slots 3 to 5
        // and re-packs slot 5 with kModes[2]. The expected bytes come from the reference, so
        // preparing them makes no call to RepackSlot.
        std::int32_t const mode = kModes[t % 3];
        slots.push_back(Random(engine::kSlotBytes / 8, static_cast<std::uint32_t>(100 + t)));
        expected.push_back(slots.back());
        ReferenceOf(mode)(expected.back().data(), expected.back().size());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&slots, t] {
            for (int m = 0; m < 3; ++m) {
                // No two threads share a slot, and the vector is not resized while they run, so
                // the slots need no lock.
                Bytes& slot = slots[3 * t + m];
                engine::RepackSlot(kModes[m], slot.data(), slot.size());
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads * 3; ++t) EXPECT_TRUE(slots[t] == expected[t]) << "slot " << t;
}

TEST(Repack, OtherModesLeaveTheSlotAsCaptured) {
    Bytes const captured = Random(4096, 9);
    // The extreme values would expose a mode used as an index or in arithmetic before its range is
    // checked.
    for (std::int32_t mode : {0, 4, -1, INT_MAX, INT_MIN}) {
        Bytes slot = captured;
        engine::RepackSlot(mode, slot.data(), slot.size());
        EXPECT_EQ(slot, captured) << "mode " << mode;
    }
}

}  // namespace

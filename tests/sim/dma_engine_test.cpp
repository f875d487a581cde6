// The DMA engine and the data source, driven as the capture drives them:
// a 1024-descriptor chain closed into a ring, halves polled by their last
// descriptor's completion bit and handed back by clearing bits 4 to 7.
#include "host_ring.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kRingDescriptors = 1024;

class DmaEngineTest : public SimTest {
protected:
    // One board with the given data source; opens it and maps BAR 0.
    void Start(DataConfig const& data) {
        WorldConfig world = DefaultWorld();
        world.boards[0].data = data;
        Use(world);
        h_ = OpenBoard();
        ASSERT_NE(h_, platform::kInvalidHandle);
        bar0_ = MapBar(h_, 0);
        ASSERT_NE(bar0_, nullptr);
    }
    void TearDown() override {
        ring_.reset();
        if (h_ != platform::kInvalidHandle) Dev().CloseHandle(h_);
        EXPECT_TRUE(Anomalies().empty()) << Anomalies().front();
        SimTest::TearDown();
    }
    HostRing& Ring(std::uint32_t descriptors = kRingDescriptors, std::uint32_t channel = 0) {
        ring_ = std::make_unique<HostRing>(h_, bar0_, descriptors, channel);
        EXPECT_TRUE(ring_->ok());
        return *ring_;
    }

    platform::Handle h_ = platform::kInvalidHandle;
    std::uint8_t* bar0_ = nullptr;
    std::unique_ptr<HostRing> ring_;
};

DataConfig Lossless() {
    DataConfig data;
    data.mode = DataMode::Lossless;
    return data;
}

TEST_F(DmaEngineTest, LosslessRingRunsLapAfterLapWithNothingLostAcrossASlowConsumer) {
    ASSERT_NO_FATAL_FAILURE(Start(Lossless()));
    HostRing& ring = Ring();
    ring.Stream(0);
    ring.Start();
    EXPECT_TRUE(ring.Active());
    constexpr std::uint32_t kHalves = 24;  // twelve laps of the ring
    std::uint32_t const wordsPerHalf = ring.halfBytes() / 4;
    for (std::uint32_t n = 0; n < kHalves; ++n) {
        std::uint32_t k = n % 2;
        ASSERT_TRUE(ring.WaitHalf(k)) << "half " << n;
        EXPECT_FALSE(ring.DataError()) << "half " << n;
        EXPECT_EQ(CounterBreak(ring.buffer() + k * ring.halfBytes(), ring.halfBytes(), n * wordsPerHalf), -1)
            << "half " << n;
        // A consumer that falls behind now and then: the engine waits.
        if (n % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ring.Rearm(k);
    }
    ring.Stop();
    EXPECT_FALSE(ring.Active());
    BoardStats stats = Stats(0);
    EXPECT_EQ(stats.bytesLost, 0u);
    EXPECT_EQ(stats.dataErrors, 0u);
    EXPECT_GE(stats.descriptorsCompleted, kHalves * kRingDescriptors / 2);
    EXPECT_EQ(stats.bytesDelivered, stats.descriptorsCompleted * proto::kPageSize);
}

TEST_F(DmaEngineTest, EveryChannelRunsItsChainFromAddressAOrBAtItsOwnRegisterOffsets) {
    struct Case {
        std::uint32_t channel, control, status;  // offsets written out, apart from the shared header
    };
    Case const cases[] = {{0, 0x41C, 0x420}, {1, 0x45C, 0x460}, {2, 0x49C, 0x4A0}, {3, 0x4DC, 0x4E0}};
    ASSERT_NO_FATAL_FAILURE(Start(Lossless()));
    auto active = [&](std::uint32_t offset) { return (Dev().Read32(bar0_ + offset) & 0xF0F98u) != 0; };
    for (Case const& c : cases) {
        for (bool chainInA : {false, true}) {
            SCOPED_TRACE("channel " + std::to_string(c.channel) + (chainInA ? ", chain in A" : ", chain in B"));
            ASSERT_EQ(reg::DmaChannelOffset(c.channel, reg::kDmaControl), c.control);
            ASSERT_EQ(reg::DmaChannelOffset(c.channel, reg::kDmaStatus), c.status);
            HostRing& ring = Ring(16, c.channel);
            ring.Stream(0);
            ring.Start(chainInA);
            EXPECT_TRUE(active(c.status));
            ASSERT_TRUE(ring.WaitHalf(0));
            ASSERT_TRUE(ring.WaitHalf(1));
            for (Case const& other : cases) {
                if (other.channel != c.channel) {
                    EXPECT_FALSE(active(other.status)) << "channel " << other.channel;
                }
            }
            ring.Stop();
            EXPECT_FALSE(active(c.status));
            EXPECT_EQ(Dev().Read32(bar0_ + c.control) & 1u, 0u);
        }
    }
}

TEST_F(DmaEngineTest, AnOpenChainEndsAfterItsLastDescriptorAndHonoursItsShortLength) {
    ASSERT_NO_FATAL_FAILURE(Start(Lossless()));
    HostRing& ring = Ring(16);
    ring.EndChain();
    // The last descriptor of a buffer of fifteen pages and 904 bytes.
    ring.chain()[15].length = 904u << proto::kSgLengthShift | proto::kSgLengthDirection;
    std::uint32_t const bytes = 15 * proto::kPageSize + 904;
    ring.Stream(0);
    ring.Start();
    ASSERT_TRUE(WaitFor([&] { return !ring.Active(); }));
    EXPECT_EQ(ring.ChannelReg(reg::kDmaStatus), 1u) << "stopped at the end of the chain";
    for (std::uint32_t j = 0; j < 16; ++j) EXPECT_NE(ring.Status(j) & proto::kSgStatusComplete, 0u) << j;
    EXPECT_EQ(Stats(0).bytesDelivered, bytes);
    EXPECT_EQ(CounterBreak(ring.buffer(), bytes, 0), -1);
    std::uint8_t const* rest = ring.buffer() + bytes;
    std::uint8_t const* end = ring.buffer() + 16 * proto::kPageSize;
    EXPECT_TRUE(std::all_of(rest, end, [](std::uint8_t b) { return b == 0; }));
}

// Descriptors without the direction bit send host memory to the board: the
// engine completes them, writes nothing into them and takes nothing from
// the stream.
TEST_F(DmaEngineTest, DescriptorsWithoutTheDirectionBitAreReadNotWritten) {
    ASSERT_NO_FATAL_FAILURE(Start(Lossless()));
    HostRing& ring = Ring(16);
    ring.EndChain();
    for (std::uint32_t j = 0; j < 16; ++j) ring.chain()[j].length &= ~proto::kSgLengthDirection;
    ring.Stream(0);
    ring.Start();
    ASSERT_TRUE(WaitFor([&] { return !ring.Active(); }));
    EXPECT_EQ(ring.ChannelReg(reg::kDmaStatus), 1u) << "stopped at the end of the chain";
    for (std::uint32_t j = 0; j < 16; ++j) EXPECT_NE(ring.Status(j) & proto::kSgStatusComplete, 0u) << j;
    EXPECT_EQ(Stats(0).bytesDelivered, 0u);
    std::uint8_t const* end = ring.buffer() + 16 * proto::kPageSize;
    std::uint8_t const* begin = ring.buffer();
    EXPECT_TRUE(std::all_of(begin, end, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(DmaEngineTest, MalformedDescriptorsStopTheChannelWithTheirReasonAndAreNotWritten) {
    struct Case {
        char const* what;
        void (*spoil)(HostRing&);
        std::uint32_t status;     // DmaStatus once stopped
        std::uint32_t completed;  // descriptors completed before the stop
        std::uint32_t startOffset = 0;
    };
    Case const cases[] = {
        {"chain address not 32-byte aligned", [](HostRing&) {}, 1u << 5, 0, 8},
        {"two different data addresses", [](HostRing& r) { r.chain()[1].address2Low += 0x1000; }, 1u << 5, 1},
        {"next word neither links on nor ends",
         [](HostRing& r) { r.chain()[1].nextLow &= ~(proto::kSgNextMore | proto::kSgNextEndOfChain); }, 1u << 5, 2},
        {"next descriptor outside locked and DMA memory",
         [](HostRing& r) {
             r.chain()[1].nextLow = 0x1000 | proto::kSgNextMore;
             r.chain()[1].nextHigh = 0;
         },
         1u << 1, 2},
    };
    ASSERT_NO_FATAL_FAILURE(Start(Lossless()));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint64_t before = Stats(0).bytesDelivered;
        HostRing& ring = Ring(16);
        c.spoil(ring);
        ring.Stream(0);
        ring.StartAt(ring.chainBus() + c.startOffset);
        ASSERT_TRUE(WaitFor([&] { return !ring.Active(); }));
        EXPECT_EQ(ring.ChannelReg(reg::kDmaStatus), c.status);
        for (std::uint32_t j = 0; j < 16; ++j)
            EXPECT_EQ((ring.Status(j) & proto::kSgStatusComplete) != 0, j < c.completed) << "descriptor " << j;
        EXPECT_EQ(Stats(0).bytesDelivered - before, c.completed * proto::kPageSize);
        std::uint8_t const* rest = ring.buffer() + c.completed * proto::kPageSize;
        std::uint8_t const* end = ring.buffer() + 16 * proto::kPageSize;
        EXPECT_TRUE(std::all_of(rest, end, [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(Anomalies().size(), 1u);
        ClearAnomalies();
    }
}

// With nothing to do the board thread waits on its condition variable until
// a register store wakes it. A thread that polled would wake dozens of times
// while this test sleeps; a condition variable may wake spuriously, hardly
// ever.
TEST_F(DmaEngineTest, TheBoardThreadSleepsWhileThereIsNothingToDo) {
    ASSERT_NO_FATAL_FAILURE(Start(Lossless()));
    struct Case {
        char const* what;
        bool streamOn, stopAfterFill;
    };
    for (Case const& c :
         {Case{"channel stopped after a fill", true, true}, Case{"channel running, stream off", false, false}}) {
        SCOPED_TRACE(c.what);
        HostRing& ring = Ring(16);
        ring.SetReg(reg::kCaptureControl, c.streamOn ? reg::kCaptureStreamEnable : 0);
        ring.Start();
        if (c.stopAfterFill) {
            ASSERT_TRUE(ring.WaitHalf(1));
            ring.Stop();
        }
        std::uint64_t before = Stats(0).threadWakes;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_LE(Stats(0).threadWakes - before, 2u);
        EXPECT_EQ(ring.Status(0) & proto::kSgStatusComplete, c.streamOn ? proto::kSgStatusComplete : 0u);
    }
}

TEST_F(DmaEngineTest, ClearingTheStartBitStopsAtADescriptorBoundary) {
    DataConfig data;
    data.rateMBps = 5;  // a half takes a while, so the stop lands inside one
    ASSERT_NO_FATAL_FAILURE(Start(data));
    HostRing& ring = Ring();
    ring.Stream(0);
    ring.Start();
    ASSERT_TRUE(WaitFor([&] { return ring.Status(8) & proto::kSgStatusComplete; }));
    EXPECT_TRUE(ring.Active());
    ring.Stop();  // returns once the engine has stopped
    EXPECT_FALSE(ring.Active());

    std::uint32_t done = 0;
    while (done < kRingDescriptors && (ring.Status(done) & proto::kSgStatusComplete)) ++done;
    for (std::uint32_t j = done; j < kRingDescriptors; ++j)
        ASSERT_EQ(ring.Status(j), 0u) << "descriptor " << j << " after the first incomplete one, " << done;
    ASSERT_GT(done, 8u);
    ASSERT_LT(done, kRingDescriptors);
    BoardStats stats = Stats(0);
    EXPECT_EQ(stats.descriptorsCompleted, done);
    EXPECT_EQ(stats.bytesDelivered, std::uint64_t{done} * proto::kPageSize);
    // Every completed descriptor holds its whole page of the stream, the
    // first incomplete one nothing.
    std::uint32_t first;
    std::memcpy(&first, ring.buffer(), 4);
    EXPECT_EQ(CounterBreak(ring.buffer(), done * proto::kPageSize, first), -1);
    std::uint8_t const* next = ring.buffer() + done * proto::kPageSize;
    EXPECT_TRUE(std::all_of(next, next + proto::kPageSize, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(DmaEngineTest, PacedOverflowRaisesTheDataErrorWhichOnlyTheRearmPulseClears) {
    DataConfig data;
    data.rateMBps = 50;
    data.fifoBytes = 0x10000;
    ASSERT_NO_FATAL_FAILURE(Start(data));
    HostRing& ring = Ring(16);  // 64 KiB, never handed back
    ring.Stream(0);
    ring.Start();
    EXPECT_FALSE(ring.DataError());
    ASSERT_TRUE(WaitFor([&] { return ring.DataError(); }));
    EXPECT_GT(Stats(0).bytesLost, 0u);

    // The stream stops; the error stays through reads and through writes
    // that do not raise the re-arm bit.
    ring.SetReg(reg::kCaptureControl, 0);
    EXPECT_TRUE(ring.DataError());
    ring.SetReg(reg::kCaptureControl, 0x00020000);
    ring.SetReg(reg::kCaptureControl, 0);
    EXPECT_TRUE(ring.DataError());
    ring.SetReg(reg::kCaptureControl, 0x00040000);  // re-arm bit rising
    EXPECT_FALSE(ring.DataError());
    EXPECT_EQ(Stats(0).rearmPulses, 1u);
}

TEST_F(DmaEngineTest, ErrorHalvesRaiseTheDataErrorOnExactlyThoseHalves) {
    DataConfig data = Lossless();
    data.errorHalves = {2, 5};
    ASSERT_NO_FATAL_FAILURE(Start(data));
    HostRing& ring = Ring();
    ring.Stream(0);
    // Half 1's descriptors are handed over only once half 0 has been
    // checked, so the engine cannot run ahead into the next half while a
    // half is being checked.
    for (std::uint32_t i = 0; i < kRingDescriptors / 2; ++i) ring.chain()[kRingDescriptors / 2 + i].status = 0x10;
    ring.Start();
    std::vector<std::uint32_t> flagged;
    for (std::uint32_t n = 0; n < 8; ++n) {
        std::uint32_t k = n % 2;
        ASSERT_TRUE(ring.WaitHalf(k)) << "half " << n;
        if (ring.DataError()) {
            flagged.push_back(n);
            ring.Pulse(0);
            EXPECT_FALSE(ring.DataError());
        }
        ring.Rearm(1 - k);
    }
    EXPECT_EQ(flagged, (std::vector<std::uint32_t>{2, 5}));
    EXPECT_EQ(Stats(0).dataErrors, 2u);
}

}  // namespace
}  // namespace sim::test

// The DMA engine and the data source, driven as the capture drives them:
// a 1024-descriptor chain closed into a ring, halves polled by their last
// descriptor's completion bit and handed back by clearing bits 4 to 7.
#include "host_ring.h"
#include "sim/board_layout.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kRingDescriptors = 1024;

class DmaEngineTest : public SimTest {
protected:
    // One board with the given data source; opens it and maps BAR 0.
    void Start(DataConfig const& data) {
        WorldConfig world = DefaultWorld();
        world.boards[0].data = data;
        Start(world);
    }
    // Board 0 of the world, opened with BAR 0 mapped; a world started before
    // in the same test is closed first, and must have seen nothing amiss.
    void Start(WorldConfig const& world) {
        ring_.reset();
        if (h_ != platform::kInvalidHandle) {
            Dev().CloseHandle(h_);
            h_ = platform::kInvalidHandle;
            EXPECT_TRUE(Anomalies().empty()) << Anomalies().front();
        }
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

// A paced source in real time, for tests about what the board's FIFO and
// engine make of it rather than about how soon its thread runs: the thread
// may be starved on a loaded machine for as long as a minute before the
// board calls that an anomaly and accounts the FIFO at the thread's time.
DataConfig PacedInRealTime(double rateMBps, std::uint32_t fifoBytes = DataConfig{}.fifoBytes) {
    DataConfig data;
    data.rateMBps = rateMBps;
    data.fifoBytes = fifoBytes;
    data.maxLagMs = 60000;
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
    // A half takes a while, so the stop lands inside one.
    ASSERT_NO_FATAL_FAILURE(Start(PacedInRealTime(5)));
    HostRing& ring = Ring();
    // A descriptor the host keeps: however late this thread stops the
    // channel, the engine has not run through the whole chain by then.
    constexpr std::uint32_t kKept = 600;
    ring.chain()[kKept].status = proto::kSgStatusComplete;
    ring.Start();
    ring.Stream(0);
    ASSERT_TRUE(WaitFor([&] { return ring.Status(8) & proto::kSgStatusComplete; }));
    EXPECT_TRUE(ring.Active());
    ring.Stop();  // returns once the engine has stopped
    EXPECT_FALSE(ring.Active());

    BoardStats stats = Stats(0);
    auto const done = static_cast<std::uint32_t>(stats.descriptorsCompleted);
    ASSERT_GT(done, 8u);
    ASSERT_LE(done, kKept);
    for (std::uint32_t j = 0; j < kRingDescriptors; ++j)
        ASSERT_EQ(ring.Status(j), j < done || j == kKept ? proto::kSgStatusComplete : 0u)
            << "descriptor " << j << " of " << done << " completed";
    EXPECT_EQ(stats.bytesDelivered, std::uint64_t{done} * proto::kPageSize);
    // Every completed descriptor holds its whole page of the stream (across
    // whatever a stalled engine let the FIFO lose), the first incomplete one
    // nothing.
    ExpectCountingAcrossGaps(ring.Received(0, done), 0, Gaps(0));
    std::uint8_t const* next = ring.buffer() + done * proto::kPageSize;
    EXPECT_TRUE(std::all_of(next, next + proto::kPageSize, [](std::uint8_t b) { return b == 0; }));
}

// ---- the paced source, its FIFO and the link ----------------------------------------------
//
// The source runs in real time, and the board thread that is the engine may
// fall behind it on a loaded machine and lose data as a slow engine would.
// So these tests never ask how soon a thread ran: each waits for a count of
// the board's (bytes lost, descriptors completed) and checks what holds
// however the threads ran: the counts agree at every look, the first lost
// word is the first the FIFO had no room for behind a descriptor the engine
// took, each break in the data is a stretch the board counted as lost, and a
// link slower than the source loses at least what the rates alone make it.
// The channel starts before the stream, so the engine is waiting when the
// source begins.

// Whether a stretch the FIFO refused first begins where a FIFO of `fifo`
// bytes, full behind the end of one of the descriptors of `length` bytes the
// engine had taken (or before the first), has its first word without room.
bool FirstLossFollowsAFullFifo(std::uint64_t streamOffset, std::uint64_t length, std::uint32_t descriptors,
                               std::uint64_t fifo) {
    for (std::uint64_t k = 0; k <= descriptors; ++k)
        if ((k * length + fifo) / 16 * 16 == streamOffset) return true;
    return false;
}

TEST_F(DmaEngineTest, PacedOverflowRaisesTheDataErrorWhichOnlyTheRearmPulseClears) {
    constexpr std::uint64_t kFifo = 0x10000;
    ASSERT_NO_FATAL_FAILURE(Start(PacedInRealTime(50, kFifo)));
    HostRing& ring = Ring(16);  // 64 KiB, never handed back
    ring.Start();
    ring.Stream();
    std::uint64_t looks = 0, disagreements = 0;
    ASSERT_TRUE(WaitFor([&] {
        BoardStats const s = Stats(0);
        ++looks;
        disagreements += !PacedCountsAgree(s, kFifo);
        return s.bytesLost > 0;
    }));
    EXPECT_EQ(disagreements, 0u) << "in " << looks << " looks";
    BoardStats const stats = Stats(0);
    EXPECT_TRUE(stats.dataError);
    EXPECT_TRUE(ring.DataError());
    EXPECT_EQ(stats.dataErrors, 1u);
    EXPECT_LE(stats.bytesDelivered, 0x10000u);
    // Nothing went while the FIFO had room.
    std::vector<StreamGap> const gaps = Gaps(0);
    ASSERT_FALSE(gaps.empty());
    EXPECT_TRUE(FirstLossFollowsAFullFifo(gaps[0].streamOffset, proto::kPageSize, 16, kFifo)) << gaps[0].streamOffset;

    // The stream stops; the error stays through reads and through writes
    // that do not raise the re-arm bit.
    ring.SetReg(reg::kCaptureControl, 0);
    EXPECT_TRUE(ring.DataError());
    ring.SetReg(reg::kCaptureControl, 0x00020000);
    ring.SetReg(reg::kCaptureControl, 0);
    EXPECT_TRUE(ring.DataError());
    ring.SetReg(reg::kCaptureControl, 0x00040000);  // re-arm bit rising
    EXPECT_FALSE(ring.DataError());
    // What the board settles later about the time before the re-arm belongs
    // to the error that edge cleared.
    ring.Stop();
    EXPECT_FALSE(ring.DataError());
    EXPECT_FALSE(Stats(0).dataError);
    EXPECT_EQ(Stats(0).rearmPulses, 1u);
}

// Words lost before a re-arm edge belong to the error it cleared, even when
// the board works the loss out after the edge: here at the channel's start,
// the first time an engine looks at a FIFO that a source far faster than its
// one word filled at once.
TEST_F(DmaEngineTest, ALossWorkedOutAfterTheRearmEdgeBelongsToTheErrorItCleared) {
    ASSERT_NO_FATAL_FAILURE(Start(PacedInRealTime(1e5, 16)));  // 100 bytes a nanosecond
    HostRing& ring = Ring(16);
    ring.Stream();
    // Any time at all overflows the FIFO; this only lets a coarse clock tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ring.SetReg(reg::kCaptureControl, 0);
    ring.SetReg(reg::kCaptureControl, reg::kCaptureRearm);
    ring.SetReg(reg::kCaptureControl, 0);
    ring.Start();
    BoardStats const stats = Stats(0);
    EXPECT_GT(stats.bytesLost, 0u);
    EXPECT_EQ(stats.bytesLostSinceRearm, 0u);
    EXPECT_FALSE(stats.dataError);
    EXPECT_FALSE(ring.DataError());
    EXPECT_EQ(stats.dataErrors, 0u);
    EXPECT_TRUE(PacedCountsAgree(stats, 16));
}

// The host hands half a ring back only after the FIFO overflowed: the half
// gets what the FIFO held, then the stream after the words it refused, the
// count still aligned, and the checker sees each break as exactly a stretch
// the board lost. Descriptor lengths that are not whole FIFO words leave it
// with a word only half taken; the refusal is still of whole words.
TEST_F(DmaEngineTest, APacedOverflowLosesWholeFifoWordsAndTheCountResumesAligned) {
    constexpr std::uint32_t kDescriptors = 30;
    constexpr std::uint64_t kFifo = 0x2000;  // less than half the ring, so the half shows a break
    for (std::uint32_t length : {4096u, 4004u, 1002u}) {
        SCOPED_TRACE("descriptors of " + std::to_string(length) + " bytes");
        // The 8 bytes are no whole word and hold nothing.
        ASSERT_NO_FATAL_FAILURE(Start(PacedInRealTime(50, kFifo + 8)));
        HostRing& ring = Ring(kDescriptors);
        for (std::uint32_t j = 0; j < kDescriptors; ++j)
            ring.chain()[j].length = length << proto::kSgLengthShift | proto::kSgLengthDirection;
        ring.Start();
        ring.Stream();
        ASSERT_TRUE(ring.WaitHalf(1));
        ASSERT_TRUE(WaitFor([&] { return Stats(0).bytesLost > 0; }));
        std::vector<std::uint8_t> received = ring.Received(0, kDescriptors);
        ring.Rearm(0);
        ASSERT_TRUE(ring.WaitHalf(0));
        std::vector<std::uint8_t> const half = ring.Received(0, kDescriptors / 2);
        received.insert(received.end(), half.begin(), half.end());

        std::vector<StreamGap> const gaps = Gaps(0);
        BoardStats const stats = Stats(0);
        std::vector<CounterSkip> const skips = ExpectCountingAcrossGaps(received, 0, gaps);
        ASSERT_FALSE(skips.empty()) << "the FIFO's words came, then the stream after the loss";
        EXPECT_TRUE(FirstLossFollowsAFullFifo(gaps[0].streamOffset, length, kDescriptors, kFifo))
            << gaps[0].streamOffset;
        EXPECT_TRUE(PacedCountsAgree(stats, kFifo));
        EXPECT_TRUE(stats.dataError);
    }
}

// Both the host's lateness and the engine's own pace lose data: a link
// slower than the source fills the FIFO even with every descriptor free, and
// the board refuses what it cannot hold. A ring never handed back shows what
// the engine delivered before it ran out of descriptors. The engine may be
// slower still (its thread on a loaded machine), so what the rates decide is
// the least that is lost and the latest the first loss comes. The payload
// rates are the documented ones: transfers x lanes x encoding / 8 x payload
// / (payload + 24).
TEST_F(DmaEngineTest, AnEngineSlowerThanTheSourceLosesWhatItsFifoCannotHold) {
    struct Case {
        char const* what;
        std::uint32_t speed, width, payloadCode;
        double linkMBps, rateMBps;
    };
    Case const cases[] = {
        {"2.5 GT/s x1, 128-byte packets", 1, 1, 0, 2500 * 0.8 / 8 * 128 / 152, 400},
        {"5.0 GT/s x8, 256-byte packets", 2, 8, 1, 5000 * 8 * 0.8 / 8 * 256 / 280, 5000},
        {"8.0 GT/s x1, 256-byte packets", 3, 1, 1, 8000 * 128.0 / 130 / 8 * 256 / 280, 1200},
    };
    constexpr std::uint64_t kFifo = 0x10000;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        WorldConfig world = DefaultWorld();
        BoardConfig& board = world.boards[0];
        board.link.speed = c.speed;
        board.link.width = c.width;
        board.maxPayloadNegotiated = c.payloadCode;
        board.data.rateMBps = c.rateMBps;
        board.data.fifoBytes = kFifo;
        ASSERT_NO_FATAL_FAILURE(Start(world));
        HostRing& ring = Ring();
        ring.Start();
        ring.Stream();
        ASSERT_TRUE(ring.WaitHalf(1));
        std::vector<CounterSkip> const skips = ExpectCountingAcrossGaps(ring.Received(0, kRingDescriptors), 0, Gaps(0));
        ASSERT_FALSE(skips.empty());
        std::uint64_t skipped = 0;
        for (CounterSkip const& skip : skips) skipped += static_cast<std::uint64_t>(skip.bytes);
        // The error was up before the ring was complete.
        EXPECT_TRUE(Stats(0).dataError);
        // At the link's pace the ring's last bytes went through the full
        // FIFO, which took its words from a stretch of fifo x rate / link
        // stream bytes, so the ring spans at least (ring - fifo) x rate /
        // link of the stream; and the FIFO, filling at the difference of the
        // rates, refused its first word once the stream reached at most
        // fifo x rate / (rate - link).
        double const ringBytes = static_cast<double>(kRingDescriptors) * proto::kPageSize;
        double const fifo = static_cast<double>(kFifo);
        double const leastLost = (ringBytes - fifo) * c.rateMBps / c.linkMBps - ringBytes;
        EXPECT_GE(static_cast<double>(skipped), leastLost - 4 * proto::kPageSize);
        double const latestFirst = fifo * c.rateMBps / (c.rateMBps - c.linkMBps);
        EXPECT_LE(static_cast<double>(skips[0].offset), latestFirst + 2 * proto::kPageSize);
        // A thread slower than its source (an instrumented build) falls ever
        // further behind the engine it models, and says so.
        for (std::string const& anomaly : Anomalies())
            EXPECT_NE(anomaly.find("after the engine it models"), std::string::npos) << anomaly;
        ClearAnomalies();
    }
}

// A rising re-arm edge and a loss never interleave: at every look, taken
// under the board's lock, the error is up exactly when something was lost
// since the last edge, while a second thread pulses re-arm as fast as it can
// and the FIFO overflows on.
TEST_F(DmaEngineTest, ALossAndItsDataErrorAreOneStepForARacingRearmPulse) {
    constexpr std::uint64_t kFifo = 0x4000;
    ASSERT_NO_FATAL_FAILURE(Start(PacedInRealTime(50, kFifo)));
    HostRing& ring = Ring(16);  // never handed back
    ring.Start();
    ring.Stream();
    ASSERT_TRUE(WaitFor([&] { return Stats(0).bytesLost > 0; }));
    std::atomic<bool> done{false};
    std::uint64_t pulses = 0;
    std::thread pulser([&] {
        for (; !done.load(); ++pulses) ring.Pulse(0);
    });
    std::uint64_t looks = 0, disagreements = 0;
    // Each loss after a pulse raises the error again; a few hundred of them.
    bool const raised = WaitFor([&] {
        BoardStats const s = Stats(0);
        ++looks;
        disagreements += !PacedCountsAgree(s, kFifo);
        return s.dataErrors >= 300;
    });
    done.store(true);
    pulser.join();
    ASSERT_TRUE(raised);
    EXPECT_EQ(disagreements, 0u) << "in " << looks << " looks";
    ring.Stop();
    ring.SetReg(reg::kCaptureControl, 0);
    BoardStats const last = Stats(0);
    EXPECT_TRUE(PacedCountsAgree(last, kFifo));
    EXPECT_EQ(last.dataError, ring.DataError());
    EXPECT_EQ(last.rearmPulses, pulses);
}

// ---- the engine in virtual time ----------------------------------------------------------
//
// A paced engine writes each descriptor at the moment a continuously running
// engine would have: once the host had handed it back (as the board thread
// saw it), its last byte had been produced and the link had carried it. On
// the manual clock nothing runs by itself, so these tests say exactly how
// late the thread looks and what the host does meanwhile, and the counts
// follow from the rates alone. A ring of 16 pages in two halves of 8, a FIFO
// of 16 KiB and a source of 100 MB/s: a page every 40.96 us, the FIFO full
// 163.84 us after the engine stops taking from it.
class VirtualTimeTest : public DmaEngineTest {
protected:
    static constexpr std::uint32_t kDescriptors = 16;
    static constexpr std::uint64_t kFifo = 16 << 10;
    static constexpr std::int64_t kPageNanos = 40960;  // one page of the source

    void SetUp() override {
        DataConfig data;
        data.rateMBps = 100;
        data.fifoBytes = kFifo;
        ASSERT_NO_FATAL_FAILURE(Start(data));
        UseManualClock();
        ring_ = &Ring(kDescriptors);
        // The engine is waiting when the source begins; the source starts
        // on this clock's present.
        ring_->Start();
        ring_->Stream();
    }
    // Moves the clock on by `pages` pages' worth of the source, one page at a
    // time, so the thread writes each descriptor at its own moment (1 ns
    // after it, at most, for the rounding of the source's rate). The first
    // step has the extra nanosecond.
    void RunPages(std::uint32_t pages) {
        for (std::uint32_t i = 0; i < pages; ++i) {
            AdvanceClock(elapsed_ == 0 ? kPageNanos + 1 : kPageNanos);
            elapsed_ += elapsed_ == 0 ? kPageNanos + 1 : kPageNanos;
        }
    }
    void Advance(std::int64_t nanos) {
        AdvanceClock(nanos);
        elapsed_ += nanos;
    }
    // What a source of 100 MB/s has produced after `nanos`, in whole words.
    static std::uint64_t ProducedAfter(std::int64_t nanos) {
        return static_cast<std::uint64_t>(100e6 * 1e-9 * static_cast<double>(nanos) / 16) * 16;
    }

    HostRing* ring_ = nullptr;
    std::int64_t elapsed_ = 0;  // since the stream started
};

// The thread looks only after the whole ring's time and more than the
// FIFO's; the descriptors were free from the start, so the engine wrote each
// at its own moment and nothing was lost, however late the thread was.
TEST_F(VirtualTimeTest, AThreadThatWakesLateLosesNothingWhileTheDescriptorsAheadWereFree) {
    Advance(kDescriptors * kPageNanos + 100000);
    BoardStats const stats = Stats(0);
    EXPECT_EQ(stats.descriptorsCompleted, kDescriptors);
    EXPECT_EQ(stats.bytesLost, 0u);
    EXPECT_FALSE(stats.dataError);
    EXPECT_EQ(CounterBreak(ring_->buffer(), kDescriptors * proto::kPageSize, 0), -1);
    // The first page was due after 41 us and written after 755 us.
    EXPECT_GE(stats.largestLagNanos, 700000);
    // A page per 40.96 us, from the stream's start to the last descriptor.
    EXPECT_NEAR(stats.deliveredBytesPerSecond, 100e6, 1e3);
    EXPECT_TRUE(PacedCountsAgree(stats, kFifo));
}

// The host hands half 0 back as soon as the engine has filled the ring, but
// the thread looks only 150 us later, most of the FIFO's 164 us: the FIFO
// held meanwhile, so the late look costs nothing.
TEST_F(VirtualTimeTest, AHandBackSeenLateButBeforeTheFifoFillsCostsNothing) {
    RunPages(kDescriptors);
    ASSERT_TRUE(ring_->HalfComplete(1));
    ring_->Rearm(0);  // the thread does not look before the clock moves
    Advance(150000);
    EXPECT_LT(Stats(0).bytesInFifo, kFifo);
    RunPages(5);  // the FIFO's words and the source's next ones
    ASSERT_TRUE(ring_->HalfComplete(0));
    BoardStats const stats = Stats(0);
    EXPECT_EQ(stats.bytesLost, 0u);
    EXPECT_FALSE(stats.dataError);
    EXPECT_EQ(CounterBreak(ring_->buffer(), kDescriptors / 2 * proto::kPageSize, kDescriptors * proto::kPageSize / 4),
              -1);
    EXPECT_TRUE(PacedCountsAgree(stats, kFifo));
}

// The host holds both halves for about two milliseconds, far beyond the
// FIFO's time: the engine stops after the ring, the FIFO fills with the 16
// KiB after it and refuses every word from there until the thread sees the
// hand-back, just as a board's does; the half then gets the FIFO's words
// and the stream from the moment of the hand-back on.
TEST_F(VirtualTimeTest, AHostThatHoldsBothHalvesBeyondTheFifoLosesExactlyWhatABoardWould) {
    RunPages(kDescriptors);
    ASSERT_EQ(Stats(0).descriptorsCompleted, kDescriptors);
    std::int64_t const handBack = 2000100;  // 200,010 bytes of the source: 200,000 in whole words
    Advance(handBack - elapsed_);
    EXPECT_TRUE(ring_->DataError());
    ring_->Rearm(0);
    Advance(0);  // the thread looks
    Advance(200000);
    ASSERT_TRUE(ring_->HalfComplete(0));

    std::uint64_t const ringBytes = kDescriptors * proto::kPageSize;
    std::uint64_t const lost = ProducedAfter(handBack) - ringBytes - kFifo;
    BoardStats const stats = Stats(0);
    EXPECT_EQ(stats.bytesLost, lost);
    EXPECT_EQ(stats.dataErrors, 1u);
    EXPECT_TRUE(PacedCountsAgree(stats, kFifo));
    std::vector<StreamGap> const gaps = Gaps(0);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].streamOffset, ringBytes + kFifo);
    EXPECT_EQ(gaps[0].length, lost);
    std::vector<CounterSkip> const skips =
        ExpectCountingAcrossGaps(ring_->Received(0, kDescriptors / 2), ringBytes, gaps);
    ASSERT_EQ(skips.size(), 1u);
    EXPECT_EQ(skips[0].offset, kFifo);
}

// The thread runs far behind the engine it models (the clock jumps by more
// than the bound with the ring free): the board says so, and from there it
// accounts the FIFO at the thread's own time, losing what so slow an engine
// loses, with the data error; a FIFO that holds the whole delay loses
// nothing, and the anomaly still tells.
TEST_F(DmaEngineTest, AThreadPastItsLagBoundIsReportedAndTheFifoAccountedAtItsOwnTime) {
    struct Case {
        std::uint64_t fifo;
        bool loses;
    };
    for (Case const c : {Case{16 << 10, true}, Case{64 << 20, false}}) {
        SCOPED_TRACE("FIFO of " + std::to_string(c.fifo) + " bytes");
        DataConfig data;
        data.rateMBps = 100;
        data.fifoBytes = c.fifo;
        ASSERT_NO_FATAL_FAILURE(Start(data));
        UseManualClock();
        HostRing& ring = Ring(16);
        ring.Start();
        ring.Stream();
        AdvanceClock(150'000'000);
        AdvanceClock(1'000'000);  // the link's time for the rest of the ring
        BoardStats const stats = Stats(0);
        EXPECT_EQ(stats.descriptorsCompleted, 16u);
        EXPECT_GE(stats.largestLagNanos, 149'000'000);
        EXPECT_EQ(stats.bytesLost > 0, c.loses);
        EXPECT_EQ(stats.dataError, c.loses);
        std::vector<std::string> const anomalies = Anomalies();
        ASSERT_EQ(anomalies.size(), 1u);
        EXPECT_NE(anomalies[0].find("after the engine it models, past 100000 us"), std::string::npos) << anomalies[0];
        ClearAnomalies();
    }
}

// The payload rate of the negotiated link, from the configuration space as
// the library reads it: the figures docs/sim.md gives.
TEST(LinkTiming, PayloadRateFollowsSpeedWidthEncodingAndPayloadSize) {
    struct Case {
        std::uint32_t speed, width, payloadCode;
        double bytesPerSecond;  // 0: the link does not limit the engine
    };
    Case const cases[] = {
        {1, 1, 0, 250e6 * 128 / 152},
        {1, 4, 1, 1000e6 * 256 / 280},
        {2, 8, 1, 4000e6 * 256 / 280},
        {2, 8, 2, 4000e6 * 512 / 536},
        {3, 4, 1, 32e9 * 128 / 130 / 8 * 256 / 280},
        {4, 16, 5, 256e9 * 128 / 130 / 8 * 4096 / 4120},
        {5, 1, 0, 32e9 * 128 / 130 / 8 * 128 / 152},
        {0, 8, 1, 0},
        {6, 8, 1, 0},
        {2, 0, 1, 0},
        {2, 8, 6, 0},
    };
    for (Case const& c : cases) {
        BoardConfig board = DefaultWorld().boards[0];
        board.link.speed = c.speed;
        board.link.width = c.width;
        board.maxPayloadNegotiated = c.payloadCode;
        ConfigSpace space;
        std::string error;
        ASSERT_TRUE(BuildConfigSpace(board, &space, &error)) << error;
        EXPECT_NEAR(detail::TimeLink(space).payloadBytesPerSecond, c.bytesPerSecond, 1.0)
            << "speed " << c.speed << " x" << c.width << " payload code " << c.payloadCode;
    }
    ConfigSpace bare;
    bare.bytes[0x34] = 0x40;
    bare.bytes[0x40] = 0x01;  // power management only, then the end
    EXPECT_EQ(detail::TimeLink(bare).payloadBytesPerSecond, 0.0);
    ConfigSpace looped;
    looped.bytes[0x34] = 0x40;
    looped.bytes[0x40] = 0x05;
    looped.bytes[0x41] = 0x40;  // points at itself
    EXPECT_EQ(detail::TimeLink(looped).payloadBytesPerSecond, 0.0);
    ConfigSpace gone;
    gone.allOnes = true;
    EXPECT_EQ(detail::TimeLink(gone).payloadBytesPerSecond, 0.0);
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

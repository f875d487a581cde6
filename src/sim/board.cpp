// The stand-in capture board: BAR 0's register file, the write hook through
// which it sees every host store as it happens, and the board thread that
// runs the scatter-gather DMA engine and the data source.
//
// The engine walks a channel's descriptor chain in host memory. For each
// descriptor it waits until the descriptor is free (status bit 4 clear) and
// enough stream data exists, writes the descriptor's length of stream bytes
// to its bus address, sets status bit 4 and follows the next pointer. Every
// address it touches is checked against the memory the driver locked or
// allocated; a bad one stops the channel with an error status and is
// recorded, instead of being written.
//
// A paced source fills the board's FIFO in 16-byte words at its own rate;
// the engine empties it no faster than the negotiated link carries payload.
// Whatever the FIFO has no room for is lost in whole words and raises the
// data error in the same step, under the board's lock, so no register store
// falls between a loss and its error.
//
// A paced engine runs in virtual time. A board's engine never sleeps, so
// for each descriptor the model works out the moment a continuously running
// engine would have written it: once the host had handed it back (as far as
// the board thread has seen), its last byte had been produced and the link
// had carried it after the one before. The FIFO is accounted at that moment,
// so a board thread that wakes late loses nothing a board would not; only a
// host that holds its descriptors longer than the FIFO lasts loses data. The
// thread looks ahead along the chain and notes when it first saw each
// descriptor free; it sleeps while what it knows keeps the FIFO from
// overflowing, and looks without sleeping only when that is about to run
// out, so a hand-back is seen soon after it happens. How far the thread
// runs behind the engine it models is bounded: past the world's maxLagMs it reports an
// anomaly and accounts the FIFO at its own time, losing what so slow an
// engine would.
//
// With nothing to do the thread sleeps on a condition variable that register
// writes notify; a lossless engine waiting for the host to hand a descriptor
// back (which it does in host memory, without a register write) polls with
// sleeps that grow by a quarter each time, from 20 us to 2 ms. Growing by a
// quarter rather than doubling keeps the engine from waking long after a
// hand-back: a lossless engine that overslept by as much as it had waited
// would be what limits a capture that copies each half out.
//
// The engine's writes reach host memory as a DMA engine's do, without
// passing through the cache of the processor the board thread runs on: each
// stretch is filled into a small staging buffer and streamed out with
// non-temporal stores where the processor has them.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "board/registers.h"
#include "sim/world.h"

namespace sim::detail {

namespace proto = board::proto;
namespace reg = board::reg;

namespace {

constexpr std::uint32_t kBatchDescriptors = 256;
constexpr std::uint64_t kBatchBytes = 4u << 20;
constexpr unsigned kFirstPollMicros = 20;
constexpr unsigned kLastPollMicros = 2000;
// Paced: a wait for data shorter than this is not worth a wake-up; the
// thread then writes what the engine wrote meanwhile in one go, each
// descriptor still accounted at its own moment.
constexpr auto kPacedBatch = std::chrono::microseconds(200);
// Paced: the thread looks without sleeping once the FIFO would overflow
// within this unless it sees another descriptor handed back, and goes on so
// until this long after the overflow (the data is lost by then).
constexpr auto kSpinWindow = std::chrono::microseconds(500);
constexpr auto kSpinPastLoss = std::chrono::milliseconds(1);
// Descriptors the thread notes ahead of the engine at most.
constexpr std::uint32_t kMaxAhead = 8192;
constexpr std::uint32_t kRescanEvery = 16;
constexpr std::size_t kStagingBytes = 4096;
constexpr auto kStopAckTimeout = std::chrono::seconds(2);
constexpr std::size_t kWriteLogCapacity = 65536;
constexpr std::size_t kGapLogCapacity = 65536;
// The FIFO moves whole words; the source produces them and a full FIFO
// refuses them whole.
constexpr std::uint64_t kFifoWord = 16;

std::uint32_t Load32(void const* p) {
    return std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(const_cast<void*>(p)))
        .load(std::memory_order_acquire);
}

std::int64_t Nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

std::uint64_t RoundUpToWord(std::uint64_t bytes) { return (bytes + kFifoWord - 1) / kFifoWord * kFifoWord; }

// Appends a lost stretch to a list in stream order, merged with the last
// one when they touch.
void AppendGap(StreamGap gap, auto& list, std::size_t capacity) {
    if (!list.empty() && list.back().streamOffset + list.back().length == gap.streamOffset) {
        list.back().length += gap.length;
    } else if (list.size() < capacity) {
        list.push_back(gap);
    }
}

std::string Hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, v);
    return text;
}

// Copies n bytes to host memory past the cache: non-temporal stores for the
// aligned middle, plain ones for a ragged start or end.
void StreamOut(std::uint8_t* dst, std::uint8_t const* src, std::size_t n) {
#if defined(__SSE2__)
    std::size_t const head = std::min(n, (16 - reinterpret_cast<std::uintptr_t>(dst) % 16) % 16);
    std::memcpy(dst, src, head);
    std::size_t i = head;
    for (; i + 16 <= n; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_loadu_si128(reinterpret_cast<__m128i const*>(src + i)));
    std::memcpy(dst + i, src + i, n - i);
#else
    std::memcpy(dst, src, n);
#endif
}

// Orders the streamed stores before the completion bit that publishes them.
void StreamFence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace

Board::Board(World& world, std::uint32_t index, BoardConfig const& config, BoardLayout const& layout)
    : world_(world),
      index_(index),
      config_(config),
      layout_(layout),
      channels_(std::min<std::uint32_t>(config.dmaChannels, kMaxChannels)),
      paced_(config.data.mode == DataMode::Paced),
      fifoCapacity_(config.data.fifoBytes / kFifoWord * kFifoWord),
      maxLag_(std::chrono::milliseconds(config.data.maxLagMs)),
      link_(TimeLink(layout.space)) {}

Board::~Board() {
    std::unique_lock lock(mutex_);
    StopThread(lock);
    lock.unlock();
    for (std::uint32_t b = 0; b < kBarSlots; ++b)
        if (bars_[b]) platform::VirtualFree(bars_[b], 0, platform::kMemRelease);
}

bool Board::AllocateBars() {
    for (std::uint32_t b = 0; b < kBarSlots; ++b) {
        if (!layout_.bars[b].present) continue;
        bars_[b] = static_cast<std::uint8_t*>(platform::VirtualAlloc(
            nullptr, layout_.bars[b].size, platform::kMemReserve | platform::kMemCommit, platform::kPageReadWrite));
        if (!bars_[b]) return false;
    }
    if (bars_[0]) {
        SetReg(reg::kBridgeInfo,
               (config_.bridgeInfo & ~(reg::kBridgeChannelCountMask << reg::kBridgeChannelCountShift)) |
                   channels_ << reg::kBridgeChannelCountShift);
        SetReg(reg::kBridgeInfo2, config_.bridgeInfo2);
    }
    return true;
}

std::uint32_t Board::Reg(std::uint32_t offset) const {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(bars_[0] + offset))
        .load(std::memory_order_relaxed);
}

void Board::SetReg(std::uint32_t offset, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(bars_[0] + offset))
        .store(value, std::memory_order_relaxed);
}

std::uint32_t Board::Peek(std::uint32_t offset) const { return bars_[0] ? Reg(offset & ~3u) : 0; }

void Board::Poke(std::uint32_t offset, std::uint32_t value) {
    if (!bars_[0]) return;
    std::lock_guard lock(mutex_);
    offset &= ~3u;
    SetReg(offset, value);
    // Board-side values are no host edge.
    if (offset == reg::kCaptureControl) captureControlShadow_ = value;
    for (std::uint32_t k = 0; k < channels_; ++k)
        if (offset == reg::DmaChannelOffset(k, reg::kDmaControl)) dmaControlShadow_[k] = value;
    if (offset == reg::kCaptureStatus) captureStatus_.store(value);
}

// ---- host accesses and the write hook --------------------------------------------------------

namespace {

template <typename T>
std::uint64_t LoadWidth(std::uint8_t* p) {
    if (reinterpret_cast<std::uintptr_t>(p) % sizeof(T) == 0)
        return std::atomic_ref<T>(*reinterpret_cast<T*>(p)).load(std::memory_order_acquire);
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

template <typename T>
void StoreWidth(std::uint8_t* p, std::uint64_t value) {
    if (reinterpret_cast<std::uintptr_t>(p) % sizeof(T) == 0) {
        std::atomic_ref<T>(*reinterpret_cast<T*>(p)).store(static_cast<T>(value), std::memory_order_release);
        return;
    }
    T v = static_cast<T>(value);
    std::memcpy(p, &v, sizeof(T));
}

void Store(std::uint8_t* p, std::uint32_t width, std::uint64_t value) {
    switch (width) {
        case 1: StoreWidth<std::uint8_t>(p, value); break;
        case 2: StoreWidth<std::uint16_t>(p, value); break;
        case 4: StoreWidth<std::uint32_t>(p, value); break;
        default: StoreWidth<std::uint64_t>(p, value); break;
    }
}

}  // namespace

std::uint64_t Board::OnHostRead(std::uint32_t b, std::uint32_t offset, std::uint32_t width) const {
    if (config_.allOnes) return width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
    std::uint8_t* p = bars_[b] + offset;
    switch (width) {
        case 1: return LoadWidth<std::uint8_t>(p);
        case 2: return LoadWidth<std::uint16_t>(p);
        case 4: return LoadWidth<std::uint32_t>(p);
        default: return LoadWidth<std::uint64_t>(p);
    }
}

void Board::OnHostStore(std::uint32_t b, std::uint32_t offset, std::uint32_t width, std::uint64_t value) {
    // A device that answers all ones is gone: its stores go nowhere.
    if (config_.allOnes) return;
    std::uint8_t* const p = bars_[b] + offset;
    if (openHandles_.load() == 0) {
        Store(p, width, value);
        world_.Anomaly("board " + std::to_string(index_) + ": host write at BAR " + std::to_string(b) + " offset " +
                       Hex(offset) + " with no device handle open");
        return;
    }
    if (b != 0) {
        Store(p, width, value);
        return;
    }
    // Store and reaction are one step: a store racing from another thread
    // waits here, so each is acted on with the register value it made.
    std::unique_lock lock(mutex_);
    Store(p, width, value);
    if (writes_.size() < kWriteLogCapacity) writes_.push_back({offset, width, value});
    // The values of every register the store touched, before any reaction
    // (a stop waits for the engine and lets other stores in meanwhile).
    struct Touched {
        std::uint32_t offset, value;
    } touched[3];
    std::uint32_t count = 0;
    for (std::uint32_t r = offset & ~3u; r < offset + width; r += 4)
        if (r + 4 <= layout_.bars[0].size) touched[count++] = {r, Reg(r)};
    for (std::uint32_t i = 0; i < count; ++i) HandleRegister(touched[i].offset, touched[i].value, lock);
}

std::uint32_t Board::OnLandedStore(std::uint32_t offset) {
    offset &= ~3u;
    if (config_.allOnes || !bars_[0] || offset + 4 > layout_.bars[0].size) return 0;
    if (openHandles_.load() == 0) {
        world_.Anomaly("board " + std::to_string(index_) + ": host write at BAR 0 offset " + Hex(offset) +
                       " with no device handle open");
        return Reg(offset);
    }
    std::unique_lock lock(mutex_);
    std::uint32_t const value = Reg(offset);
    if (writes_.size() < kWriteLogCapacity) writes_.push_back({offset, 4, value});
    HandleRegister(offset, value, lock);
    return value;
}

void Board::HandleRegister(std::uint32_t offset, std::uint32_t value, std::unique_lock<std::mutex>& lock) {
    switch (offset) {
        case reg::kBridgeInfo:
            SetReg(offset, (config_.bridgeInfo & ~(reg::kBridgeChannelCountMask << reg::kBridgeChannelCountShift)) |
                               channels_ << reg::kBridgeChannelCountShift);
            return;
        case reg::kBridgeInfo2: SetReg(offset, config_.bridgeInfo2); return;
        case reg::kCaptureStatus: SetReg(offset, captureStatus_.load()); return;
        case reg::kCaptureControl: OnCaptureControl(value); return;
        default: break;
    }
    if (offset < reg::kDmaChannelBase) return;
    std::uint32_t k = (offset - reg::kDmaChannelBase) / reg::kDmaChannelStride;
    std::uint32_t r = (offset - reg::kDmaChannelBase) % reg::kDmaChannelStride;
    if (k >= channels_) return;
    if (r == reg::kDmaStatus) SetReg(offset, ch_[k].status);
    if (r == reg::kDmaControl) OnDmaControl(k, value, lock);
}

double Board::RateFor(std::uint32_t control) const {
    if (!paced_) return 0;
    std::uint32_t code = (control >> reg::kCaptureBandwidthShift) & reg::kCaptureBandwidthMask;
    // Bandwidth 200 - 10 * code: the lower the bandwidth, the lower the rate.
    return config_.data.rateMBps * 1e6 * (200.0 - 10.0 * code) / 200.0;
}

void Board::OnCaptureControl(std::uint32_t value) {
    std::uint32_t old = captureControlShadow_;
    captureControlShadow_ = value;
    auto const now = Now();
    bool wasOn = old & reg::kCaptureStreamEnable, isOn = value & reg::kCaptureStreamEnable;
    if (!wasOn && isOn) {
        // Word n of the stream since this enable holds n; the FIFO starts
        // empty.
        streamEnabled_ = true;
        bytesPerSecond_ = RateFor(value);
        cursor_ = 0;
        settled_ = 0;
        settledAt_ = now;
        linkFreeAt_ = now;
        enabledAt_ = now;
        lastDeliveryAt_ = now;
        deliveredSinceEnable_ = 0;
        largestLagNanos_ = 0;
        lagReported_ = false;
        fifoLevel_ = 0;
        fifoGaps_.clear();
        gapLog_.clear();
        rates_.clear();
        if (paced_) rates_.push_back({now, 0, bytesPerSecond_});
    } else if (wasOn && !isOn) {
        streamEnabled_ = false;
        bytesPerSecond_ = 0;
        if (paced_) rates_.push_back({now, Produced(now), 0});
    } else if (isOn && RateFor(value) != bytesPerSecond_) {
        bytesPerSecond_ = RateFor(value);
        rates_.push_back({now, Produced(now), bytesPerSecond_});
    }
    if (!(old & reg::kCaptureRearm) && (value & reg::kCaptureRearm)) {
        captureStatus_.fetch_and(~reg::kCaptureStatusDataError);
        SetReg(reg::kCaptureStatus, captureStatus_.load());
        rearms_.fetch_add(1);
        rearmAt_ = now;
        bytesLostSinceRearm_ = 0;
    }
    Wake();
}

void Board::OnDmaControl(std::uint32_t k, std::uint32_t value, std::unique_lock<std::mutex>& lock) {
    std::uint32_t old = dmaControlShadow_[k];
    dmaControlShadow_[k] = value;
    bool wasOn = old & reg::kDmaControlStart, isOn = value & reg::kDmaControlStart;
    if (!wasOn && isOn) StartChannel(k, value);
    if (wasOn && !isOn) StopChannelAndWait(k, lock);
}

void Board::Wake() {
    ++wakeCalls_;
    wake_.notify_all();
}

void Board::SetStatus(std::uint32_t k, std::uint32_t status) {
    ch_[k].status = status;
    SetReg(reg::DmaChannelOffset(k, reg::kDmaStatus), status);
}

bool Board::AnyChannelRunning() const {
    for (std::uint32_t k = 0; k < channels_; ++k)
        if (ch_[k].running) return true;
    return false;
}

void Board::StartChannel(std::uint32_t k, std::uint32_t control) {
    Channel& ch = ch_[k];
    bool inA = control & reg::kDmaControlChainInA, inB = control & reg::kDmaControlChainInB;
    if (!(control & reg::kDmaControlScatterGather) || inA == inB) {
        world_.Anomaly("board " + std::to_string(index_) + " channel " + std::to_string(k) +
                       ": start with DmaControl " + Hex(control) +
                       " (needs scatter-gather and exactly one of the chain bits 24, 25)");
        SetStatus(k, kStatusStartRefused);
        return;
    }
    // What the source produced while no engine took from the FIFO has
    // overflowed it by now, as it would have on the board.
    auto const now = Now();
    if (!AnyChannelRunning()) SettleIdle(now);
    std::uint32_t lowReg = inA ? reg::kDmaAddressALow : reg::kDmaAddressBLow;
    std::uint32_t highReg = inA ? reg::kDmaAddressAHigh : reg::kDmaAddressBHigh;
    ch.current = std::uint64_t{Reg(reg::DmaChannelOffset(k, highReg))} << 32 | Reg(reg::DmaChannelOffset(k, lowReg));
    ch.running = true;
    ch.stopFlag.store(false);
    ch.clearPending = false;
    ch.bytesSinceStart = 0;
    ch.startedAt = now;
    ++ch.generation;
    SetStatus(k, kStatusActive);
    EnsureThread();
    Wake();
}

void Board::StopChannelAndWait(std::uint32_t k, std::unique_lock<std::mutex>& lock) {
    Channel& ch = ch_[k];
    if (!ch.running) return;
    // The engine finishes the descriptor it is writing and stops at the
    // boundary; the host's store returns once it has, as a fast engine would
    // be done by the time the host reads DmaStatus.
    ch.stopFlag.store(true);
    Wake();
    ack_.wait_for(lock, kStopAckTimeout, [&] { return !ch.running; });
}

void Board::RaiseDataError() {
    if (!(captureStatus_.fetch_or(reg::kCaptureStatusDataError) & reg::kCaptureStatusDataError))
        dataErrors_.fetch_add(1);
    SetReg(reg::kCaptureStatus, captureStatus_.load());
}

// ---- the paced source and the FIFO --------------------------------------------------------------
//
// The source runs in real time from stream enable on, whatever the engine
// does: the engine is the board thread, and when it falls behind (a host
// late to hand descriptors back, a link slower than the source, or a thread
// that runs late on a loaded machine) the FIFO fills and refuses words, as
// a board's FIFO does behind an engine slower than its source. The FIFO is
// settled with what was produced each time the engine takes from it, finds
// a descriptor still held, starts, or wakes with no channel running.

std::uint64_t Board::Produced(Clock::time_point t) const {
    if (rates_.empty()) return settled_;
    auto step = rates_.end();
    while (step != rates_.begin() && (step - 1)->from > t) --step;
    if (step == rates_.begin()) return rates_.front().producedAt;
    --step;
    double const bytes = step->bytesPerSecond * 1e-9 * static_cast<double>(Nanos(t - step->from));
    return step->producedAt + static_cast<std::uint64_t>(bytes / kFifoWord) * kFifoWord;
}

Clock::time_point Board::WhenProduced(std::uint64_t streamBytes) const {
    for (std::size_t i = 0; i < rates_.size(); ++i) {
        RateStep const& step = rates_[i];
        if (streamBytes <= step.producedAt) return step.from;
        if (i + 1 < rates_.size() && streamBytes > rates_[i + 1].producedAt) continue;
        if (step.bytesPerSecond <= 0) return Clock::time_point::max();
        double const nanos =
            static_cast<double>(RoundUpToWord(streamBytes - step.producedAt)) / (step.bytesPerSecond * 1e-9);
        auto t = step.from + std::chrono::nanoseconds(static_cast<std::int64_t>(nanos) + 1);
        // The division may round below the word; a few nanoseconds settle it.
        for (int n = 0; n < 64 && Produced(t) < streamBytes; ++n) t += std::chrono::nanoseconds(1 + n * n);
        return t;
    }
    return Clock::time_point::max();
}

void Board::Settle(Clock::time_point t, std::uint64_t taken) {
    if (rates_.empty()) return;
    std::uint64_t const produced = std::max(Produced(t), settled_);
    std::uint64_t const fresh = produced - settled_;
    // The engine waited for its bytes to exist, so they are all here.
    std::uint64_t held = fifoLevel_ + fresh - std::min(taken, fifoLevel_ + fresh);
    if (held > fifoCapacity_) {
        // The newest words found no room: the FIFO keeps what it holds and
        // refuses them whole.
        std::uint64_t const lost = RoundUpToWord(held - fifoCapacity_);
        StreamGap const gap{produced - lost, lost};
        AppendGap(gap, fifoGaps_, ~std::size_t{0});
        AppendGap(gap, gapLog_, kGapLogCapacity);
        bytesLost_ += lost;
        // The words were lost as they came; a re-arm that came after the
        // last of them has already cleared their error, even when the board
        // works the loss out later.
        if (WhenProduced(produced) > rearmAt_) {
            bytesLostSinceRearm_ += lost;
            RaiseDataError();
        }
        held -= lost;
    }
    fifoLevel_ = held;
    bytesProduced_ += fresh;
    settled_ = produced;
    settledAt_ = std::max(settledAt_, t);
    while (rates_.size() > 1 && rates_[1].from <= settledAt_) rates_.erase(rates_.begin());
}

void Board::SettleIdle(Clock::time_point t) {
    if (paced_ && !rates_.empty() && t > settledAt_) Settle(t, 0);
}

Clock::time_point Board::Now() const { return world_.Now(); }

Clock::time_point Board::Horizon(std::uint64_t ahead) const {
    if (!paced_ || !streamEnabled_ || rates_.empty()) return Clock::time_point::max();
    if (ahead == 0 && fifoLevel_ + kFifoWord > fifoCapacity_ && !fifoGaps_.empty()) {
        // Overflowing already: the moment it began stays put. Taken from the
        // next word instead, it would move on with the clock, and the thread
        // would look without sleeping for as long as the host holds every
        // descriptor (through the library's settle pauses at every capture's
        // end) rather than until 1 ms past the overflow.
        StreamGap const& gap = fifoGaps_.back();
        if (gap.streamOffset + gap.length == settled_) return WhenProduced(gap.streamOffset + kFifoWord);
    }
    return WhenProduced(settled_ + (fifoCapacity_ - std::min(fifoLevel_, fifoCapacity_)) + ahead + kFifoWord);
}

bool Board::TakeStream(std::uint64_t length, Clock::time_point seen, std::vector<Piece>& pieces, Clock::time_point* at,
                       bool* atKnown, Clock::time_point* wrote) {
    pieces.clear();
    *atKnown = false;
    if (!streamEnabled_) return false;
    auto const now = Now();
    Clock::time_point when = now;
    if (paced_) {
        // The moment a continuously running engine writes the descriptor: not
        // before the host had handed it back, nor before its last byte has
        // been produced, nor before the link has carried it after the one
        // before (the link does not save up while the engine waits).
        std::uint64_t const needed = settled_ + (length - std::min<std::uint64_t>(length, fifoLevel_));
        Clock::time_point const produced = WhenProduced(needed);
        if (produced == Clock::time_point::max()) return false;
        // It starts to move the descriptor once the host has handed it back
        // and the link is free; until then the FIFO only fills.
        Clock::time_point const start = std::max({seen, linkFreeAt_, settledAt_});
        when = std::max(start, produced);
        if (link_.payloadBytesPerSecond > 0) {
            double const nanos = static_cast<double>(length) / (link_.payloadBytesPerSecond * 1e-9);
            when = std::max(when, start + std::chrono::nanoseconds(static_cast<std::int64_t>(nanos) + 1));
        }
        if (when > now) {
            *at = when;
            *atKnown = true;
            return false;
        }
        largestLagNanos_ = std::max(largestLagNanos_, Nanos(now - when));
        if (now - when > maxLag_) {
            // The host has seen this board's completions too late to judge
            // it by the engine's time: the FIFO is accounted at the thread's.
            if (!lagReported_)
                world_.Anomaly("board " + std::to_string(index_) + ": the board thread wrote a descriptor " +
                               std::to_string(Nanos(now - when) / 1000) + " us after the engine it models, past " +
                               std::to_string(Nanos(maxLag_) / 1000) +
                               " us; its FIFO is accounted at the thread's own time from there");
            lagReported_ = true;
            when = now;
        } else {
            Settle(start, 0);
        }
        Settle(when, length);
        linkFreeAt_ = when;
    }
    lastDeliveryAt_ = when;
    *wrote = when;
    deliveredSinceEnable_ += length;
    bytesDelivered_ += length;
    // The descriptor's bytes: the oldest the FIFO holds, across the stretches
    // it lost.
    for (std::uint64_t rest = length; rest > 0;) {
        if (!fifoGaps_.empty() && fifoGaps_.front().streamOffset <= cursor_) {
            cursor_ = std::max(cursor_, fifoGaps_.front().streamOffset + fifoGaps_.front().length);
            fifoGaps_.pop_front();
            continue;
        }
        std::uint64_t n = rest;
        if (!fifoGaps_.empty()) n = std::min(n, fifoGaps_.front().streamOffset - cursor_);
        if (!pieces.empty() && pieces.back().streamOffset + pieces.back().length == cursor_)
            pieces.back().length += n;
        else
            pieces.push_back({cursor_, n});
        cursor_ += n;
        rest -= n;
    }
    return true;
}

// ---- handles, cancel, statistics ------------------------------------------------------------

void Board::HandleOpened() { openHandles_.fetch_add(1); }

void Board::HandleClosed(bool last) {
    std::unique_lock lock(mutex_);
    if (last) {
        for (std::uint32_t k = 0; k < channels_; ++k) {
            StopChannelAndWait(k, lock);
            ch_[k].clearPending = false;
            if (ch_[k].status & kStatusActive) SetStatus(k, 0);
            std::uint32_t control = reg::DmaChannelOffset(k, reg::kDmaControl);
            dmaControlShadow_[k] &= ~reg::kDmaControlStart;
            if (bars_[0]) SetReg(control, Reg(control) & ~reg::kDmaControlStart);
        }
        StopThread(lock);
    }
    openHandles_.fetch_sub(1);
}

void Board::Cancel() {
    cancels_.fetch_add(1);
    std::lock_guard lock(cancelMutex_);
    ++cancelGeneration_;
    cancelled_.notify_all();
}

std::uint32_t Board::WaitForCancel(std::uint32_t milliseconds) {
    std::unique_lock lock(cancelMutex_);
    std::uint64_t seen = cancelGeneration_;
    bool cancelled =
        cancelled_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return cancelGeneration_ != seen; });
    return cancelled ? platform::kErrorOperationAborted : platform::kWaitTimeout;
}

BoardStats Board::Stats() const {
    std::lock_guard lock(mutex_);
    return {bytesDelivered_,
            bytesLost_,
            descriptors_.load(),
            dataErrors_.load(),
            rearms_.load(),
            cancels_.load(),
            wakes_.load(),
            bytesProduced_,
            bytesLostSinceRearm_,
            fifoLevel_,
            (captureStatus_.load() & reg::kCaptureStatusDataError) != 0,
            lastDeliveryAt_ > enabledAt_ ? static_cast<double>(deliveredSinceEnable_) /
                                               (1e-9 * static_cast<double>(Nanos(lastDeliveryAt_ - enabledAt_)))
                                         : 0.0,
            largestLagNanos_};
}

std::vector<StreamGap> Board::Gaps() const {
    std::lock_guard lock(mutex_);
    return gapLog_;
}

std::vector<RegisterWrite> Board::Writes() {
    std::lock_guard lock(mutex_);
    return writes_;
}

void Board::ClearWrites() {
    std::lock_guard lock(mutex_);
    writes_.clear();
}

// ---- the board thread --------------------------------------------------------------------------

void Board::EnsureThread() {
    if (!thread_.joinable()) {
        quit_ = false;
        thread_ = std::thread([this] { Run(); });
    }
}

void Board::StopThread(std::unique_lock<std::mutex>& lock) {
    if (!thread_.joinable()) return;
    quit_ = true;
    Wake();
    std::thread thread = std::move(thread_);
    lock.unlock();
    thread.join();
    lock.lock();
    quit_ = false;
    idle_.notify_all();
}

void Board::ClockMoved() {
    std::unique_lock lock(mutex_);
    std::uint64_t const move = ++clockMoves_;
    Wake();
    // Bounded, so that a thread that never catches up fails a test instead
    // of hanging it.
    idle_.wait_for(lock, std::chrono::seconds(20), [&] { return idleAtMove_ >= move || !thread_.joinable(); });
}

bool Board::ServiceStops(Clock::time_point now) {
    bool acknowledged = false;
    for (std::uint32_t k = 0; k < channels_; ++k) {
        Channel& ch = ch_[k];
        if (ch.running && ch.stopFlag.load() && !ch.advancing) {
            ch.running = false;
            ch.stopFlag.store(false);
            if (config_.stopDelayMs > 0) {
                ch.clearPending = true;
                ch.clearAt = now + std::chrono::milliseconds(config_.stopDelayMs);
            } else {
                SetStatus(k, 0);
            }
            acknowledged = true;
        }
        if (ch.clearPending && now >= ch.clearAt) {
            ch.clearPending = false;
            SetStatus(k, 0);
        }
    }
    if (acknowledged) ack_.notify_all();
    return acknowledged;
}

bool Board::IsErrorHalf(std::uint64_t half) const {
    auto const& halves = config_.data.errorHalves;
    return std::find(halves.begin(), halves.end(), half) != halves.end();
}

void Board::Run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        // A store that wakes the thread while it walks without the lock finds
        // no one waiting; the count tells the thread not to sleep through it.
        std::uint64_t const wakeCalls = wakeCalls_;
        ServiceStops(Now());
        bool progressed = false, blocked = false;
        Clock::time_point wake = Clock::time_point::max(), dataAt = Clock::time_point::max();
        Clock::time_point horizon = Clock::time_point::max();
        for (std::uint32_t k = 0; k < channels_; ++k) {
            Channel& ch = ch_[k];
            if (ch.clearPending) wake = std::min(wake, ch.clearAt);
            if (!ch.running || ch.stopFlag.load()) continue;
            std::uint64_t const generation = ch.generation, current = ch.current, done = ch.bytesSinceStart;
            Clock::time_point const startedAt = ch.startedAt;
            ch.advancing = true;
            lock.unlock();
            Walk walk = Advance(ch, generation, startedAt, current, done);
            lock.lock();
            ch.advancing = false;
            if (ch.generation != generation) continue;  // restarted meanwhile
            ch.current = walk.current;
            ch.bytesSinceStart = walk.bytesSinceStart;
            progressed = progressed || walk.descriptors > 0;
            horizon = std::min(horizon, walk.horizon);
            switch (walk.outcome) {
                case Outcome::Progress: break;
                case Outcome::Blocked: blocked = true; break;
                case Outcome::NeedData:
                    // Without a time, the data waits for the stream to be
                    // enabled, and the CaptureControl write wakes the thread.
                    if (walk.dataAtKnown) dataAt = std::min(dataAt, walk.dataAt);
                    break;
                case Outcome::Ended:
                    ch.running = false;
                    SetStatus(k, kStatusChainEnded);
                    ack_.notify_all();
                    break;
                case Outcome::Fault:
                    world_.Anomaly(walk.anomaly);
                    ch.running = false;
                    SetStatus(k, walk.faultStatus);
                    ack_.notify_all();
                    break;
            }
            ServiceStops(Now());
        }
        if (quit_) break;
        auto const now = Now();
        if (paced_ && streamEnabled_ && !AnyChannelRunning()) {
            // No engine takes from the FIFO: it overflows once the source has
            // filled it, and the error rises then. A FIFO already full has
            // raised it; what it refuses meanwhile is counted at the next
            // start.
            SettleIdle(now);
            if (fifoLevel_ + kFifoWord <= fifoCapacity_)
                wake = std::min(wake, WhenProduced(settled_ + (fifoCapacity_ - fifoLevel_) + kFifoWord));
        }
        if (progressed) {
            pollMicros_ = 0;
            continue;
        }
        bool const manual = world_.ManualClock();
        if (paced_ && horizon != Clock::time_point::max() && !manual) {
            // The FIFO overflows soon unless another descriptor comes back:
            // look again at once, so the hand-back is seen when it happens.
            if (horizon - now <= kSpinWindow && now < horizon + kSpinPastLoss) {
                lock.unlock();
                std::this_thread::yield();
                lock.lock();
                continue;
            }
            if (horizon > now + kSpinWindow) wake = std::min(wake, horizon - kSpinWindow);
        }
        if (dataAt != Clock::time_point::max()) wake = std::min(wake, std::max(dataAt, now + kPacedBatch));
        if (blocked) {
            // The host hands descriptors back in host memory, which no write
            // hook sees: poll, more slowly the longer it takes.
            pollMicros_ =
                pollMicros_ == 0 ? kFirstPollMicros : std::min(pollMicros_ + pollMicros_ / 4, kLastPollMicros);
            wake = std::min(wake, now + std::chrono::microseconds(pollMicros_));
        } else {
            pollMicros_ = 0;
        }
        if (wakeCalls_ != wakeCalls) continue;
        if (manual) {
            // The manual clock stands still until the next move, which wakes
            // the thread; what is due by now has been done.
            if (wake <= now && !blocked) continue;
            idleAtMove_ = clockMoves_;
            idle_.notify_all();
            wake_.wait(lock);
        } else if (wake == Clock::time_point::max()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, wake);
        }
        wakes_.fetch_add(1);
    }
    idle_.notify_all();
}

void Board::ScanAhead(Channel& ch, Clock::time_point seen) {
    for (std::uint32_t n = 0; n < kMaxAhead && !ch.aheadClosed; ++n) {
        // Round a ring back to the first descriptor noted.
        if (!ch.ahead.empty() && ch.aheadEnd == ch.aheadFirst) break;
        if (ch.aheadEnd % proto::kSgAlignment != 0) break;
        auto* d = reinterpret_cast<proto::SgDescriptor*>(world_.Translate(ch.aheadEnd, sizeof(proto::SgDescriptor)));
        // The engine finds out what is wrong with it when it gets there.
        if (!d) break;
        if (std::atomic_ref<std::uint32_t>(d->status).load(std::memory_order_acquire) & proto::kSgStatusComplete) break;
        std::uint32_t const lengthWord = Load32(&d->length);
        std::uint64_t const bytes = lengthWord & proto::kSgLengthDirection ? lengthWord >> proto::kSgLengthShift : 0;
        // The host handed it back after seeing it complete, and sees every
        // completion as much later than on a board as the thread wrote it
        // late: the descriptor's own, or the latest one's.
        auto const late = ch.lateBy.find(ch.aheadEnd);
        Clock::duration const credit =
            std::max(late == ch.lateBy.end() ? Clock::duration::zero() : late->second, ch.lastLate);
        ch.ahead.push_back({seen - credit, bytes});
        ch.aheadBytes += bytes;
        std::uint32_t const nextLow = Load32(&d->nextLow), nextHigh = Load32(&d->nextHigh);
        if ((nextLow & proto::kSgNextEndOfChain) || !(nextLow & proto::kSgNextMore)) {
            ch.aheadClosed = true;
            break;
        }
        ch.aheadEnd = std::uint64_t{nextHigh} << 32 | (nextLow & proto::kSgNextAddressMask);
    }
}

void Board::WriteStream(std::vector<Piece> const& pieces, std::uint8_t* target) {
    if (config_.data.pattern == DataPattern::None) return;
    if (staging_.size() < kStagingBytes) staging_.resize(kStagingBytes);
    for (Piece const& piece : pieces)
        for (std::uint64_t done = 0; done < piece.length;) {
            std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(kStagingBytes, piece.length - done));
            FillStream(config_.data, piece.streamOffset + done, staging_.data(), n);
            StreamOut(target, staging_.data(), n);
            target += n;
            done += n;
        }
}

Board::Walk Board::Advance(Channel& ch, std::uint64_t generation, Clock::time_point startedAt, std::uint64_t current,
                           std::uint64_t bytesSinceStart) {
    Walk w;
    w.current = current;
    w.bytesSinceStart = bytesSinceStart;
    DataConfig const& data = config_.data;
    auto fault = [&](std::uint32_t status, std::string text) {
        w.outcome = Outcome::Fault;
        w.faultStatus = status;
        w.anomaly = "board " + std::to_string(index_) + ": " + text;
        return w;
    };
    std::vector<Piece> pieces;

    std::shared_lock memory(world_.memoryMutex);
    // The chain as the thread knows it: the engine read it at the start.
    if (paced_) {
        if (ch.aheadGeneration != generation) {
            ch.aheadGeneration = generation;
            ch.ahead.clear();
            ch.lateBy.clear();
            ch.lastLate = Clock::duration::zero();
            ch.aheadBytes = 0;
            ch.aheadClosed = false;
            ch.aheadFirst = ch.aheadEnd = current;
            ScanAhead(ch, startedAt);
        } else {
            ch.aheadFirst = current;
            ScanAhead(ch, Now());
        }
    }
    auto horizon = [&] {
        std::lock_guard lock(mutex_);
        w.horizon = Horizon(ch.aheadBytes);
    };
    std::uint64_t batch = 0;
    for (std::uint32_t n = 0; n < kBatchDescriptors && batch < kBatchBytes; ++n) {
        if (ch.stopFlag.load()) return w;
        if (paced_ && ch.ahead.empty()) {
            ch.aheadFirst = ch.aheadEnd = w.current;
            ch.aheadClosed = false;
            ScanAhead(ch, Now());
        } else if (paced_ && n % kRescanEvery == 0 && n > 0) {
            // Hand-backs are seen as the engine goes, not only between
            // batches.
            ScanAhead(ch, Now());
        }
        if (w.current % proto::kSgAlignment != 0)
            return fault(kStatusBadDescriptor, "descriptor address " + Hex(w.current) + " is not 32-byte aligned");
        auto* d = reinterpret_cast<proto::SgDescriptor*>(world_.Translate(w.current, sizeof(proto::SgDescriptor)));
        if (!d)
            return fault(kStatusBadDescriptorAddress,
                         "descriptor at bus address " + Hex(w.current) + " lies outside locked and DMA memory");
        std::atomic_ref<std::uint32_t> status(d->status);
        if (status.load(std::memory_order_acquire) & proto::kSgStatusComplete) {
            // Still the host's: in paced mode the source goes on meanwhile,
            // and what the FIFO cannot hold is lost. The engine writes
            // nothing before the thread sees the hand-back, so the FIFO is
            // accounted up to now.
            ch.ahead.clear();
            ch.aheadBytes = 0;
            std::lock_guard lock(mutex_);
            SettleIdle(Now());
            w.horizon = Horizon(0);
            w.outcome = Outcome::Blocked;
            return w;
        }
        Clock::time_point const seen = ch.ahead.empty() ? Now() : ch.ahead.front().seen;
        std::uint32_t lengthWord = Load32(&d->length);
        std::uint64_t length = lengthWord >> proto::kSgLengthShift;
        std::uint64_t address = std::uint64_t{Load32(&d->addressHigh)} << 32 | Load32(&d->addressLow);
        std::uint64_t address2 = std::uint64_t{Load32(&d->address2High)} << 32 | Load32(&d->address2Low);
        if (address != address2)
            return fault(kStatusBadDescriptor, "descriptor at " + Hex(w.current) + " has two different addresses " +
                                                   Hex(address) + " and " + Hex(address2));
        std::uint8_t* target = world_.Translate(address, length);
        if (lengthWord & proto::kSgLengthDirection) {
            if (!target)
                return fault(kStatusBadDataAddress, "descriptor at " + Hex(w.current) + " sends " +
                                                        std::to_string(length) + " bytes to bus address " +
                                                        Hex(address) + " outside locked and DMA memory");
            Clock::time_point at{}, wrote{};
            bool atKnown = false, ready = false;
            {
                std::lock_guard lock(mutex_);
                ready = TakeStream(length, seen, pieces, &at, &atKnown, &wrote);
            }
            if (ready && paced_) ch.lateBy[w.current] = ch.lastLate = Now() - wrote;
            if (!ready) {
                w.outcome = Outcome::NeedData;
                w.dataAtKnown = atKnown;
                w.dataAt = at;
                horizon();
                return w;
            }
            WriteStream(pieces, target);
            std::uint64_t half = data.halfBytes;
            for (std::uint64_t h = w.bytesSinceStart / half; h < (w.bytesSinceStart + length) / half; ++h)
                if (IsErrorHalf(h)) {
                    std::lock_guard lock(mutex_);
                    RaiseDataError();
                }
            w.bytesSinceStart += length;
            batch += length;
        } else if (!target) {
            return fault(kStatusBadDataAddress, "descriptor at " + Hex(w.current) + " reads " + std::to_string(length) +
                                                    " bytes from bus address " + Hex(address) +
                                                    " outside locked and DMA memory");
        }
        // Data before completion: the host reads the half once it sees bit 4.
        StreamFence();
        status.fetch_or(proto::kSgStatusComplete, std::memory_order_release);
        if (!ch.ahead.empty()) {
            ch.aheadBytes -= ch.ahead.front().bytes;
            ch.ahead.pop_front();
        }
        descriptors_.fetch_add(1);
        ++w.descriptors;
        std::uint32_t nextLow = Load32(&d->nextLow), nextHigh = Load32(&d->nextHigh);
        if (nextLow & proto::kSgNextEndOfChain) {
            if (nextLow & proto::kSgNextMore)
                world_.Anomaly("board " + std::to_string(index_) + ": descriptor at " + Hex(w.current) +
                               " both ends the chain and links on; taken as the end");
            w.outcome = Outcome::Ended;
            return w;
        }
        if (!(nextLow & proto::kSgNextMore))
            return fault(kStatusBadDescriptor,
                         "descriptor at " + Hex(w.current) + " neither links on (bit 4) nor ends the chain (bit 0)");
        w.current = std::uint64_t{nextHigh} << 32 | (nextLow & proto::kSgNextAddressMask);
        ch.aheadFirst = w.current;
    }
    if (paced_) horizon();
    return w;
}

}  // namespace sim::detail

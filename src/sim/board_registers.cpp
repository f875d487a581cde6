// The stand-in capture board: BAR 0's register file and the write hook
// through which it sees every host store as it happens, and what the board
// does on each store (a stream enable, a re-arm, a channel's start or stop).
// The board thread and its descriptor walk are in dma_engine.cpp, the paced
// source and the FIFO in paced_fifo.cpp, handles and statistics in
// board_handles.cpp.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "board/registers.h"
#include "sim/world.h"

namespace sim::detail {

namespace reg = board::reg;

// The constructor caps channels_ at kMaxDmaChannels and AllocateBars shifts it into BridgeInfo
// unmasked, so a larger cap would spill into the neighbouring bits.
static_assert(kMaxDmaChannels == reg::kBridgeChannelCountMask, "BridgeInfo's count field holds every channel");

namespace {

constexpr auto kStopAckTimeout = std::chrono::seconds(2);
// Once the log is full, stores are still acted on but no longer recorded until ClearWrites empties
// it.
constexpr std::size_t kWriteLogCapacity = 65536;

}  // namespace

std::string Hex(std::uint64_t v) {
    // Room for the longest result: "0x", 16 digits and the terminating NUL make 19 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIX64, v);
    return text;
}

Board::Board(World& world, std::uint32_t index, BoardConfig const& config, BoardLayout const& layout)
    : world_(world),
      index_(index),
      config_(config),
      layout_(layout),
      channels_(std::min(config.dmaChannels, kMaxDmaChannels)),
      paced_(config.data.mode == DataMode::Paced),
      fifoCapacity_(paced::RoundDownToWord(config.data.fifoBytes)),
      maxLag_(std::chrono::milliseconds(config.data.maxLagMs)),
      link_(TimeLink(layout.space)) {}

// The thread is joined before the BARs are released because it still writes status registers into
// them. The lock is dropped afterwards so that the mutex is not held when it is destroyed.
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
        // BARs allocated before the failure stay in bars_, and the destructor releases them.
        if (!bars_[b]) return false;
    }
    if (bars_[0]) {
        // The configured count field is masked out and replaced by channels_, so the host reads
        // the number of channels the model really runs, whatever the description put there.
        SetReg(reg::kBridgeInfo,
               (config_.bridgeInfo & ~(reg::kBridgeChannelCountMask << reg::kBridgeChannelCountShift)) |
                   channels_ << reg::kBridgeChannelCountShift);
        SetReg(reg::kBridgeInfo2, config_.bridgeInfo2);
    }
    return true;
}

// Needs BAR 0 to be present and a dword-aligned offset, which atomic_ref requires; callers check
// or round first. Atomic because the host and the board thread reach the same registers at once.
std::uint32_t Board::Reg(std::uint32_t offset) const {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(bars_[0] + offset))
        .load(std::memory_order_relaxed);
}

void Board::SetReg(std::uint32_t offset, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(bars_[0] + offset))
        .store(value, std::memory_order_relaxed);
}

std::uint32_t Board::Peek(std::uint32_t offset) const { return bars_[0] ? Reg(offset & ~3u) : 0; }

// Sets a register without any reaction: no log entry, no edge, no wake-up. The offset is rounded
// down to its dword, so 0x4006 means 0x4004.
void Board::Poke(std::uint32_t offset, std::uint32_t value) {
    if (!bars_[0]) return;
    std::lock_guard lock(mutex_);
    offset &= ~3u;
    SetReg(offset, value);
    // Board-side values are no host edge.
    if (offset == reg::kCaptureControl) captureControlShadow_ = value;
    for (std::uint32_t k = 0; k < channels_; ++k)
        if (offset == reg::DmaChannelOffset(k, reg::kDmaControl)) dmaControlShadow_[k] = value;
    // captureStatus_ is the master copy that HandleRegister and RaiseDataError write back, so a
    // poke to the register alone would be undone by the next of them.
    if (offset == reg::kCaptureStatus) captureStatus_.store(value);
}

// ---- host accesses and the write hook --------------------------------------------------------

namespace {

template <typename T>
std::uint64_t LoadWidth(std::uint8_t* p) {
    // atomic_ref demands natural alignment. An unaligned access falls back to memcpy, which is not
    // one atomic access and may see a concurrent update half done.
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

// Takes no lock and has no side effects. Register memory is kept current by SetReg, so a read only
// has to load it.
std::uint64_t Board::OnHostRead(std::uint32_t b, std::uint32_t offset, std::uint32_t width) const {
    // Width 8 is split off because shifting a 64-bit value by 64 is undefined. For width 2 the
    // other branch gives (1 << 16) - 1 = 0xFFFF.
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
    // Without an open handle the value lands in memory, but the shadows do not move, nothing
    // starts or stops and the write log stays as it was; only an anomaly is recorded.
    if (openHandles_.load() == 0) {
        Store(p, width, value);
        world_.Anomaly("board " + std::to_string(index_) + ": host write at BAR " + std::to_string(b) + " offset " +
                       Hex(offset) + " with no device handle open");
        return;
    }
    // The register file is in BAR 0; the other BARs act as plain memory and their stores are not
    // logged.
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
        // Three entries suffice for the widest store: 8 bytes at offset 0x1006 end at 0x100D and
        // touch the dwords at 0x1004, 0x1008 and 0x100C.
        std::uint32_t offset, value;
    } touched[3];
    std::uint32_t count = 0;
    // Starts at the dword holding the first byte, so a one-byte store to the top of a control
    // register is still seen as a change of the whole register. A dword reaching past the end of
    // the BAR is left out.
    for (std::uint32_t r = offset & ~3u; r < offset + width; r += 4)
        if (r + 4 <= layout_.bars[0].size) touched[count++] = {r, Reg(r)};
    for (std::uint32_t i = 0; i < count; ++i) HandleRegister(touched[i].offset, touched[i].value, lock);
}

// For a store that is already in BAR memory: the value is read back instead of passed in, and the
// reaction is the same as in OnHostStore. The result is taken before HandleRegister runs, so for a
// register the board restores it is what was stored, not what is there afterwards.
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
    // Logged as a whole dword at the rounded offset, since the width of the original store is not
    // passed in.
    if (writes_.size() < kWriteLogCapacity) writes_.push_back({offset, 4, value});
    HandleRegister(offset, value, lock);
    return value;
}

// Called with the lock held and the new value already in the register. Registers the host may not
// change are put back from the board's own copy. A channel stop gives up the lock while it waits,
// so state read before the call may have changed after it.
void Board::HandleRegister(std::uint32_t offset, std::uint32_t value, std::unique_lock<std::mutex>& lock) {
    switch (offset) {
        case reg::kBridgeInfo:
            SetReg(offset, (config_.bridgeInfo & ~(reg::kBridgeChannelCountMask << reg::kBridgeChannelCountShift)) |
                               channels_ << reg::kBridgeChannelCountShift);
            return;
        case reg::kBridgeInfo2: SetReg(offset, config_.bridgeInfo2); return;
        // The host cannot clear the data error by writing the status; that takes a re-arm through
        // CaptureControl.
        case reg::kCaptureStatus: SetReg(offset, captureStatus_.load()); return;
        case reg::kCaptureControl: OnCaptureControl(value); return;
        default: break;
    }
    if (offset < reg::kDmaChannelBase) return;
    // The quotient is the channel and the remainder the register within its block: an offset of
    // base + stride + kDmaStatus gives k = 1 and r = kDmaStatus. Blocks past channels_ behave as
    // plain memory.
    std::uint32_t k = (offset - reg::kDmaChannelBase) / reg::kDmaChannelStride;
    std::uint32_t r = (offset - reg::kDmaChannelBase) % reg::kDmaChannelStride;
    if (k >= channels_) return;
    if (r == reg::kDmaStatus) SetReg(offset, ch_[k].status);
    if (r == reg::kDmaControl) OnDmaControl(k, value, lock);
}

double Board::RateFor(std::uint32_t control) const {
    // A lossless source has no rate. The 0 equals what the enable stored, so a later bandwidth
    // change is no change of rate.
    if (!paced_) return 0;
    return paced::RateAtBandwidth(config_.data.rateMBps,
                                  (control >> reg::kCaptureBandwidthShift) & reg::kCaptureBandwidthMask);
}

void Board::OnCaptureControl(std::uint32_t value) {
    // The register already holds the new value by now, so the previous one can only come from the
    // shadow.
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
        // Each entry holds a moment, the bytes produced by then and the rate from there on. A new
        // history starts at zero bytes with each enable.
        if (paced_) rates_.push_back({now, 0, bytesPerSecond_});
    } else if (wasOn && !isOn) {
        streamEnabled_ = false;
        bytesPerSecond_ = 0;
        // Rate 0 marks the stop. Produced(now) is evaluated before the entry joins rates_, so it
        // counts up to the switch under the history so far.
        if (paced_) rates_.push_back({now, Produced(now), 0});
    } else if (isOn && RateFor(value) != bytesPerSecond_) {
        bytesPerSecond_ = RateFor(value);
        rates_.push_back({now, Produced(now), bytesPerSecond_});
    }
    // Only the rising edge re-arms: a host that leaves the bit set must clear it and set it again.
    // This clears the error bit and the loss since re-arm, while dataErrors_ keeps its total.
    if (!(old & reg::kCaptureRearm) && (value & reg::kCaptureRearm)) {
        captureStatus_.fetch_and(~reg::kCaptureStatusDataError);
        SetReg(reg::kCaptureStatus, captureStatus_.load());
        rearms_.fetch_add(1);
        rearmAt_ = now;
        bytesLostSinceRearm_ = 0;
    }
    // A thread whose channel waits for a disabled stream sleeps without a deadline, so it depends
    // on this call to notice the enable.
    Wake();
}

void Board::OnDmaControl(std::uint32_t k, std::uint32_t value, std::unique_lock<std::mutex>& lock) {
    std::uint32_t old = dmaControlShadow_[k];
    // Updated before the stop below, which releases the lock: a store arriving meanwhile must be
    // compared with this value. Writing the start bit again while it is set does nothing.
    dmaControlShadow_[k] = value;
    bool wasOn = old & reg::kDmaControlStart, isOn = value & reg::kDmaControlStart;
    if (!wasOn && isOn) StartChannel(k, value);
    if (wasOn && !isOn) StopChannelAndWait(k, lock);
}

void Board::Wake() {
    // Change this under mutex_. Run compares it with the count from the top of its loop and skips
    // sleeping if it moved, which catches a notification sent while it walked unlocked.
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
    // Equal chain bits mean both or neither is set, so no single start address is chosen. The
    // shadow has already taken the start bit, so the host must clear it before another attempt
    // counts as a start.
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
    // The chain address is read only here, so the host must program both halves before setting the
    // start bit. High 0x1 and low 0x20000040 give 0x120000040.
    ch.current = std::uint64_t{Reg(reg::DmaChannelOffset(k, highReg))} << 32 | Reg(reg::DmaChannelOffset(k, lowReg));
    ch.running = true;
    ch.stopFlag.store(false);
    ch.clearPending = false;
    ch.bytesSinceStart = 0;
    ch.startedAt = now;
    // If the channel is restarted while Run walks it unlocked, the changed generation makes Run
    // drop the old walk's position, and Advance discards its look-ahead.
    ++ch.generation;
    SetStatus(k, kStatusActive);
    EnsureThread();
    Wake();
}

void Board::StopChannelAndWait(std::uint32_t k, std::unique_lock<std::mutex>& lock) {
    Channel& ch = ch_[k];
    // A channel that ended its chain or faulted is no longer running, so its final status is left
    // for the host to read.
    if (!ch.running) return;
    // The engine finishes the descriptor it is writing and stops at the
    // boundary; the host's store returns once it has, as a fast engine would
    // be done by the time the host reads DmaStatus.
    ch.stopFlag.store(true);
    Wake();
    // The wait releases the mutex, which the thread needs to finish its walk and clear running.
    // After the timeout the store returns anyway, with stopFlag still set.
    ack_.wait_for(lock, kStopAckTimeout, [&] { return !ch.running; });
}

void Board::RaiseDataError() {
    // fetch_or returns the previous bits, so only the change from clear to set is counted: two
    // errors without a re-arm between them add one to dataErrors_.
    if (!(captureStatus_.fetch_or(reg::kCaptureStatusDataError) & reg::kCaptureStatusDataError))
        dataErrors_.fetch_add(1);
    SetReg(reg::kCaptureStatus, captureStatus_.load());
}

}  // namespace sim::detail

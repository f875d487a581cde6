// The stand-in board's thread: the scatter-gather DMA engine and the data
// source it takes from.
//
// The engine walks a channel's descriptor chain in host memory. For each
// descriptor it waits until the descriptor is free (status bit 4 clear) and
// enough stream data exists, writes the descriptor's length of stream bytes
// to its bus address, sets status bit 4 and follows the next pointer. Every
// address it touches is checked against the memory the driver locked or
// allocated; a bad one stops the channel with an error status and is
// recorded, instead of being written.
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
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "board/registers.h"
#include "sim/world.h"

namespace sim::detail {

namespace proto = board::proto;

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

std::uint32_t Load32(void const* p) {
    return std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(const_cast<void*>(p)))
        .load(std::memory_order_acquire);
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
            if (fifoLevel_ + paced::kFifoWord <= fifoCapacity_) wake = std::min(wake, Horizon(0));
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

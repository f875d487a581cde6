// The stand-in board's handles (the driver's clean-up at the last close),
// the cancel the driver's waits honour, and what tests read back: the
// statistics, the lost stretches and the log of register stores.
#include "board/registers.h"
#include "sim/world.h"

namespace sim::detail {

namespace reg = board::reg;

void Board::HandleOpened() { openHandles_.fetch_add(1); }

// Runs with the handle still counted; openHandles_ drops only at the end, after the last close has
// stopped the channels and the thread.
void Board::HandleClosed(bool last) {
    std::unique_lock lock(mutex_);
    if (last) {
        for (std::uint32_t k = 0; k < channels_; ++k) {
            StopChannelAndWait(k, lock);
            // With stopDelayMs set, ServiceStops leaves the status active until clearAt. The close
            // cancels that pending clear and zeroes the status itself, as the thread is about to
            // end.
            ch_[k].clearPending = false;
            if (ch_[k].status & kStatusActive) SetStatus(k, 0);
            std::uint32_t control = reg::DmaChannelOffset(k, reg::kDmaControl);
            // Start edges are judged against the shadow, so one left set would make the next start
            // store look like no change.
            dmaControlShadow_[k] &= ~reg::kDmaControlStart;
            if (bars_[0]) SetReg(control, Reg(control) & ~reg::kDmaControlStart);
        }
        // Unlocks while joining, since Run needs the mutex to leave; a later StartChannel creates
        // a new thread.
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
    // Only a Cancel after this point ends the wait. A count, unlike a flag, releases all waiters
    // without anyone resetting it.
    std::uint64_t seen = cancelGeneration_;
    bool cancelled =
        cancelled_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return cancelGeneration_ != seen; });
    return cancelled ? platform::kErrorOperationAborted : platform::kWaitTimeout;
}

BoardStats Board::Stats() const {
    std::lock_guard lock(mutex_);
    // Values bind to BoardStats by position, so the order here must follow its members.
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
            paced::RateOver(deliveredSinceEnable_, enabledAt_, lastDeliveryAt_),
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

}  // namespace sim::detail

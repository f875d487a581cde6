#include "engine/disk_writer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "api/session_flags.h"
#include "engine/capture.h"
#include "engine/repack.h"
#include "engine/sample_ring.h"
#include "platform/platform.h"

namespace engine {

namespace {

// A ring that has stayed empty this long is fed slowly or not at all (a
// paced board far below the host's speed, the gap before a capture's first
// half); the writer then sleeps before each look instead of yielding, and
// gives its processor back. The ring absorbs far more than a pause: 511
// slots are over 100 ms even at the 8.0 GT/s link's 7.2 GB/s, and a pause is
// 1 ms (up to a timer tick, about 16 ms, on Windows).
constexpr auto kEmptyBeforePause = std::chrono::milliseconds(1);
constexpr std::uint32_t kPauseMs = 1;

// Once a write has failed, the slots after it are taken from the ring
// without being written: a file that went on with later halves would hold
// them spliced onto the earlier ones, with the gap nowhere to be seen.
void WriteSlot(SampleRing& ring, std::int32_t read) {
    if (ring.writeFailed.load(std::memory_order_relaxed) != 0) return;
    std::uint8_t* const slot = ring.slots + static_cast<std::size_t>(read) * kSlotBytes;
    RepackSlot(ring.RepackMode, slot, kSlotBytes);
    std::uint64_t const offset = ring.bytesWritten.load(std::memory_order_relaxed);
    errno = 0;
    std::size_t const written = captureResources.WriteOutput(slot, kSlotBytes, ring.outputFile);
    int const error = errno;
    if (written == kSlotBytes) {
        platform::WriteBehind(ring.outputFile, offset, written);
        ring.bytesWritten.store(offset + written, std::memory_order_relaxed);
        return;
    }
    // The part of a half is no half: the file is cut back to the whole
    // slots before it where it can be (a pipe's reader has the bytes).
    bool const cutBack = written == 0 || platform::TruncateFile(ring.outputFile, offset);
    ring.firstWriteFailure = {error, written, cutBack};
    ring.bytesWritten.store(cutBack ? offset : offset + written, std::memory_order_relaxed);
    ring.writeFailed.store(1, std::memory_order_release);
    // A dead output ends the capture as a stop request does: the board is
    // not held for halves that can go nowhere. Stored before the caller moves
    // readIndex past this slot, so a capture loop that finds room in the ring
    // from here on also finds the flag clear at its next look: it copies at
    // most one half beyond the slots the ring holds behind this one.
    api::keepStreaming.store(0);
}

}  // namespace

void DiskWriterThread() {
    SampleRing& ring = sampleRing;
    platform::SetThreadPriority(platform::GetCurrentThread(), platform::kThreadPriorityBelowNormal);
    using Clock = std::chrono::steady_clock;
    Clock::time_point emptySince = Clock::now();
    bool wasEmpty = false;
    while (api::transferring.load() != 0) {
        // Before every look at the ring, also when data is waiting: the
        // capture loop polls without yielding and must keep its processor.
        if (wasEmpty && Clock::now() - emptySince >= kEmptyBeforePause)
            platform::Sleep(kPauseMs);
        else
            platform::SwitchToThread();
        // Loaded before the indices: a request seen here was made after the
        // producer's last publish, so the loads below see every slot.
        bool const endRequested = ring.writerEnd.load(std::memory_order_acquire) != 0;
        std::int32_t const read = ring.readIndex.load(std::memory_order_acquire);
        if (read < 0 || read == ring.writeIndex.load(std::memory_order_acquire)) {
            if (endRequested) break;
            if (!wasEmpty) emptySince = Clock::now();
            wasEmpty = true;
            continue;
        }
        wasEmpty = false;
        WriteSlot(ring, read);
        ring.pendingSlots.fetch_sub(1, std::memory_order_acq_rel);
        ring.readIndex.store((read + 1) % ring.slotCount, std::memory_order_release);
    }
}

bool StartDiskWriter(std::thread& writer) {
    SampleRing& ring = sampleRing;
    if (writer.joinable() || ring.slots == nullptr || ring.slotCount < 2 || ring.outputFile == nullptr) return false;
    ring.writerEnd.store(0, std::memory_order_relaxed);
    ring.writeFailed.store(0, std::memory_order_relaxed);
    ring.firstWriteFailure = {};
    try {
        writer = std::thread(DiskWriterThread);
    } catch (std::system_error const&) {
        return false;
    }
    return true;
}

void StopDiskWriter(std::thread& writer) {
    if (!writer.joinable()) return;
    sampleRing.writerEnd.store(1, std::memory_order_release);
    writer.join();
}

}  // namespace engine

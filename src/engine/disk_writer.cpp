#include "engine/disk_writer.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "api/session_flags.h"
#include "engine/repack.h"
#include "engine/sample_ring.h"
#include "platform/platform.h"

namespace engine {

namespace {

void WriteSlot(SampleRing& ring, std::int32_t read) {
    std::uint8_t* const slot = ring.slots + static_cast<std::size_t>(read) * kSlotBytes;
    RepackSlot(ring.RepackMode, slot, kSlotBytes);
    errno = 0;
    std::size_t const written = std::fwrite(slot, 1, kSlotBytes, ring.outputFile);
    int const error = errno;
    if (written != kSlotBytes && ring.writeFailed.load(std::memory_order_relaxed) == 0) {
        ring.firstWriteFailure = {error, kSlotBytes - written};
        ring.writeFailed.store(1, std::memory_order_release);
    }
    ring.bytesWritten.fetch_add(written, std::memory_order_relaxed);
}

}  // namespace

void DiskWriterThread() {
    SampleRing& ring = sampleRing;
    platform::SetThreadPriority(platform::GetCurrentThread(), platform::kThreadPriorityBelowNormal);
    while (api::transferring.load() != 0) {
        // Before every look at the ring, also when data is waiting: the
        // capture loop polls without yielding and must keep its processor.
        platform::SwitchToThread();
        // Loaded before the indices: a request seen here was made after the
        // producer's last publish, so the loads below see every slot.
        bool const endRequested = ring.writerEnd.load(std::memory_order_acquire) != 0;
        std::int32_t const read = ring.readIndex.load(std::memory_order_acquire);
        if (read < 0 || read == ring.writeIndex.load(std::memory_order_acquire)) {
            if (endRequested) break;
            continue;
        }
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

// The SampleRing between the capture loop (its only producer) and
// DiskWriterThread (its only consumer): 2 MiB slots in one block, a release/
// acquire pair of indices and an atomic count of pending slots. No lock.
//
// Ownership of slot contents: the producer owns every slot outside the
// pending range [readIndex, writeIndex), the writer owns the slot at
// readIndex from the moment it sees it pending until it advances readIndex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace engine {

inline constexpr std::size_t kSlotBytes = 0x200000;
inline constexpr std::int32_t kSessionSlotCount = 512;
inline constexpr std::size_t kRingBytes = kSlotBytes * kSessionSlotCount;
static_assert(kRingBytes == 0x40000000);

// The first file write of a session that did not write its whole slot. The
// writer writes nothing after it, and cuts what the write did put in the
// file back off where the file allows it, so that the file holds the whole
// slots before the failure and nothing else.
struct WriteFailure {
    int errorCode;              // errno of the write (0 when the C library gave none)
    std::uint64_t partialBytes;  // bytes of the failed slot the write did put out (0 for none)
    bool cutBack;               // those bytes were cut off the file's end again (or there were none)
};

struct SampleRing {
    // Set by the capture set-up before the writer starts; unchanged while it
    // runs (the thread start orders them for the writer).
    std::uint8_t* slots = nullptr;  // slotCount × kSlotBytes; slot i at i × kSlotBytes
    std::int32_t slotCount = 0;     // kSessionSlotCount in a session
    std::int32_t RepackMode = 0;    // 1, 2, 3 re-pack; any other value writes as captured
    std::FILE* outputFile = nullptr;

    std::atomic<std::int32_t> writeIndex{0};     // stored by the producer only (release)
    std::atomic<std::int32_t> readIndex{-1};     // -1: nothing filled yet; else stored by the writer (release)
    std::atomic<std::int32_t> pendingSlots{0};   // changed by both sides, read-modify-write only
    // Stored by the writer only; read by the report at any time. After a
    // failed write it stays at the length the file was left with.
    std::atomic<std::uint64_t> bytesWritten{0};

    // Writer control: the end request of the clean-up (see StopDiskWriter).
    std::atomic<std::uint8_t> writerEnd{0};
    // Set (release) once firstWriteFailure holds the first failed write;
    // the record is not changed after that.
    std::atomic<std::uint8_t> writeFailed{0};
    WriteFailure firstWriteFailure{};
};

static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The ring of the one session. Constant-initialised: no block, nothing filled.
extern constinit SampleRing sampleRing;

// ---- producer steps, called by the capture loop for each half it keeps ----

// Full test: (writeIndex + 1) mod slotCount equals readIndex, so at most
// slotCount - 1 slots hold data. When full, the caller does not copy and
// tries again later.
bool RingIsFull();

// Copies kSlotBytes from half into the slot at writeIndex, counts it pending
// and publishes it (writeIndex advances with release order). The first copy
// of a session also moves readIndex from -1 to 0. Only call when RingIsFull()
// answered false.
void CopyIntoRing(void const* half);

// The first failed write of the session, if any. Safe while the writer runs.
bool GetFirstWriteFailure(WriteFailure& failure);

}  // namespace engine

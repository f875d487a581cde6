// The capture's set-up and its polling loop. The loop runs on the host's
// thread and polls the completion flags of the DMA buffer's two halves
// without sleeping or yielding; everything it shares with the disk writer
// goes through the SampleRing's release and acquire indices.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "api/session_flags.h"
#include "board/dma_buffers.h"
#include "board/dma_channel.h"
#include "board/library_state.h"
#include "board/register_access.h"
#include "board/registers.h"
#include "engine/capture.h"
#include "engine/disk_writer.h"
#include "engine/report_words.h"
#include "engine/ring_memory.h"
#include "engine/sample_ring.h"

namespace engine {

namespace proto = board::proto;
namespace reg = board::reg;

namespace {

constexpr std::uint32_t kStartTransferSize = kDmaBufferBytes;
constexpr std::uint8_t kStartControl4 = 8;
constexpr std::uint8_t kStartControl8 = 0;
constexpr std::uint8_t kStartControl12 = 2;
constexpr std::uint32_t kDirectionToHost = 1;
constexpr std::int32_t kPeerKind = 4;

void WriteControl(Capture& c, std::uint32_t value) {
    c.registerWord = value;
    board::WriteBar(c.board, 0, reg::kCaptureControl, sizeof c.registerWord, &c.registerWord, sizeof c.registerWord);
}

std::uint32_t ReadStatus(Capture& c) {
    board::ReadBar(c.board, 0, reg::kCaptureStatus, sizeof c.registerWord, &c.registerWord, sizeof c.registerWord);
    return c.registerWord;
}

void RearmPulse(Capture& c) {
    WriteControl(c, c.controlBase | reg::kCaptureStreamEnable);
    WriteControl(c, c.controlBase | reg::kCaptureStreamEnable | reg::kCaptureRearm);
    WriteControl(c, c.controlBase | reg::kCaptureStreamEnable);
}

// The status words are host memory the board writes: each look is a fresh
// load, ordered before the reads of the half it announces.
bool HalfComplete(Capture const& c, std::uint32_t half) {
    proto::SgDescriptor& last = c.buffer.chain[(half + 1) * kHalfDescriptors - 1];
    return (std::atomic_ref<std::uint32_t>(last.status).load(std::memory_order_acquire) & proto::kSgStatusComplete) !=
           0;
}

// Hands a half back to the engine, its last descriptor first, so the engine
// never finds the half's beginning free while its end is still the host's.
void RearmHalf(Capture const& c, std::uint32_t half) {
    proto::SgDescriptor* const first = c.buffer.chain + half * kHalfDescriptors;
    for (std::uint32_t i = kHalfDescriptors; i-- > 0;)
        std::atomic_ref<std::uint32_t>(first[i].status).fetch_and(proto::kSgStatusRearmMask, std::memory_order_release);
}

// Links the last descriptor back to the first. Descriptor 0's next pointer
// is descriptor 1's address, 32 bytes on; the address is taken back as one
// 64-bit value so that a chain across a 4 GiB boundary links correctly.
void CloseChainIntoRing(proto::SgDescriptor* chain) {
    proto::SgDescriptor const& first = chain[0];
    std::uint64_t const next = (std::uint64_t{first.nextHigh} << 32) | (first.nextLow & proto::kSgNextAddressMask);
    std::uint64_t const self = next - sizeof(proto::SgDescriptor);
    proto::SgDescriptor& last = chain[kDescriptorCount - 1];
    last.nextLow = static_cast<std::uint32_t>(self) | (first.nextLow & ~proto::kSgNextAddressMask);
    last.nextHigh = static_cast<std::uint32_t>(self >> 32);
}

// The session's stop flag: cleared by StopStream, a console event or the
// disk writer's first failed write.
bool KeepGoing() { return api::keepStreaming.load() != 0; }

enum class Check { good, tolerated, halt };

// The data-error check of a half about to be copied.
Check CheckHalf(Capture& c) {
    if ((ReadStatus(c) & reg::kCaptureStatusDataError) == 0) return Check::good;
    ++c.errorCount;
    if (c.haltOnError) {
        platform::Handle const out = platform::GetStdHandle(platform::kStdOutputHandle);
        platform::SetConsoleTextAttribute(out, 4);
        if (c.verbose) std::printf("%s\n", words::kHalted);
        platform::SetConsoleTextAttribute(out, 7);
        return Check::halt;
    }
    RearmPulse(c);
    if (c.errorTimes.count < kErrorTimeCapacity)
        c.errorTimes.seconds[c.errorTimes.count++] = ElapsedSeconds(c.clockStart, ReadCaptureClock());
    return Check::tolerated;
}

// Takes the halves in the order the engine fills them, half 0 at even and
// half 1 at odd counts, so each is copied exactly once and in order however
// the two completions fall between passes. The first two are warm-up.
void PollHalves(Capture& c) {
    std::uint8_t const* const buffer = static_cast<std::uint8_t const*>(c.bufferAddress);
    // Whether the half waiting for room in the ring has had its error check:
    // a half is checked once, not once per pass while the ring is full.
    bool checked = false;
    while (KeepGoing()) {
        std::uint32_t const half = static_cast<std::uint32_t>(c.halves) & 1u;
        if (!HalfComplete(c, half)) continue;
        if (c.halves >= 2) {
            if (!checked) {
                if (CheckHalf(c) == Check::halt) return;
                checked = true;
            }
            if (RingIsFull()) continue;
            captureResources.CopyHalf(buffer + half * kHalfBytes);
            checked = false;
        } else if (half == 1) {
            // The second warm-up half: the stream is running; errors from
            // its start are cleared and the clock starts over.
            RearmPulse(c);
            c.clockStart = ReadCaptureClock();
        }
        ++c.halves;
        if (c.halves == c.endCount) return;
        // The last half 0 stays with the host: only the final half 1 is
        // still to come, and nothing more is wanted after it.
        if (half == 1 || c.halves < c.endCount - 1) RearmHalf(c, half);
    }
}

}  // namespace

namespace {
std::size_t WriteToFile(void const* bytes, std::size_t count, std::FILE* file) {
    return std::fwrite(bytes, 1, count, file);
}
}  // namespace

CaptureResources captureResources = {AllocateRingMemory, ReleaseRingMemory, StartDiskWriter, CopyIntoRing,
                                     WriteToFile};
CaptureResources const defaultCaptureResources = {AllocateRingMemory, ReleaseRingMemory, StartDiskWriter,
                                                  CopyIntoRing, WriteToFile};

CaptureClock ReadCaptureClock() {
    CaptureClock clock{};
    platform::GetSystemTime(&clock.wall);
    clock.monotonic = std::chrono::steady_clock::now();
    return clock;
}

double ElapsedSeconds(CaptureClock const& earlier, CaptureClock const& later) {
    return std::chrono::duration<double>(later.monotonic - earlier.monotonic).count();
}

std::uint32_t BandwidthCode(std::int32_t bandwidth) {
    std::int32_t const clamped = bandwidth < 50 ? 50 : (bandwidth > 200 ? 200 : bandwidth);
    return static_cast<std::uint32_t>((200.0 - clamped) / 10.0);
}

std::int32_t StreamToFile(std::uint32_t board, std::uint32_t channel, char const* path, std::int32_t size,
                          std::int32_t bandwidth, std::int32_t mode, bool haltOnError, bool verbose) {
    Capture c{};
    c.board = board;
    c.channel = channel;
    c.path = path;
    c.haltOnError = haltOnError;
    c.verbose = verbose;
    // Unsigned arithmetic, so that a size of 2^30 - 1 or more wraps to an end
    // count that is not above 0 instead of overflowing.
    c.endCount = static_cast<std::int32_t>(static_cast<std::uint32_t>(size) * 2u + 2u);

    // Each set-up step that can take long (the ring's pages, the buffer's
    // lock) is followed by a look at the stop flag, so that a stop asked for
    // during the set-up ends it at once, quietly, before the board streams.
    if (!KeepGoing()) return 0;
    SampleRing& ring = sampleRing;
    // The ring keeps its whole size, but only the slots this capture can
    // fill are made resident up front: a capture of 4 MiB reaches two.
    std::uint64_t const reachable = std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(size < 0 ? 0 : size),
                                                            kSessionSlotCount);
    auto* const slots =
        static_cast<std::uint8_t*>(captureResources.AllocateRing(kRingBytes, reachable * kSlotBytes));
    if (slots == nullptr) {
        std::printf("%s\n", words::kRingFailed);
        return 0;
    }
    ring.slots = slots;
    // Gives back what the set-up took before the channel was claimed.
    auto abandon = [&](char const* message) -> std::int32_t {
        if (c.bufferAddress != nullptr) board::FreeDmaBuffer(board, c.bufferAddress);
        if (message != nullptr) std::printf("%s\n", message);
        captureResources.ReleaseRing(ring.slots);
        ring.slots = nullptr;
        return 0;
    };
    if (!KeepGoing()) return abandon(nullptr);
    ring.RepackMode = mode;
    ring.writeIndex.store(0);
    ring.readIndex.store(-1);
    ring.pendingSlots.store(0);

    c.controlBase = BandwidthCode(bandwidth) << reg::kCaptureBandwidthShift;
    ReadStatus(c);
    if (verbose) std::printf("\n%s\n", words::kStreamStart);

    // The loop's layout is 1024 descriptors of one page each, two halves of
    // 512; a driver that describes the buffer otherwise cannot be polled.
    if (board::AllocSgBuffer(board, kDmaBufferBytes, &c.bufferAddress, kDirectionToHost, &c.buffer) != 0 ||
        c.buffer.chain == nullptr || c.buffer.descriptorCount != kDescriptorCount)
        return abandon(words::kWriteBufferFailed);
    if (!KeepGoing()) return abandon(nullptr);
    CloseChainIntoRing(c.buffer.chain);
    if (board::ConfigureDma(board, channel, kDirectionToHost, c.bufferAddress, kPeerKind, 0, nullptr) != 0)
        return abandon(words::kDmaProgramFailed);
    // The stream is started only once the channel is this capture's: a
    // capture refused the channel must not touch the stream of the one that
    // has it (its bandwidth, or a re-arm that would clear a data error it has
    // not seen yet). It is switched off first, so that it starts afresh even
    // when a capture that ended without its clean-up (a killed process) left
    // it on, with a FIFO that overflowed since; after a clean end it is off
    // already and the first write changes nothing.
    WriteControl(c, 0);
    WriteControl(c, reg::kCaptureStreamEnable);
    WriteControl(c, c.controlBase | reg::kCaptureStreamEnable | reg::kCaptureRearm);

    api::transferring.store(1);
    ring.bytesWritten.store(0);

    // A stop asked for during the set-up ends the capture before its output
    // is touched.
    if (!KeepGoing()) return ReleaseCapture(c);
    ring.outputFile = platform::OpenOutputFile(path);
    if (ring.outputFile == nullptr) {
        std::printf(words::kOpenFailedFormat, path);
        return ReleaseCapture(c);
    }
    // Each slot leaves in one write of its own, so a failed write loses that
    // slot's bytes alone and the count written is exact.
    std::setvbuf(ring.outputFile, nullptr, _IONBF, 0);

    c.clockStart = ReadCaptureClock();
    if (board::StartDma(board, channel, kStartTransferSize, kStartControl4, kStartControl8, kStartControl12) != 0) {
        std::printf("\n%s\n", words::kDmaStartFailed);
        api::keepStreaming.store(0);
    }

    ring.slotCount = kSessionSlotCount;
    if (!captureResources.StartWriter(c.writer)) {
        std::printf("%s\n", words::kWriterFailed);
        api::keepStreaming.store(0);
        return ReleaseCapture(c);
    }

    if (c.endCount > 0) PollHalves(c);
    return FinishCapture(c);
}

}  // namespace engine

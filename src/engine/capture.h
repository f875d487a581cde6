// StreamToFile: one capture from a board's DMA stream into a file. The
// set-up and the polling loop are in capture_loop.cpp, the report, the
// drain and the clean-up that follow the loop in run_report.cpp; the record
// below is what the two halves share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "board/dma_buffers.h"
#include "platform/platform.h"

namespace engine {

// The 4 MiB host buffer the board fills over and over, in two halves whose
// completion flag is bit 4 of the status word of each half's last
// descriptor.
inline constexpr std::uint32_t kDmaBufferBytes = 0x400000;
inline constexpr std::uint32_t kHalfBytes = kDmaBufferBytes / 2;
inline constexpr std::uint32_t kDescriptorCount = 1024;
inline constexpr std::uint32_t kHalfDescriptors = kDescriptorCount / 2;

// Times kept of tolerated data errors.
inline constexpr std::uint32_t kErrorTimeCapacity = 256;

// A point of the capture clock. The calendar time is what the capture
// records as its start; spans are measured on the monotonic clock, which a
// midnight, a date change or a clock adjustment cannot make wrong or
// negative.
struct CaptureClock {
    platform::SystemTime wall;
    std::chrono::steady_clock::time_point monotonic;
};

CaptureClock ReadCaptureClock();

// Seconds from earlier to later.
double ElapsedSeconds(CaptureClock const& earlier, CaptureClock const& later);

struct ErrorTimeLog {
    double seconds[kErrorTimeCapacity];
    std::uint32_t count;
};

// One capture's state, from its set-up to its clean-up.
struct Capture {
    std::uint32_t board;
    std::uint32_t channel;
    char const* path;
    bool haltOnError;
    bool verbose;

    board::DmaBufferDesc buffer;
    void* bufferAddress;
    // Every register access of the capture passes through this word: a
    // CaptureControl write takes its value from it, a CaptureStatus read
    // leaves its value in it.
    std::uint32_t registerWord;
    std::uint32_t controlBase;  // bandwidth code << 24

    // h: halves counted, warm-up included; every counted half after the two
    // of the warm-up was copied into the ring, so h - 2 of them were.
    std::int32_t halves;
    std::int32_t endCount;  // 2 × size + 2, in 32-bit arithmetic
    std::uint32_t errorCount;
    ErrorTimeLog errorTimes;
    CaptureClock clockStart;

    std::thread writer;
};

// Records one capture of `size` 4 MiB buffers from DMA channel `channel` of
// `board` into the file at path, re-packed by mode. Returns the halves
// counted (2 × size + 2 for a capture that ran to its end), or 0 when the
// capture could not be set up (its message printed) or keepStreaming was
// found clear before its loop began (then quietly, before the output is
// opened). Blocks for the whole capture, its report and its clean-up;
// clearing keepStreaming (StopStream, a console event, the output's first
// failed write) ends it early.
// Expects keepStreaming set by the session, which owns it.
std::int32_t StreamToFile(std::uint32_t board, std::uint32_t channel, char const* path, std::int32_t size,
                          std::int32_t bandwidth, std::int32_t mode, bool haltOnError, bool verbose);

// The bandwidth code of CaptureControl: 0 for 191 to 200 and above, 15 for
// 50 and below.
std::uint32_t BandwidthCode(std::int32_t bandwidth);

// ---- the tail of StreamToFile (run_report.cpp) --------------------------------

// Report, drain, error-time log, file close and clean-up after the polling
// loop, in that order; returns the halves counted.
std::int32_t FinishCapture(Capture& capture);

// Clean-up alone: CaptureControl reset, ring, DMA channel and buffer
// released, transferring cleared. For a capture whose writer never started.
std::int32_t ReleaseCapture(Capture& capture);

// ---- resources a capture cannot run without ----------------------------------

// What a capture acquires besides the board library's own resources, and the
// copy of each good half into the ring, behind a table so that tests can make
// each one fail or make the host slow.
struct CaptureResources {
    // The ring block of kRingBytes, its first residentBytes resident before
    // the capture starts (AllocateRingMemory); null when it cannot be had.
    void* (*AllocateRing)(std::size_t bytes, std::size_t residentBytes);
    void (*ReleaseRing)(void* ring);
    // Starts the disk writer (StartDiskWriter); false when it cannot.
    bool (*StartWriter)(std::thread& writer);
    // Copies a half into the ring and publishes it (CopyIntoRing).
    void (*CopyHalf)(void const* half);
    // The disk writer's write of one slot to the output, as fwrite with
    // items of one byte: the count written, errno set when it is short.
    std::size_t (*WriteOutput)(void const* bytes, std::size_t count, std::FILE* file);
};
extern CaptureResources captureResources;
extern CaptureResources const defaultCaptureResources;

}  // namespace engine

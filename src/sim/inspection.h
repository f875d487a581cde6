// What the stand-in driver and board saw and did, for tests and tools to
// inspect: the register stores and I/O control requests in order, the
// anomalies a real board would have come to harm by, the board's counters and
// the stretches of stream it lost, and the resources still held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sim {

struct RegisterWrite {
    std::uint32_t offset;  // in BAR 0
    std::uint32_t width;   // 1, 2, 4 or 8
    std::uint64_t value;
};
// BAR 0 writes of a board in the order the board saw them (at most 65536 kept).
std::vector<RegisterWrite> RegisterWrites(std::uint32_t board);
void ClearRegisterWrites();

struct IoctlRecord {
    std::uint32_t board;
    std::uint32_t code;
    std::uint32_t inSize, outSize;
    std::vector<std::uint8_t> input;  // the first 256 bytes of the input
    std::uint32_t error;              // 0 on success
};
// Every DeviceIoControl on a device handle, in order (at most 65536 kept).
std::vector<IoctlRecord> IoctlLog();
void ClearIoctlLog();

// What the board or driver noticed that hardware would have done harm with:
// a descriptor or data address outside locked memory, a malformed descriptor,
// a register write with no open handle, and the like. Empty in a sound run.
std::vector<std::string> Anomalies();
void ClearAnomalies();

struct BoardStats {
    std::uint64_t bytesDelivered;  // stream bytes written into host memory
    std::uint64_t bytesLost;       // stream bytes dropped (paced overflow), whole FIFO words
    std::uint64_t descriptorsCompleted;
    std::uint64_t dataErrors;   // times the data error was raised
    std::uint64_t rearmPulses;  // rising edges of the re-arm bit
    std::uint64_t cancelWaits;  // VemoCancelWait requests
    std::uint64_t threadWakes;  // times the board thread woke from a wait
    // Paced: stream bytes the source has produced, as far as the board has
    // settled its FIFO (it does so as the engine goes, not continuously):
    // bytesProduced = bytesDelivered + bytesLost + bytesInFifo.
    std::uint64_t bytesProduced;
    // Bytes lost since the last rising edge of the re-arm bit: the data error
    // is set exactly when this is not 0 (errorHalves and PokeRegister aside).
    std::uint64_t bytesLostSinceRearm;
    std::uint64_t bytesInFifo;  // paced: waiting in the FIFO, at most fifoBytes
    bool dataError;             // CaptureStatus bit 0, in the same view as the counters
    // Since the last stream enable: the stream bytes delivered per second of
    // the engine's time (from the enable to its last descriptor; 0 before
    // one), and the most the board thread wrote a descriptor after the
    // moment the engine it models wrote it, in nanoseconds.
    double deliveredBytesPerSecond;
    std::int64_t largestLagNanos;
};
// One consistent view of a board's counters, taken under its lock.
BoardStats Stats(std::uint32_t board);

// A stretch of a paced stream the FIFO had no room for: the stream offset
// of its first byte (counting every byte the source produced since stream
// enable) and its length, both multiples of 16. The data a descriptor
// receives skips it, so the counting pattern stays aligned across it.
struct StreamGap {
    std::uint64_t streamOffset;
    std::uint64_t length;
};
// The lost stretches since the stream was last enabled, in stream order,
// adjacent ones merged (at most 65536 kept).
std::vector<StreamGap> Gaps(std::uint32_t board);

// Board-side access to BAR 0, not seen as a host write.
std::uint32_t PeekRegister(std::uint32_t board, std::uint32_t offset);
void PokeRegister(std::uint32_t board, std::uint32_t offset, std::uint32_t value);
// A host store to BAR 0 that reached the register file as plain memory, for
// a driver that maps BAR 0 into another process and watches it: the board
// acts on the register's value as it now stands, as on a store through the
// device seam, but stores nothing itself, so a newer host store is never
// overwritten. Returns the value acted on (0 without such a board).
std::uint32_t LandedStore(std::uint32_t board, std::uint32_t offset);

// The boards' time, for tests that must not depend on how soon a thread
// runs. UseManualClock stops the clock of the current world's boards at the
// present; AdvanceClock moves it on (by 0: only makes the boards look at host
// memory again) and returns once every board thread has done all that the
// new time lets it do. A manual clock never moves by itself, so a thread
// that waits for the host waits until the next AdvanceClock. The next world
// runs on steady time again.
void UseManualClock();
void AdvanceClock(std::int64_t nanoseconds);

// Open device handles, locked page ranges and DMA memory blocks, for leak
// checks.
struct ResourceCounts {
    std::uint32_t handles, pageLocks, dmaBlocks, deviceInfoSets;
};
ResourceCounts Resources();

// Per fault of the world, in the order the world lists them: the calls that
// matched it so far and whether it failed one. A loop that fails the n-th
// call in turn is done once a fault counted fewer than n calls.
struct FaultCount {
    std::uint32_t calls;
    bool fired;
};
std::vector<FaultCount> FaultCounts();

// What a per-board worker can wait on: returns kErrorOperationAborted when
// VemoCancelWait reaches the board of the handle, kWaitTimeout after the
// time-out, kErrorInvalidHandle for a handle that is not open.
std::uint32_t WaitForCancel(platform::Handle device, std::uint32_t milliseconds);

}  // namespace sim

// A driver for the four page-list and descriptor-memory commands whose
// replies a test scripts exactly, with every command recorded. It stands
// behind deviceCalls.DeviceIoControl for its lifetime, together with a set
// of open boards in libraryState that have no device behind them. What a
// world of the stand-in can give (refusals, hostile page lists) is tested
// there; this driver is kept for the replies no world gives: bus addresses
// that are the host address with a tag, so each descriptor word (at every
// remainder of the descriptor block) is known in advance; a command that
// fails from its nth call on and recovers within the test; and boards whose
// BAR 0 is plain memory that no board model changes, with channel counts
// beyond any board's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "board/driver_protocol.h"
#include "board/library_state.h"
#include "platform/device.h"
#include "support/device_override.h"

namespace board::test {

struct DriverCommand {
    std::uint32_t code;
    platform::Handle device;
    std::vector<std::uint8_t> input;
};

// Tags that make a reported bus address differ from the host address in
// both halves while keeping its low bits (and so its remainder modulo 32).
inline constexpr std::uint64_t kPageBusTag = 0x8000000000000000ull;
inline constexpr std::uint64_t kBlockBusTag = 0x4000000000000000ull;

class ScriptedDriver {
public:
    ScriptedDriver();
    ~ScriptedDriver();
    ScriptedDriver(ScriptedDriver const&) = delete;
    ScriptedDriver& operator=(ScriptedDriver const&) = delete;

    // Remainder modulo 32 of the host (and bus) address of every descriptor
    // block handed out.
    std::uint32_t blockRemainder = 8;
    // Fails every command with this code from its nth call on (1: the next
    // one), with the given Windows error.
    void Fail(std::uint32_t code, std::uint32_t error, int nth = 1);
    void Recover(std::uint32_t code) { failures_.erase(code); }

    std::vector<DriverCommand> commands;
    std::vector<std::uint32_t> Codes() const;
    // What is still held: locked page lists (by user address) and blocks.
    std::size_t lockedLists() const { return locked_.size(); }
    std::size_t liveBlocks() const { return blocks_.size(); }
    // Commands that named something the driver did not hand out.
    int badRequests = 0;

    int Handle(platform::Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
               std::uint32_t outSize);

private:
    struct Failure {
        std::uint32_t error;
        int countdown;
    };
    std::map<std::uint32_t, Failure> failures_;
    std::map<std::uint64_t, std::uint32_t> locked_;  // user address -> pages
    std::map<std::uint64_t, void*> blocks_;          // host address as returned -> allocation
    support::DeviceCallsOverride override_;
    ScriptedDriver* outer_;
};

// `count` open boards in libraryState with `channels` DMA channels each and
// a BAR 0 of plain memory, no device behind them; the state is restored
// afterwards. Device handles are DeviceOf(board).
class OpenBoards {
public:
    static constexpr std::uint32_t kBar0Bytes = 0x3000;
    OpenBoards(std::uint32_t count, std::uint32_t channels);
    ~OpenBoards();
    OpenBoards(OpenBoards const&) = delete;
    OpenBoards& operator=(OpenBoards const&) = delete;

    static platform::Handle DeviceOf(std::uint32_t board) {
        return reinterpret_cast<platform::Handle>(std::uintptr_t{0x5A000} + board);
    }
    std::uint32_t* bar0(std::uint32_t board) { return bars_[board].data(); }
    std::uint32_t& Register(std::uint32_t board, std::uint32_t offset) { return bars_[board][offset / 4]; }

private:
    std::vector<BoardState> states_;
    std::vector<platform::Handle> handles_;
    std::unique_ptr<BarAddressRow[]> barRows_;
    std::vector<std::vector<std::uint32_t>> bars_;
    std::vector<platform::Handle> savedDeviceHandles_;
};

}  // namespace board::test

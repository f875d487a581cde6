// The simulated world behind the device seam: the driver's state (open
// handles, device information sets, locked pages, DMA memory, faults, logs)
// and its boards. One World exists at a time; device_calls.cpp holds it.
//
// Lock order: a Board's mutex and the World's memoryMutex are never held
// together except memoryMutex (shared) -> Board mutex in the engine; the
// World's mutex_ and logMutex_ are leaves, never held while calling a Board.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "board/driver_protocol.h"
#include "platform/device.h"
#include "sim/board_layout.h"
#include "sim/clock.h"
#include "sim/inspection.h"
#include "sim/paced_fifo.h"

namespace sim::detail {

class World;

// DmaStatus bits of the model. Active (inside 0xF0F98) while a channel runs;
// the others tell why it stopped.
inline constexpr std::uint32_t kStatusActive = 1u << 4;
inline constexpr std::uint32_t kStatusChainEnded = 1u << 0;
inline constexpr std::uint32_t kStatusBadDescriptorAddress = 1u << 1;
inline constexpr std::uint32_t kStatusBadDataAddress = 1u << 2;
inline constexpr std::uint32_t kStatusBadDescriptor = 1u << 5;
inline constexpr std::uint32_t kStatusStartRefused = 1u << 6;

class Board {
public:
    Board(World& world, std::uint32_t index, BoardConfig const& config, BoardLayout const& layout);
    ~Board();
    Board(Board const&) = delete;
    Board& operator=(Board const&) = delete;

    bool AllocateBars();
    BoardConfig const& config() const { return config_; }
    BoardLayout const& layout() const { return layout_; }
    std::uint32_t index() const { return index_; }
    std::uint8_t* bar(std::uint32_t b) const { return bars_[b]; }

    // A host load of width bytes (1, 2, 4 or 8) at offset of BAR b: one
    // access of that width, all ones from a device that is gone.
    std::uint64_t OnHostRead(std::uint32_t b, std::uint32_t offset, std::uint32_t width) const;
    // A host store of width bytes at offset of BAR b. In BAR 0 the bytes land
    // and the board acts on the register value they made in one step under
    // the board's lock, so stores racing from two threads are each acted on
    // once, with their own value, in the order they reached the board.
    void OnHostStore(std::uint32_t b, std::uint32_t offset, std::uint32_t width, std::uint64_t value);
    // A host store to BAR 0 that reached the register file as plain memory:
    // the board acts on the register as it now stands, in one step under its
    // lock, and stores nothing itself. Returns the value it acted on.
    std::uint32_t OnLandedStore(std::uint32_t offset);

    void HandleOpened();
    // The last open handle of the board went away: the driver's clean-up
    // stops its DMA channels and the board thread.
    void HandleClosed(bool last);

    void Cancel();
    std::uint32_t WaitForCancel(std::uint32_t milliseconds);

    BoardStats Stats() const;
    std::vector<StreamGap> Gaps() const;
    // The manual clock moved (or the host wants the board to look again):
    // returns once the board thread has done all that the clock's time lets
    // it do and waits for the next change.
    void ClockMoved();
    std::vector<RegisterWrite> Writes();
    void ClearWrites();
    std::uint32_t Peek(std::uint32_t offset) const;
    void Poke(std::uint32_t offset, std::uint32_t value);

private:
    struct Channel {
        bool running = false;
        std::atomic<bool> stopFlag{false};
        std::uint64_t generation = 0;
        std::uint64_t current = 0;  // bus address of the next descriptor
        std::uint64_t bytesSinceStart = 0;
        std::uint32_t status = 0;   // DmaStatus
        bool clearPending = false;  // status still active after a stop
        Clock::time_point clearAt{};
        bool advancing = false;  // the thread walks it without the mutex
        Clock::time_point startedAt{};

        // Owned by the board thread: the descriptors from `current` on that
        // it has seen free, each with the time it first saw it so (a start
        // counts as seeing the chain), in chain order.
        struct Free {
            Clock::time_point seen;
            std::uint64_t bytes;  // what it takes from the stream
        };
        std::deque<Free> ahead;
        std::uint64_t aheadFirst = 0;  // bus address of the first of them
        std::uint64_t aheadEnd = 0;    // bus address of the first descriptor past them
        std::uint64_t aheadBytes = 0;  // their bytes together
        bool aheadClosed = false;      // they reach the end of the chain
        std::uint64_t aheadGeneration = ~std::uint64_t{0};
        // How late the thread wrote each descriptor (by bus address) the last
        // time, after the engine it models: the host saw that completion so
        // much later than it would have on a board, and so hands the
        // descriptor back so much later.
        std::unordered_map<std::uint64_t, Clock::duration> lateBy;
        Clock::duration lastLate{};  // of the descriptor written last
    };

    // A stretch of the stream a descriptor receives.
    struct Piece {
        std::uint64_t streamOffset, length;
    };

    enum class Outcome { Progress, Blocked, NeedData, Ended, Fault };
    struct Walk {
        Outcome outcome = Outcome::Progress;
        std::uint64_t current = 0;
        std::uint64_t bytesSinceStart = 0;
        std::uint32_t descriptors = 0;
        Clock::time_point dataAt{};  // NeedData in paced mode: when the engine can write it
        bool dataAtKnown = false;
        // Paced: when the FIFO overflows unless the thread sees another
        // descriptor handed back; max() when it cannot.
        Clock::time_point horizon = Clock::time_point::max();
        std::uint32_t faultStatus = 0;
        std::string anomaly;
    };

    std::uint32_t Reg(std::uint32_t offset) const;
    void SetReg(std::uint32_t offset, std::uint32_t value);
    void HandleRegister(std::uint32_t offset, std::uint32_t value, std::unique_lock<std::mutex>& lock);
    void OnCaptureControl(std::uint32_t value);
    void OnDmaControl(std::uint32_t k, std::uint32_t value, std::unique_lock<std::mutex>& lock);
    void StartChannel(std::uint32_t k, std::uint32_t control);
    void StopChannelAndWait(std::uint32_t k, std::unique_lock<std::mutex>& lock);
    void SetStatus(std::uint32_t k, std::uint32_t status);
    void Wake();            // mutex held: a register store, a stop or quit for the board thread
    void RaiseDataError();  // mutex held
    double RateFor(std::uint32_t control) const;
    bool AnyChannelRunning() const;
    void EnsureThread();
    void StopThread(std::unique_lock<std::mutex>& lock);

    // ---- the paced source and the board's FIFO (mutex held) ----
    std::uint64_t Produced(Clock::time_point t) const;
    // When the source has produced `streamBytes` bytes; max() if never at
    // the current rate.
    Clock::time_point WhenProduced(std::uint64_t streamBytes) const;
    // Takes what the source produced up to t into the FIFO, the engine taking
    // `taken` bytes out (a descriptor's bytes stream through to host memory);
    // what does not fit is lost, and the loss and the data error are one
    // step.
    void Settle(Clock::time_point t, std::uint64_t taken);
    // Settles the FIFO at t when the engine takes nothing (no channel runs,
    // or it found a descriptor the host had not handed back).
    void SettleIdle(Clock::time_point t);
    // Hands the next `length` bytes of the stream (skipping lost stretches)
    // to a descriptor the engine has known free since `seen`. False while the
    // engine cannot write them yet: with *at the time it can, or *atKnown
    // false until a register store.
    // On success *wrote is the engine's moment for it.
    bool TakeStream(std::uint64_t length, Clock::time_point seen, std::vector<Piece>& pieces, Clock::time_point* at,
                    bool* atKnown, Clock::time_point* wrote);
    // When the FIFO overflows if the engine takes `ahead` more bytes and no
    // more; max() when the source never fills it. A FIFO that overflows
    // already, with nothing ahead, gives the moment it began to.
    Clock::time_point Horizon(std::uint64_t ahead) const;
    Clock::time_point Now() const;
    // Extends ch.ahead by the descriptors past it that the host has handed
    // back, seen at `seen`. memoryMutex held shared, the board mutex not.
    void ScanAhead(Channel& ch, Clock::time_point seen);
    // Writes `pieces` of the stream to host memory the way a DMA engine
    // does, past the board's own caches.
    void WriteStream(std::vector<Piece> const& pieces, std::uint8_t* target);

    void Run();
    bool ServiceStops(Clock::time_point now);
    Walk Advance(Channel& ch, std::uint64_t generation, Clock::time_point startedAt, std::uint64_t current,
                 std::uint64_t bytesSinceStart);
    bool IsErrorHalf(std::uint64_t half) const;

    World& world_;
    std::uint32_t const index_;
    BoardConfig const config_;
    BoardLayout const layout_;
    std::uint32_t const channels_;
    bool const paced_;
    // Whole 16-byte words of the board's FIFO.
    std::uint64_t const fifoCapacity_;
    Clock::duration const maxLag_;
    LinkTiming const link_;
    std::array<std::uint8_t*, kBarSlots> bars_{};

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the board thread: register writes, stops, quit
    std::uint64_t wakeCalls_ = 0;   // Wake() calls, under the mutex
    std::condition_variable ack_;   // the writer waiting for a stop at a descriptor boundary
    std::thread thread_;
    bool quit_ = false;
    std::atomic<int> openHandles_{0};
    std::array<Channel, kMaxDmaChannels> ch_;
    std::array<std::uint32_t, kMaxDmaChannels> dmaControlShadow_{};
    std::uint32_t captureControlShadow_ = 0;
    std::atomic<std::uint32_t> captureStatus_{0};

    // The stream since its last enable, under the mutex. Stream offsets
    // count every byte the source produced, lost ones included.
    bool streamEnabled_ = false;
    double bytesPerSecond_ = 0;
    paced::RateSteps rates_;     // paced: from the enable on, pruned behind settledAt_
    std::uint64_t cursor_ = 0;   // stream offset of the next byte for a descriptor
    std::uint64_t settled_ = 0;  // paced: stream bytes produced up to settledAt_
    Clock::time_point settledAt_{};
    std::uint64_t fifoLevel_ = 0;     // bytes waiting in the FIFO
    std::deque<StreamGap> fifoGaps_;  // lost stretches between cursor_ and settled_
    // The engine in virtual time: when the link has carried its last
    // descriptor, which is when a continuously running engine wrote it.
    Clock::time_point linkFreeAt_{};
    Clock::time_point enabledAt_{};
    std::uint64_t deliveredSinceEnable_ = 0;
    Clock::time_point lastDeliveryAt_{};
    std::int64_t largestLagNanos_ = 0;  // since the enable: the thread behind the virtual engine
    bool lagReported_ = false;
    Clock::time_point rearmAt_{};  // the last rising edge of the re-arm bit
    std::vector<StreamGap> gapLog_;
    unsigned pollMicros_ = 0;            // owned by the board thread
    std::vector<std::uint8_t> staging_;  // owned by the board thread
    // The manual clock's handshake: moves counted, and the last move the
    // thread had caught up with when it went to sleep.
    std::uint64_t clockMoves_ = 0, idleAtMove_ = 0;
    std::condition_variable idle_;

    std::vector<RegisterWrite> writes_;

    std::mutex cancelMutex_;
    std::condition_variable cancelled_;
    std::uint64_t cancelGeneration_ = 0;

    std::atomic<std::uint64_t> descriptors_{0}, dataErrors_{0}, rearms_{0}, cancels_{0}, wakes_{0};
    // Under the mutex: a descriptor's bytes count as delivered when it takes
    // them, so produced = delivered + lost + fifoLevel_ at every look.
    std::uint64_t bytesDelivered_ = 0, bytesProduced_ = 0, bytesLost_ = 0, bytesLostSinceRearm_ = 0;
};

class World {
public:
    static std::unique_ptr<World> Create(WorldConfig const& config, std::string* error);
    ~World();
    World(World const&) = delete;
    World& operator=(World const&) = delete;

    // ---- the device seam (platform::DeviceCalls) ----
    platform::DevInfoSet GetClassDevs(platform::Guid const* guid, std::uint32_t flags);
    int EnumDeviceInfo(platform::DevInfoSet set, std::uint32_t index, platform::DevInfoData* data);
    int GetRegistryProperty(platform::DevInfoSet set, platform::DevInfoData* data, std::uint32_t property,
                            std::uint32_t* type, std::uint8_t* buffer, std::uint32_t size, std::uint32_t* required);
    int EnumInterfaces(platform::DevInfoSet set, platform::DevInfoData* data, platform::Guid const* guid,
                       std::uint32_t index, platform::DeviceInterfaceData* interfaceData);
    int GetInterfaceDetail(platform::DevInfoSet set, platform::DeviceInterfaceData* interfaceData, void* detail,
                           std::uint32_t size, std::uint32_t* required, platform::DevInfoData* data);
    int DestroyList(platform::DevInfoSet set);
    platform::Handle Open(char const* path);
    int IoControl(platform::Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                  std::uint32_t outSize, std::uint32_t* returned);
    int Close(platform::Handle device);

    // The board and BAR behind a host address, for the memory accessors.
    struct BarHit {
        Board* board;
        std::uint32_t bar;
        std::uint32_t offset;
    };
    bool FindBar(void const volatile* address, std::size_t width, BarHit* hit) const;

    // Host memory the board may reach at [bus, bus + length): inside one
    // page-list entry of a locked range (one page, or the pages one entry
    // describes as contiguous) or inside one DMA memory block; null
    // otherwise. memoryMutex held shared.
    std::uint8_t* Translate(std::uint64_t bus, std::size_t length) const;
    std::shared_mutex memoryMutex;

    void Anomaly(std::string text);
    std::vector<std::string> Anomalies();
    void ClearAnomalies();
    std::vector<IoctlRecord> IoctlLog();
    void ClearIoctlLog();
    ResourceCounts Resources();
    std::vector<FaultCount> FaultCounts();

    // The boards' clock: steady time, or, for tests, a manual clock that
    // stands still between AdvanceClock calls.
    Clock::time_point Now() const { return manualClock_.load() ? ManualTime(manualNanos_.load()) : Clock::now(); }
    bool ManualClock() const { return manualClock_.load(); }
    void UseManualClock();
    void AdvanceClock(Clock::duration by);
    Board* BoardAt(std::uint32_t index) { return index < boards_.size() ? boards_[index].get() : nullptr; }
    Board* BoardOfHandle(platform::Handle device);
    WorldConfig const& config() const { return config_; }

private:
    struct OpenHandle {
        std::uint32_t board;
        std::array<std::uint32_t, kBarSlots> barMaps{};
    };
    struct InfoSet {
        std::vector<std::uint32_t> members;  // board indices
    };
    struct PageLock {
        platform::Handle owner;
        std::uintptr_t host;
        std::size_t size;
        std::uint64_t reportedFirstBus;
        std::uint32_t reportedCount;
        std::vector<std::uint64_t> runs;  // bus address of each entry's first byte
    };
    // The host bytes one page-list entry makes reachable at its bus address.
    struct PageRun {
        std::uintptr_t host;
        std::size_t length;
    };
    struct DmaBlock {
        platform::Handle owner;
        void* allocation;
        std::uintptr_t host;
        std::size_t size;
    };
    struct BarRange {
        std::uintptr_t begin, end;
        Board* board;
        std::uint32_t bar;
    };
    struct FaultState {
        FaultConfig config;
        std::uint32_t calls = 0;
        bool fired = false;
    };

    explicit World(WorldConfig const& config);
    // Whether a configured fault fails this call; counts the call for each
    // fault it matches.
    bool Faulted(Call call, std::optional<std::uint32_t> board, std::optional<std::uint32_t> offset,
                 std::uint32_t* error);
    InfoSet const* FindSet(platform::DevInfoSet set) const;
    std::uint32_t Dispatch(Call call, platform::Handle handle, Board& board, std::vector<std::uint8_t> const& in,
                           std::uint32_t outSize, std::vector<std::uint8_t>& reply);
    std::uint32_t ReadConfig(Board& board, std::vector<std::uint8_t> const& in, std::uint32_t outSize,
                             std::vector<std::uint8_t>& reply);
    std::uint32_t ResourceRecord(platform::Handle handle, Board& board, std::vector<std::uint8_t> const& in,
                                 std::uint32_t outSize, std::vector<std::uint8_t>& reply);
    std::uint32_t MapBar(platform::Handle handle, Board& board, bool add, std::vector<std::uint8_t> const& in,
                         std::uint32_t outSize, std::vector<std::uint8_t>& reply);
    std::uint32_t LockPages(platform::Handle handle, std::vector<std::uint8_t> const& in, std::uint32_t outSize,
                            std::vector<std::uint8_t>& reply);
    std::uint32_t UnlockPages(platform::Handle handle, std::vector<std::uint8_t> const& in, std::uint32_t outSize);
    std::uint32_t AllocDma(platform::Handle handle, std::vector<std::uint8_t> const& in, std::uint32_t outSize,
                           std::vector<std::uint8_t>& reply);
    std::uint32_t FreeDma(platform::Handle handle, std::vector<std::uint8_t> const& in, std::uint32_t outSize);
    void ReleaseMemoryOf(platform::Handle handle);
    // A free bus slot for one page-list entry; memoryMutex held exclusively.
    // False when none is left.
    bool NextBusSlot(std::uint64_t* bus);
    void DropRuns(PageLock const& lock);  // memoryMutex held exclusively
    void Log(IoctlRecord record);

    WorldConfig const config_;
    std::vector<std::unique_ptr<Board>> boards_;
    std::vector<BarRange> barRanges_;  // sorted, fixed after Create

    std::mutex mutex_;  // handles_, sets_, faults_, dmaAllocations_
    std::map<platform::Handle, OpenHandle> handles_;
    std::map<platform::DevInfoSet, InfoSet> sets_;
    std::vector<FaultState> faults_;
    std::uint32_t dmaAllocations_ = 0;

    // Guarded by memoryMutex.
    std::vector<PageLock> pageLocks_;
    std::map<std::uint64_t, PageRun> pageRuns_;  // by bus address
    std::uint64_t busSlotSequence_ = 0;
    std::vector<DmaBlock> dmaBlocks_;

    std::atomic<bool> manualClock_{false};
    std::atomic<Clock::rep> manualNanos_{0};

    std::mutex logMutex_;
    std::vector<IoctlRecord> ioctls_;
    std::vector<std::string> anomalies_;
};

// Sets the last error to `error` and answers the zero of a failed BOOL call.
int FailCall(std::uint32_t error);

// `v` in hexadecimal with a 0x, as the board's anomalies name addresses and
// register values.
std::string Hex(std::uint64_t v);

// Handle values never repeat within a process, so a handle of an earlier
// world (or one already closed) is refused.
platform::Handle NewHandleValue();

}  // namespace sim::detail

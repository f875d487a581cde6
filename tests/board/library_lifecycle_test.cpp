// Library start-up and shutdown against the stand-in: the driver check,
// the failures of the start-up and that each leaves the library usable,
// shutdown, and the console control handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "board/board_info.h"
#include "board/console_handler.h"
#include "board/library_lifecycle.h"
#include "board/register_access.h"
#include "board/registers.h"
#include "board_fixture.h"
#include "support/device_override.h"
#include "locks/lock_table_layout.h"
#include "locks/shared_lock_table.h"
#include "support/output_capture.h"
#include "platform/console_control.h"
#include "platform/named_objects.h"
#include "support/lock_support.h"
#include "support/os.h"

namespace board {
namespace {

using support::Printed;

// Pairs two helpers: ExpectFailedStart runs a start-up that must fail and checks that nothing is
// left of it, and ExpectUsableAgain then does a complete start and stop in a healthy world. Used
// one after the other, they also catch leftovers that the first helper does not look at.
class Lifecycle : public test::WorldTest {
protected:
    // Start-up fails, prints `printed` and leaves the library stopped.
    void ExpectFailedStart(std::uint32_t vendor, std::uint32_t result, std::string const& printed, char const* what) {
        std::uint32_t count = 77;
        BoardListEntry* list = nullptr;
        // 99 is no result of a start-up, so the value compared below has to come from the call.
        std::uint32_t got = 99;
        std::string const text = Printed([&] { got = OpenLibrary(vendor, 0, &count, &list); });
        EXPECT_EQ(got, result) << what;
        // Compared without buffer addresses, since the driver's failure lines contain one that
        // changes between runs.
        EXPECT_EQ(test::WithoutBufferAddresses(text), printed) << what;
        EXPECT_EQ(libraryState.lockRegistry, nullptr) << what;
        EXPECT_EQ(libraryState.boardCount, 0u) << what;
        EXPECT_EQ(libraryState.boardList, nullptr) << what;
        // The caller's list pointer must still be null, so no array of an abandoned start-up is
        // handed out.
        EXPECT_EQ(list, nullptr) << what;
        // Covers the device opened for the version check as well as boards opened before the
        // failure.
        EXPECT_EQ(sim::Resources().handles, 0u) << what;
    }
    // The library starts afresh on the default world.
    void ExpectUsableAgain(char const* what) {
        // Replaces the faulty world first, otherwise the same failure would simply occur again.
        Use(sim::DefaultWorld());
        std::uint32_t count = 0;
        BoardListEntry* list = nullptr;
        EXPECT_EQ(OpenLibrary(kVemoVendorId, 0, &count, &list), 0u) << what;
        EXPECT_EQ(count, 1u) << what;
        // Leaves the library stopped, which the next case needs because a second start-up without
        // a close is refused.
        EXPECT_EQ(CloseLibrary(), 0u) << what;
    }
};

TEST_F(Lifecycle, DriverVersionsAreComparedAsNumbers) {
    struct Case {
        std::uint32_t major, minor, revision;
        bool starts;
    } const cases[] = {{3, 8, 0, true},  {3, 9, 1, true},  {4, 0, 0, true},
                       {3, 10, 0, true}, {10, 0, 0, true}, {3, 7, 9, false}};
    for (Case const& c : cases) {
        sim::WorldConfig world = sim::DefaultWorld();
        world.driver.major = c.major;
        world.driver.minor = c.minor;
        world.driver.revision = c.revision;
        Use(world);
        std::string const version =
            std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.revision);
        if (c.starts) {
            EXPECT_EQ(OpenLibrary(kVemoVendorId, 0, &count_, &list_), 0u) << version;
            // Without this close, the next case would be refused as a second start-up and not
            // judged by its version.
            EXPECT_EQ(CloseLibrary(), 0u);
        } else {
            ExpectFailedStart(kVemoVendorId, 1,
                              "Driver version is not compatible, please update.\n"
                              "Min Driver version is 3.8.0\n\n"
                              "Current Driver version is " +
                                  version + "\n",
                              version.c_str());
        }
    }
}

// A handler list with no room left, and without the library's handler, so
// that its registration fails.
template <int N>
int Bystander(std::uint32_t) {
    // Zero says that the event was not handled, so it would go on to the next handler. Each value
    // of N gives a function of its own, which lets the list hold many of them at once.
    return 0;
}
constexpr platform::ConsoleCtrlHandler kBystanders[] = {
    Bystander<0>,  Bystander<1>,  Bystander<2>,  Bystander<3>,  Bystander<4>,  Bystander<5>,
    Bystander<6>,  Bystander<7>,  Bystander<8>,  Bystander<9>,  Bystander<10>, Bystander<11>,
    Bystander<12>, Bystander<13>, Bystander<14>, Bystander<15>, Bystander<16>,
};
// Leaves the loop at the first refusal, which is the proof that the list is full. If all
// bystanders are accepted there is still room, so the case would not test what it claims, and the
// test is failed here.
void FillHandlerList() {
    platform::SetConsoleCtrlHandler(ConsoleControlHandler, false);
    for (platform::ConsoleCtrlHandler h : kBystanders)
        if (!platform::SetConsoleCtrlHandler(h, true)) return;
    ADD_FAILURE() << "the handler list took every bystander";
}
void EmptyHandlerList() {
    // Also covers bystanders that were never accepted; the result of removing those is ignored.
    // The library's own handler is left for the next start-up to register.
    for (platform::ConsoleCtrlHandler h : kBystanders) platform::SetConsoleCtrlHandler(h, false);
}

// Names no named object can have: a folder that does not exist.
constexpr char kUnusableName[] = "/vemo_no_such_folder\\/object";
// Only one of the two names is spoiled in each of these helpers, so the start-up gets exactly as
// far as the object under test.
void UnusableMutexName() { locks::SetNamedObjectNamesForTesting(kUnusableName, locks::kSectionName); }
void UnusableSectionName() { locks::SetNamedObjectNamesForTesting(locks::kMutexName, kUnusableName); }
// Null for both goes back to the real names, which the start-up after each of these cases depends
// on.
void RealObjectNames() { locks::SetNamedObjectNamesForTesting(nullptr, nullptr); }

// Goes through the start-up step by step, from the driver check to the lock registry. A failure at
// a later step has more to undo, and each case is held to the same empty state.
TEST_F(Lifecycle, EveryStartUpFailureIsReportedAndUndone) {
    sim::WorldConfig noDriver = sim::DefaultWorld();
    noDriver.driver.present = false;
    sim::WorldConfig versionFails = sim::DefaultWorld();
    versionFails.faults = {test::Fault(sim::Call::VemoGetDriverVersion)};
    sim::WorldConfig scanFails = sim::DefaultWorld();
    scanFails.faults = {test::Fault(sim::Call::SetupDiEnumDeviceInfo)};
    sim::WorldConfig secondBoardFails = test::WorldOf({test::BoardAt(1), test::BoardAt(2)});
    sim::FaultConfig secondOpen = test::Fault(sim::Call::VemoGetResourceInfo);
    // Limits the fault to the second board. The first one is already open by then, so the start-up
    // has to close it again.
    secondOpen.board = 1;
    secondBoardFails.faults = {secondOpen};
    sim::WorldConfig noBar0 = sim::DefaultWorld();
    noBar0.boards[0].resourceKind = 3;
    std::string const e = std::to_string(test::kInjectedError);
    struct Case {
        char const* what;
        sim::WorldConfig world;
        std::uint32_t vendor;
        std::uint32_t result;
        std::string printed;
        // Null unless the failure comes from the process and not from the simulated world. prepare
        // runs just before the start-up and undo just after it.
        void (*prepare)() = nullptr;
        void (*undo)() = nullptr;
    } const cases[] = {
        {"driver not reachable", noDriver, kVemoVendorId, 1,
         "Fail to enumerate device#0\nPlease load the VEMO PCIe driver before using Ostrel API\n"},
        {"version unreadable", versionFails, kVemoVendorId, 1,
         test::FailureLine(0x822, 12, test::kInjectedError) +
             "Driver version is not compatible, please update.\nMin Driver version is 3.8.0\n\n"
             "Current Driver version is 0.0.0\n"},
        // Vendor 0 is refused before the scan, which would fail here.
        {"vendor 0", scanFails, 0, 2, ""},
        {"no device found", scanFails, kVemoVendorId, 1, ""},
        {"a board cannot be opened", secondBoardFails, kVemoVendorId, 1,
         test::FailureLine(0x3805, 208, test::kInjectedError) + "Failed to get resource info CODE=" + e + ".\n"},
        {"BAR 0 not mapped", noBar0, kVemoVendorId, 1, ""},
        {"console handler not registered", sim::DefaultWorld(), kVemoVendorId, 1, "", FillHandlerList,
         EmptyHandlerList},
        // The lock registry's own codes: 1 its mutex, 3 its section.
        {"lock registry mutex", sim::DefaultWorld(), kVemoVendorId, 1, "", UnusableMutexName, RealObjectNames},
        {"lock registry section", sim::DefaultWorld(), kVemoVendorId, 3, "", UnusableSectionName, RealObjectNames},
    };
    for (Case const& c : cases) {
        Use(c.world);
        if (c.prepare != nullptr) c.prepare();
        ExpectFailedStart(c.vendor, c.result, c.printed, c.what);
        // Has to run before the next line, because a full handler list or an unusable name would
        // make the healthy start fail too.
        if (c.undo != nullptr) c.undo();
        ExpectUsableAgain(c.what);
    }
}

TEST_F(Lifecycle, StartUpOpensEveryBoardAndListsIt) {
    // Differs from the first board in bus, device, function and channel count, so values stored
    // under the wrong index are noticed.
    sim::BoardConfig second = test::BoardAt(9);
    second.device = 2;
    second.function = 1;
    second.dmaChannels = 2;
    Use(test::WorldOf({test::BoardAt(3), second}));
    Open(2);
    // The caller receives the library's own array and not a copy. The library drops that array
    // when it closes, so the pointer must not be used after CloseLibrary.
    EXPECT_EQ(list_, libraryState.boardList);
    EXPECT_EQ(list_[0].bus, 3u);
    EXPECT_EQ(list_[1].bus, 9u);
    EXPECT_EQ(list_[1].device, 2u);
    EXPECT_EQ(list_[1].function, 1u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(list_[i].opened, 1u);
        EXPECT_TRUE(IsBoardOpen(i));
        EXPECT_NE(libraryState.barAddresses[i][0], nullptr);
        // A freshly opened board starts with -1 in this field and with no channel marked busy.
        EXPECT_EQ(libraryState.boardStates[i].firstWord, -1);
        EXPECT_EQ(libraryState.boardStates[i].busyChannels, 0u);
    }
    EXPECT_EQ(libraryState.boardStates[0].channelCount, 4u);
    // The count comes from each device: 2 as configured above, against 4 for the board left at its
    // defaults.
    EXPECT_EQ(libraryState.boardStates[1].channelCount, 2u);
    EXPECT_NE(libraryState.lockRegistry, nullptr);
}

// The refusal happens before anything is written. Neither the caller's variables nor the running
// library change, and the first caller can still close it.
TEST_F(Lifecycle, ASecondOpenBeforeTheCloseIsRefusedAndLeavesTheFirstAlone) {
    Use(sim::DefaultWorld());
    Open();
    BoardListEntry* const first = list_;
    // An unusual value, so that even writing the correct board count of 1 would be noticed.
    std::uint32_t count = 55;
    BoardListEntry* list = nullptr;
    EXPECT_EQ(OpenLibrary(kVemoVendorId, 0, &count, &list), 1u);
    EXPECT_EQ(count, 55u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(libraryState.boardList, first);
    EXPECT_EQ(libraryState.boardCount, 1u);
    EXPECT_TRUE(IsBoardOpen(0));
    // Still the one handle of board 0, so the refused call left no second one open.
    EXPECT_EQ(sim::Resources().handles, 1u);
    EXPECT_EQ(CloseLibrary(), 0u);
    EXPECT_EQ(sim::Resources().handles, 0u);
}

// The second close finds nothing to do and succeeds without a single command, so callers may close
// without first asking whether the library is running.
TEST_F(Lifecycle, CloseLibraryTwice) {
    Use(sim::DefaultWorld());
    Open();
    EXPECT_EQ(CloseLibrary(), 0u);
    // Shows that the first close really removed mappings; otherwise the empty log after the second
    // would prove little.
    EXPECT_FALSE(test::Commands(proto::kVemoUserModeRemove).empty());
    sim::ClearIoctlLog();
    EXPECT_EQ(CloseLibrary(), 0u);
    EXPECT_TRUE(sim::IoctlLog().empty());
    // Each array pointer is null after the close, which is how the second close can tell that
    // there is nothing left to release.
    LibraryState const& s = libraryState;
    EXPECT_EQ(s.boardCount, 0u);
    EXPECT_EQ(s.boardStates, nullptr);
    EXPECT_EQ(s.boardHandles, nullptr);
    EXPECT_EQ(s.barAddresses, nullptr);
    EXPECT_EQ(s.boardConditions, nullptr);
    EXPECT_EQ(s.boardLocks, nullptr);
    EXPECT_EQ(s.boardScratch, nullptr);
    EXPECT_EQ(s.boardList, nullptr);
    EXPECT_EQ(s.lockRegistry, nullptr);
    auto const resources = sim::Resources();
    EXPECT_EQ(resources.handles, 0u);
    EXPECT_EQ(resources.deviceInfoSets, 0u);
}

// Builds the state of a board with a running worker by hand, then checks that the shutdown cancels
// the wait, gets past the thread and clears the register bits named in closeClearMask.
TEST_F(Lifecycle, CloseLibraryStopsAPerBoardWorkerAndClearsItsRegisterBits) {
    Use(sim::DefaultWorld());
    Open();
    // No operation of the library starts a worker; a waitable handle that is
    // signalled at once stands for one that ends when its wait is cancelled.
    std::string const name = "/vemo_worker_" + std::to_string(platform::GetCurrentProcessId());
    // Created without an owner, so the first wait on it succeeds immediately. The process id in
    // its name keeps test processes that run side by side apart.
    platform::Handle const worker = platform::CreateMutexA(nullptr, false, name.c_str());
    ASSERT_NE(worker, nullptr);
    BoardState& state = libraryState.boardStates[0];
    state.workerRunning = 1;
    state.workerThread = worker;
    // The mask names the bits to clear. With 0xFF in the register and 0x0F in the mask, 0xFF &
    // ~0x0F leaves 0xF0, so bits outside the mask must survive.
    state.closeClearMask = 0x0000000Fu;
    sim::PokeRegister(0, reg::kCloseClearRegister, 0x000000FFu);
    // Empties the list of writes before the shutdown, so the single write expected below has to be
    // the library's own.
    sim::ClearRegisterWrites();

    EXPECT_EQ(CloseLibrary(), 0u);
    EXPECT_EQ(test::Commands(proto::kVemoCancelWait).size(), 1u);
    std::vector<sim::RegisterWrite> const writes = sim::RegisterWrites(0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, reg::kCloseClearRegister);
    EXPECT_EQ(writes[0].value, 0x000000F0u);
    EXPECT_EQ(sim::Resources().handles, 0u);

    platform::ReleaseMutex(worker);  // the wait obtained it
    platform::CloseHandle(worker);
    support::RemoveNamedObject(name);
}

// A shutdown that cannot go on leaves what it has not released in place, including the board
// count, the list and the lock registry. Once the obstacle is gone, a second call finishes the
// work.
TEST_F(Lifecycle, AShutdownThatStopsAtAFailureIsTakenUpByTheNextOne) {
    struct Case {
        char const* what;
        bool worker;
    } const cases[] = {
        // StopBoard refuses a device that is not open.
        {"worker of a board whose device is not open", true},
        {"board whose device is not open", false},
    };
    for (Case const& c : cases) {
        Use(sim::DefaultWorld());
        Open();
        // Kept aside because the slot is overwritten next; without it the device could be neither
        // closed nor put back.
        platform::Handle const device = libraryState.deviceHandles[0];
        libraryState.deviceHandles[0] = platform::kInvalidHandle;
        if (c.worker) {
            libraryState.boardStates[0].workerRunning = 1;
            libraryState.boardStates[0].workerThread = device;  // never waited for
        }
        EXPECT_EQ(CloseLibrary(), 1u) << c.what;
        EXPECT_EQ(libraryState.boardCount, 1u) << c.what;
        EXPECT_EQ(libraryState.boardList[0].opened, 1u) << c.what;
        EXPECT_NE(libraryState.lockRegistry, nullptr) << c.what;
        // The refusal comes before the command is sent, so a worker's wait has not been cancelled
        // halfway.
        EXPECT_TRUE(test::Commands(proto::kVemoCancelWait).empty()) << c.what;

        libraryState.deviceHandles[0] = device;
        // The thread field held the device handle as a placeholder, and it must not be waited on
        // once the shutdown gets that far. With a null thread the close succeeds, although
        // workerRunning is still 1.
        libraryState.boardStates[0].workerThread = nullptr;
        EXPECT_EQ(CloseLibrary(), 0u) << c.what;
        EXPECT_EQ(libraryState.boardCount, 0u) << c.what;
        EXPECT_EQ(libraryState.lockRegistry, nullptr) << c.what;
        EXPECT_EQ(sim::Resources().handles, 0u) << c.what;
    }
}

TEST_F(Lifecycle, ADisabledBoardIsCataloguedButNotCounted) {
    // The driver version is asked through the first interface of the class;
    // a disabled device's interface does not open, so here a device of
    // another vendor comes first and answers it (the vendor filter keeps it
    // out of the catalogue).
    Use(test::WorldOf({test::OtherVendorAt(1), test::DisabledAt(2)}));
    // Having no usable board is not a failure as long as the catalogue is not empty: the start-up
    // returns 0 and reports a count of 0.
    EXPECT_EQ(OpenLibrary(kVemoVendorId, 0, &count_, &list_), 0u);
    EXPECT_EQ(count_, 0u);
    EXPECT_EQ(libraryState.catalogue.count, 1u);
    EXPECT_EQ(libraryState.catalogue.entries[0].bus, 2u);
    // The device opened for the version question has been closed again, and the disabled board was
    // never opened.
    EXPECT_EQ(sim::Resources().handles, 0u);
}

// With disabled or foreign devices in between, board number, catalogue index and enumeration
// position all differ. The test follows each board number through the list, the board state, the
// board information and the configuration reads, and expects the same device everywhere.
TEST_F(Lifecycle, EachBoardOpensTheDeviceItsListEntryDescribes) {
    struct Case {
        char const* what;
        std::vector<sim::BoardConfig> boards;
        std::vector<std::uint32_t> boardBuses;  // bus of board 0, 1, ...
        std::vector<std::uint32_t> worldIndex;  // the stand-in's board behind board 0, 1, ...
    } const cases[] = {
        {"disabled board between two", {test::BoardAt(1), test::DisabledAt(2), test::BoardAt(3)}, {1, 3}, {0, 2}},
        {"disabled board behind the version source",
         {test::OtherVendorAt(7), test::DisabledAt(2), test::BoardAt(4), test::DisabledAt(5), test::BoardAt(6)},
         {4, 6},
         {2, 4}},
    };
    for (Case const& c : cases) {
        std::vector<sim::BoardConfig> boards = c.boards;
        // Gives each device a channel count of its position plus one, which serves as its
        // identity. The device at position 2 has 3 channels, so a board that reports 3 can only be
        // that one.
        for (std::size_t i = 0; i < boards.size(); ++i) boards[i].dmaChannels = static_cast<std::uint32_t>(i + 1);
        Use(test::WorldOf(boards));
        ASSERT_NO_FATAL_FAILURE(Open(static_cast<std::uint32_t>(c.boardBuses.size()))) << c.what;
        for (std::uint32_t b = 0; b < c.boardBuses.size(); ++b) {
            EXPECT_EQ(list_[b].bus, c.boardBuses[b]) << c.what;
            // If board 1 of the first case were taken from the disabled device at position 1, this
            // would be 2 instead of 3.
            EXPECT_EQ(libraryState.boardStates[b].channelCount, c.worldIndex[b] + 1) << c.what;
            BoardInfo info{};
            ASSERT_EQ(GetBoardInfo(b, &info, nullptr), 0) << c.what;
            EXPECT_EQ(info.bus, c.boardBuses[b]) << c.what;
            EXPECT_EQ(info.dmaChannelCount, c.worldIndex[b] + 1) << c.what;
            // Configuration reads for board b reach the stand-in's board behind it.
            sim::ClearIoctlLog();
            std::uint32_t word = 0;
            // This routine answers 1 for success, unlike GetBoardInfo above, which answers 0.
            ASSERT_EQ(ReadConfigDword(b, 0x08, &word), 1) << c.what;
            ASSERT_EQ(sim::IoctlLog().size(), 1u) << c.what;
            EXPECT_EQ(sim::IoctlLog()[0].board, c.worldIndex[b]) << c.what;
        }
        // From here on the log holds only what the shutdown sends, and those commands too may go
        // only to the devices behind the two boards.
        sim::ClearIoctlLog();
        EXPECT_EQ(CloseLibrary(), 0u) << c.what;
        for (sim::IoctlRecord const& r : sim::IoctlLog())
            EXPECT_TRUE(r.board == c.worldIndex[0] || r.board == c.worldIndex[1]) << c.what << " " << r.board;
        EXPECT_EQ(sim::Resources().handles, 0u) << c.what;
    }
}

// Windows uses 5 for logoff and 6 for system shutdown, and leaves 3 and 4 unused. The handler
// answers 0 to each, so the next handler gets its turn, and the board stays open.
TEST_F(Lifecycle, EventsOtherThanTheThreeArePassedOnAndChangeNothing) {
    Use(sim::DefaultWorld());
    Open();
    for (std::uint32_t event : {5u, 6u, 3u, 4u}) {
        EXPECT_EQ(ConsoleControlHandler(event), 0) << event;
        EXPECT_TRUE(sim::RegisterWrites(0).empty()) << event;
        EXPECT_EQ(libraryState.boardCount, 1u) << event;
        EXPECT_TRUE(IsBoardOpen(0)) << event;
    }
}

// Ctrl+C, Ctrl+Break and closing the console count as handled even when the library is not
// running, so the handler has to cope with absent arrays.
TEST_F(Lifecycle, ConsoleEventsWithNoBoardAreHandledAndDoNothing) {
    for (std::uint32_t event : {0u, 1u, 2u}) EXPECT_EQ(ConsoleControlHandler(event), 1) << event;
}

// Channel 2 of board 0 gives "dma_lock.0.2". The tests need the exact name, because the lock is
// found by a key made from it.
std::string LockName(std::uint32_t channel) { return "dma_lock.0." + std::to_string(channel); }

// Claims a lock for the calling thread. Another test process may hold the
// same lock for a moment, so the claim is retried for a while.
bool Claim(locks::SharedLockTable* table, std::string const& name) {
    // The deadline uses the steady clock, so a change of the system time cannot stretch or shorten
    // it.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!table->TryAcquire(name.c_str())) {
        // Gives up with false, so the caller's assertion fails instead of the test hanging on a
        // lock that never becomes free.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Which of the four channel locks the calling thread held when the first
// driver command of the shutdown went out.
bool heldAtShutdown[4];
// Set by the first command that finds a lock registry, so later commands do not overwrite the
// snapshot.
bool shutdownSeen = false;
platform::DeviceCalls beforeHook;
int SnapshotAtFirstCommand(platform::Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                           std::uint32_t outSize, std::uint32_t* returned, void* overlapped) {
    // The snapshot asks about the calling thread, so it is only meaningful if the shutdown runs on
    // the thread that claimed the locks. It is taken here because the registry is gone once the
    // shutdown has finished.
    if (!shutdownSeen && libraryState.lockRegistry != nullptr) {
        shutdownSeen = true;
        for (std::uint32_t k = 0; k < 4; ++k)
            heldAtShutdown[k] = libraryState.lockRegistry->IsHeldByCaller(locks::MakeLockKey(LockName(k).c_str()));
    }
    return beforeHook.DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
}

// Follows one event through the whole path: capture is switched off, started channels are stopped,
// locks of idle channels are released, and only then is the library closed. The handler is called
// directly, on the thread that holds the locks.
TEST_F(Lifecycle, CtrlCStopsEveryChannelReleasesTheIdleLocksAndClosesTheLibrary) {
    // A table of the test's own: the channel locks of the real one belong to
    // whatever captures run beside the test.
    support::PrivateObjects lockObjects;
    Use(sim::DefaultWorld());
    Open();
    ASSERT_EQ(libraryState.boardStates[0].channelCount, 4u);
    // Channels 0, 1 and 3 are started; channel 2 is not, but still busy.
    std::uint32_t const control[4] = {0x01000009u, 0x02003FF9u, 0x02000008u, 0x01000001u};
    // Bit 0 is the start bit. It is set in the values ending in 9, 9 and 1 and clear in channel
    // 2's value, which ends in 8.
    for (std::uint32_t k = 0; k < 4; ++k) sim::PokeRegister(0, reg::DmaChannelOffset(k, reg::kDmaControl), control[k]);
    // Keeps channel 2 active although its start bit is clear, so its lock must be treated
    // differently from the others.
    sim::PokeRegister(0, reg::DmaChannelOffset(2, reg::kDmaStatus), 0x8u);
    // All four are held beforehand, so a lock found free in the snapshot was released by the
    // handler and not simply unused.
    for (std::uint32_t k = 0; k < 4; ++k) ASSERT_TRUE(Claim(libraryState.lockRegistry, LockName(k))) << k;
    sim::ClearRegisterWrites();

    int handled = -1;
    {
        support::DeviceCallsOverride hook;
        // Saved before the entry is replaced, because the snapshot function forwards through this
        // copy.
        beforeHook = hook.saved();
        shutdownSeen = false;
        hook.calls().DeviceIoControl = SnapshotAtFirstCommand;
        handled = ConsoleControlHandler(platform::kCtrlCEvent);
    }

    EXPECT_EQ(handled, 1);
    std::vector<sim::RegisterWrite> const writes = sim::RegisterWrites(0);
    // One write for capture control and one for each of the three started channels. Channel 2 gets
    // none, since its start bit is already clear.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].offset, reg::kCaptureControl);
    EXPECT_EQ(writes[0].value, 0u);
    // The channel registers lie 0x40 apart: 0x41C, 0x45C, 0x49C and 0x4DC. The missing 0x49C is
    // channel 2.
    EXPECT_EQ(writes[1].offset, 0x41Cu);
    // Only the start bit is taken away, 0x01000009 becoming 0x01000008. The other bits of the
    // channel's settings must come through unchanged.
    EXPECT_EQ(writes[1].value, 0x01000008u);
    EXPECT_EQ(writes[2].offset, 0x45Cu);
    EXPECT_EQ(writes[2].value, 0x02003FF8u);
    EXPECT_EQ(writes[3].offset, 0x4DCu);
    EXPECT_EQ(writes[3].value, 0x01000000u);
    for (sim::RegisterWrite const& w : writes) EXPECT_EQ(w.width, 4u);
    // Without a snapshot the array would still be all false, and three of the four checks below
    // would pass for the wrong reason.
    ASSERT_TRUE(shutdownSeen);
    EXPECT_FALSE(heldAtShutdown[0]);
    EXPECT_FALSE(heldAtShutdown[1]);
    EXPECT_TRUE(heldAtShutdown[2]);  // active: not released
    EXPECT_FALSE(heldAtShutdown[3]);
    // The lock that was kept does not hold up the close: the library is stopped completely,
    // although channel 2 was still active.
    EXPECT_EQ(libraryState.boardCount, 0u);
    EXPECT_EQ(libraryState.lockRegistry, nullptr);
    EXPECT_EQ(sim::Resources().handles, 0u);
}

// A console event that arrives while another thread opens or closes the
// library or reads a board's information. That thread is held inside its
// first command of one code until the event's thread has begun, and for a
// moment after, so that an event that did not wait would release the arrays
// under it.
std::atomic<std::uint32_t> holdCode{0};  // 0: nothing (more) to hold
// Atomic because three threads take part: the one making the library call, the one delivering the
// event, and the test that waits between the two.
std::atomic<bool> held{false};
std::atomic<bool> eventBegun{false};
platform::DeviceCalls beforeHold;
int HoldFirstCommand(platform::Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize, std::uint32_t* returned, void* overlapped) {
    std::uint32_t expected = code;
    // The exchange succeeds only for the chosen code and sets holdCode to 0 in the same step, so
    // just one command is held. The test for 0 keeps a command with code 0 from matching the idle
    // value.
    if (code != 0 && holdCode.compare_exchange_strong(expected, 0)) {
        held = true;
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits for a limited time, so an event thread that never starts gives a failed test and
        // not an endless one.
        while (!eventBegun && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // eventBegun is set just before the handler is called, so the event's thread needs this
        // extra time to get into the handler and collide with the held call.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return beforeHold.DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
}

// For each of three library calls, the event must not start its shutdown until the call under way
// has finished. Afterwards the library is closed whichever thread closed it, and nothing has been
// released twice.
TEST_F(Lifecycle, AConsoleEventWaitsForTheCallUnderWay) {
    enum class Call { open, close, boardInfo };
    struct Case {
        char const* what;
        Call call;
        std::uint32_t heldAt;
    } const cases[] = {
        {"while a board opens", Call::open, proto::kVemoGetResourceInfo},
        {"while a board closes", Call::close, proto::kVemoGetResourceInfo},
        {"while board information is read", Call::boardInfo, proto::kVemoReadConfig},
    };
    for (Case const& c : cases) {
        Use(sim::DefaultWorld());
        // The number of mappings that have to be removed. When the call itself opens the board
        // there is nothing to count yet, so that case is counted from the log at the end.
        std::size_t mapped = 0;
        if (c.call != Call::open) {
            ASSERT_NO_FATAL_FAILURE(Open());
            for (void* bar : libraryState.barAddresses[0]) mapped += bar != nullptr ? 1 : 0;
        }
        auto hold = std::make_unique<support::DeviceCallsOverride>();
        beforeHold = hold->saved();
        held = false;
        eventBegun = false;
        // Set only after the preparing Open, whose own commands would otherwise be held, and
        // before the hook goes in.
        holdCode = c.heldAt;
        hold->calls().DeviceIoControl = HoldFirstCommand;
        std::uint32_t result = 99;
        int handled = -1;
        std::string const printed = support::Printed([&] {
            std::thread host([&] {
                BoardInfo info{};
                VersionInfo version{};
                switch (c.call) {
                    case Call::open: result = OpenLibrary(kVemoVendorId, 0, &count_, &list_); break;
                    case Call::close: result = CloseLibrary(); break;
                    case Call::boardInfo: result = static_cast<std::uint32_t>(GetBoardInfo(0, &info, &version)); break;
                }
            });
            auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // The event is sent only once the other thread is inside its command; an earlier one
            // would find no call to wait for.
            while (!held && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::thread event([&] {
                eventBegun = true;
                handled = ConsoleControlHandler(platform::kCtrlCEvent);
            });
            // Both threads are joined inside the capture, so all their output is included and the
            // variables they write are complete before they are read.
            host.join();
            event.join();
        });
        hold.reset();
        // Without this, a call that never sent the chosen command would pass without having met
        // the event at all.
        EXPECT_TRUE(held) << c.what;
        EXPECT_EQ(result, 0u) << c.what;
        // Also 1 in the close case, where the event may find the library already stopped by the
        // other thread.
        EXPECT_EQ(handled, 1) << c.what;
        // Every command went to an open device and each mapping was removed
        // once: by the close, or by the event after the open or the read.
        EXPECT_EQ(printed, "") << c.what;
        if (c.call == Call::open) mapped = test::Commands(proto::kVemoUserModeAdd).size();
        // Keeps the next comparison from passing as 0 equals 0.
        EXPECT_NE(mapped, 0u) << c.what;
        // More removals than mappings would mean that both threads took the board down, fewer that
        // one mapping was left behind.
        EXPECT_EQ(test::Commands(proto::kVemoUserModeRemove).size(), mapped) << c.what;
        EXPECT_EQ(libraryState.boardCount, 0u) << c.what;
        EXPECT_EQ(libraryState.lockRegistry, nullptr) << c.what;
        EXPECT_EQ(sim::Resources().handles, 0u) << c.what;
    }
}

}  // namespace
}  // namespace board

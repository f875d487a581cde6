// RunStream and PCI_Status keep their open-to-close spans apart without
// waiting: whoever finds the span taken answers at once, through the
// exported functions, and leaves the session that holds it alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "api/library_span.h"
#include "board/register_access.h"
#include "board/registers.h"
#include "board_fixture.h"
#include "output_capture.h"
#include "platform/device.h"
#include "vemostream.h"

namespace api {
namespace {

std::atomic<int> enumerations{0};
platform::DevInfoSet CountingGetClassDevs(platform::Guid const*, char const*, void*, std::uint32_t) {
    ++enumerations;
    platform::SetLastError(platform::kErrorInvalidParameter);
    return platform::kInvalidHandle;
}

TEST(LibrarySpan, OneHolderAtATime) {
    ASSERT_TRUE(TryEnterLibrarySpan());
    EXPECT_FALSE(TryEnterLibrarySpan());
    {
        LibrarySpan second;
        EXPECT_FALSE(second.entered());
    }
    EXPECT_FALSE(TryEnterLibrarySpan());  // the refused scope gave nothing back
    LeaveLibrarySpan();
    {
        LibrarySpan span;
        EXPECT_TRUE(span.entered());
    }
    EXPECT_TRUE(TryEnterLibrarySpan());
    LeaveLibrarySpan();
}

// Runs an export on another thread, as a second host thread would call it.
// A call that waits for the span instead of answering is let go by giving
// the span back, so a failing test ends instead of hanging.
template <class F>
auto FromAnotherThread(F call) {
    auto answer = std::async(std::launch::async, call);
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited for the span";
        LeaveLibrarySpan();
    }
    return answer.get();
}

TEST(LibrarySpan, ExportsDuringASessionAnswerBusyWithoutTouchingTheDriver) {
    platform::DeviceCalls const saved = platform::deviceCalls;
    platform::deviceCalls.SetupDiGetClassDevsA = CountingGetClassDevs;
    enumerations = 0;

    ASSERT_TRUE(TryEnterLibrarySpan());  // a session between its open and close
    EXPECT_EQ(FromAnotherThread(PCI_Status), kLinkStatusBusy);
    EXPECT_EQ(FromAnotherThread([] { return RunStream("1 1 200 1 1 busy.bin"); }), kRunStreamBusy);
    // A string that makes no request is answered by its scan, as always.
    EXPECT_EQ(FromAnotherThread([] { return RunStream("1 1 200 1 1"); }), -5);
    EXPECT_EQ(enumerations.load(), 0);
    LeaveLibrarySpan();

    // With the span free the query runs: here it finds no driver.
    float status = 0;
    board::test::Printed([&] { status = PCI_Status(); });
    EXPECT_EQ(status, -1.0f);
    EXPECT_GT(enumerations.load(), 0);
    EXPECT_TRUE(TryEnterLibrarySpan());  // and gave the span back
    LeaveLibrarySpan();
    platform::deviceCalls = saved;
}

class SpanDuringSession : public board::test::WorldTest {};

// What of the library state a session relies on while it runs.
struct OpenState {
    std::uint32_t boardCount;
    board::BoardListEntry* boardList;
    void* lockRegistry;
    platform::Handle boardHandle, deviceHandle;
    void* bar0;
    std::uint32_t channelCount;
    bool operator==(OpenState const&) const = default;
};

OpenState TakeOpenState() {
    board::LibraryState const& s = board::libraryState;
    return {s.boardCount, s.boardList,          s.lockRegistry, s.boardHandles[0], s.deviceHandles[0],
            s.barAddresses[0][0], s.boardStates[0].channelCount};
}

TEST_F(SpanDuringSession, AnOpenSessionIsLeftAsItWas) {
    Use(sim::DefaultWorld());
    ASSERT_TRUE(TryEnterLibrarySpan());
    ASSERT_NO_FATAL_FAILURE(Open());  // the session's own OpenLibrary
    // The board streams, as in a capture.
    std::uint32_t const streaming = board::reg::kCaptureStreamEnable;
    ASSERT_EQ(board::WriteBar(0, 0, board::reg::kCaptureControl, 4, &streaming, 4), board::kBarDone);
    sim::ClearRegisterWrites();
    OpenState const before = TakeOpenState();

    float status = 0;
    int run = 0;
    std::string const printed = board::test::Printed([&] {
        status = FromAnotherThread(PCI_Status);
        run = FromAnotherThread([] { return RunStream("1 1 200 1 1 second.bin"); });
    });
    EXPECT_EQ(status, kLinkStatusBusy);
    EXPECT_EQ(run, kRunStreamBusy);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(sim::IoctlLog().empty());
    EXPECT_TRUE(sim::RegisterWrites(0).empty());
    EXPECT_EQ(sim::PeekRegister(0, board::reg::kCaptureControl), streaming);
    EXPECT_TRUE(TakeOpenState() == before);
    EXPECT_EQ(before.boardList, list_);

    EXPECT_EQ(board::CloseLibrary(), 0u);
    LeaveLibrarySpan();
    // Once the session has closed, the query runs again.
    float after = 0;
    board::test::Printed([&] { after = PCI_Status(); });
    EXPECT_EQ(after, 4.08f);
}

}  // namespace
}  // namespace api

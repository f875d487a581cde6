// A PCI_Status or a second RunStream made while a session has the library
// open answers at once and leaves the session exactly as it was.
#include <gtest/gtest.h>

#include <string>

#include "support/another_thread.h"
#include "api/library_span.h"
#include "board/register_access.h"
#include "board/registers.h"
#include "board_fixture.h"
#include "support/output_capture.h"
#include "vemostream.h"

namespace api {
namespace {

using support::FromAnotherThread;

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
    return {s.boardCount,
            s.boardList,
            s.lockRegistry,
            s.boardHandles[0],
            s.deviceHandles[0],
            s.barAddresses[0][0],
            s.boardStates[0].channelCount};
}

TEST_F(SpanDuringSession, AnOpenSessionIsLeftAsItWas) {
    Use(sim::DefaultWorld());
    ASSERT_TRUE(TryEnterLibrarySpan());
    ASSERT_NO_FATAL_FAILURE(Open());  // the session's own OpenLibrary
    // The board streams, as in a capture.
    std::uint32_t const streaming = board::reg::kCaptureStreamEnable;
    ASSERT_EQ(board::WriteBar(0, 0, board::reg::kCaptureControl, 4, &streaming, 4), board::kDone);
    sim::ClearRegisterWrites();
    OpenState const before = TakeOpenState();

    float status = 0;
    int run = 0;
    std::string const printed = support::Printed([&] {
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
    support::Printed([&] { after = PCI_Status(); });
    EXPECT_EQ(after, 4.08f);
}

}  // namespace
}  // namespace api

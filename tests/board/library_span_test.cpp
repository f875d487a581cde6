// RunStream and PCI_Status keep their open-to-close spans apart without
// waiting: whoever finds the span taken answers at once, through the
// exported functions.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "api/library_span.h"
#include "support/another_thread.h"
#include "support/output_capture.h"
#include "platform/device.h"
#include "support/device_override.h"
#include "vemostream.h"

namespace api {
namespace {

using support::FromAnotherThread;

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

TEST(LibrarySpan, ExportsDuringASessionAnswerBusyWithoutTouchingTheDriver) {
    support::DeviceCallsOverride counting;
    counting.calls().SetupDiGetClassDevsA = CountingGetClassDevs;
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
    support::Printed([&] { status = PCI_Status(); });
    EXPECT_EQ(status, -1.0f);
    EXPECT_GT(enumerations.load(), 0);
    EXPECT_TRUE(TryEnterLibrarySpan());  // and gave the span back
    LeaveLibrarySpan();
}

}  // namespace
}  // namespace api

// The driver command channel against the stand-in driver: every code's
// failure line through an injected fault, and the driver version text.
#include <gtest/gtest.h>

#include <vector>

#include "board/discovery.h"
#include "board/driver_commands.h"
#include "board_fixture.h"
#include "support/output_capture.h"

namespace board {
namespace {

using support::Printed;

// Holds one device handle for the tests that talk to the driver without starting the library.
// Those that loop over several worlds close the handle and reset it to invalid at the end of each
// round, because OpenDevice overwrites it without closing the previous one.
class DriverCommands : public test::WorldTest {
protected:
    // A device handle of the first interface, as GetDriverVersionText gets one.
    void OpenDevice(sim::WorldConfig const& world) {
        Use(world);
        // The enumeration source is used because no catalogue has been filled at this point.
        device_ = OpenDevicePath(0, PathSource::enumeration);
        ASSERT_NE(device_, platform::kInvalidHandle);
        // Emptied after the open, so the tests count only the commands they send themselves.
        sim::ClearIoctlLog();
    }
    void TearDown() override {
        // Catches the handle of a test that ended early. The comparison keeps a handle that a loop
        // has already closed from being closed twice.
        if (device_ != platform::kInvalidHandle) platform::deviceCalls.CloseHandle(device_);
        test::WorldTest::TearDown();
    }
    platform::Handle device_ = platform::kInvalidHandle;
};

// Each case gets a new world in which exactly one command fails, so the printed line and the
// returned error can only come from that command.
TEST_F(DriverCommands, EveryFailureIsPrintedWithItsCommandNumberAndReturnsTheError) {
    struct Case {
        sim::Call call;
        std::uint32_t code;
        // Kept as text because the printed numbers follow no single pattern: some have the leading
        // 3, as in "3800", and others do not, as in "822".
        char const* number;
        std::uint32_t inSize, outSize;
    } const cases[] = {
        {sim::Call::VemoReadConfig, proto::kVemoReadConfig, "3800", 24, 4},
        {sim::Call::VemoGetResourceInfo, proto::kVemoGetResourceInfo, "3805", 1, 208},
        {sim::Call::VemoAllocDmaMemory, proto::kVemoAllocDmaMemory, "3807", 56, 56},
        {sim::Call::VemoFreeDmaMemory, proto::kVemoFreeDmaMemory, "3809", 56, 56},
        {sim::Call::VemoLockPageList, proto::kVemoLockPageList, "3811", 24, 40},
        {sim::Call::VemoClearPageList, proto::kVemoClearPageList, "813", 40, 24},
        {sim::Call::VemoGetDriverVersion, proto::kVemoGetDriverVersion, "822", 12, 12},
        {sim::Call::VemoUserModeAdd, proto::kVemoUserModeAdd, "3824", 208, 208},
        {sim::Call::VemoUserModeRemove, proto::kVemoUserModeRemove, "3825", 208, 208},
        {sim::Call::VemoCancelWait, proto::kVemoCancelWait, "828", 0, 0},
    };
    for (Case const& c : cases) {
        sim::WorldConfig world = sim::DefaultWorld();
        world.faults = {test::Fault(c.call)};
        OpenDevice(world);
        // 256 bytes hold the largest record of the table, which is 208. The alignment suits
        // records with 8-byte members.
        alignas(8) std::uint8_t in[256] = {};
        alignas(8) std::uint8_t out[256] = {};
        // A command without output passes a null pointer along with size 0, and the failure line
        // must show that pointer.
        void* outBuffer = c.outSize != 0 ? out : nullptr;
        std::uint32_t result = 0;
        std::string const printed = Printed([&] {
            result = SendDriverCommand(device_, c.code, c.inSize != 0 ? in : nullptr, c.inSize, outBuffer, c.outSize);
        });
        EXPECT_EQ(result, test::kInjectedError) << c.number;
        // The expected line names the command, the address and size of the output buffer, the 0
        // bytes returned and the error. It ends in a space and has no line break.
        char expected[128];
        std::snprintf(expected, sizeof expected, "(Cmd=%s, OBA=%s, OBS=%u, BR=0)=%u ", c.number,
                      test::Pointer(outBuffer).c_str(), c.outSize, test::kInjectedError);
        EXPECT_EQ(printed, expected);
        platform::deviceCalls.CloseHandle(device_);
        device_ = platform::kInvalidHandle;
    }
}

TEST_F(DriverCommands, ASucceedingCommandPrintsNothing) {
    OpenDevice(sim::DefaultWorld());
    // The same 12 bytes serve as request and reply, so the reply overwrites what was sent.
    proto::DriverVersionReply reply{};
    // Starts at 1 so that the 0 for success has to come from the call.
    std::uint32_t result = 1;
    EXPECT_EQ(Printed([&] {
                  result = SendDriverCommand(device_, proto::kVemoGetDriverVersion, &reply, sizeof reply, &reply,
                                             sizeof reply);
              }),
              "");
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(reply.major, 3u);
}

// This routine reports the opposite way from its neighbours: 1 means that the mapping was added
// and 0 that it failed. A caller that tests it for 0 as success would read it backwards.
TEST_F(DriverCommands, UserModeAddAnswersOneOrZero) {
    sim::WorldConfig world = sim::DefaultWorld();
    // Only the second add fails, so one test sees both answers on the same handle.
    world.faults = {test::Fault(sim::Call::VemoUserModeAdd, 2)};
    OpenDevice(world);
    proto::ResourceInfo record{};
    std::uint8_t request = proto::kResourceInfoRequest;
    // The record is filled by the driver first, because the add takes that description as its
    // input.
    ASSERT_EQ(VemoGetResourceInfo(device_, &request, 1, &record, sizeof record), 0u);
    record.barIndex = 0;
    EXPECT_EQ(VemoUserModeAdd(device_, &record, sizeof record, &record, sizeof record), 1u);
    std::string const printed =
        Printed([&] { EXPECT_EQ(VemoUserModeAdd(device_, &record, sizeof record, &record, sizeof record), 0u); });
    // The buffer address differs from run to run, so it is taken out before the lines are
    // compared.
    EXPECT_EQ(test::WithoutBufferAddresses(printed), test::FailureLine(0x3824, 208, test::kInjectedError));
    // The removal keeps the usual convention, where 0 is success.
    EXPECT_EQ(VemoUserModeRemove(device_, &record, sizeof record, &record, sizeof record), 0u);
}

// Sets the results of one injected error side by side. Three of the routines in the table pass the
// error on, while the add turns it into 0, so the error code itself is only visible in the printed
// line.
TEST_F(DriverCommands, EachRoutineHandsBackItsResultOfAFailure) {
    using Routine = std::uint32_t (*)(platform::Handle, void*, std::uint32_t, void*, std::uint32_t);
    struct Case {
        char const* what;
        sim::Call call;
        Routine routine;
        std::uint32_t inSize, outSize;
        std::uint32_t result;
    } const cases[] = {
        {"VemoReadConfig", sim::Call::VemoReadConfig, VemoReadConfig, 24, 4, test::kInjectedError},
        {"VemoGetResourceInfo", sim::Call::VemoGetResourceInfo, VemoGetResourceInfo, 1, 208, test::kInjectedError},
        {"VemoUserModeRemove", sim::Call::VemoUserModeRemove, VemoUserModeRemove, 208, 208, test::kInjectedError},
        {"VemoUserModeAdd", sim::Call::VemoUserModeAdd, VemoUserModeAdd, 208, 208, 0},
    };
    for (Case const& c : cases) {
        sim::WorldConfig world = sim::DefaultWorld();
        world.faults = {test::Fault(c.call)};
        OpenDevice(world);
        alignas(8) std::uint8_t in[208] = {};
        alignas(8) std::uint8_t out[208] = {};
        // 99 differs from each expected result, including the 0 of the add.
        std::uint32_t result = 99;
        Printed([&] { result = c.routine(device_, in, c.inSize, out, c.outSize); });
        EXPECT_EQ(result, c.result) << c.what;
        platform::deviceCalls.CloseHandle(device_);
        device_ = platform::kInvalidHandle;
    }
    sim::WorldConfig world = sim::DefaultWorld();
    world.faults = {test::Fault(sim::Call::VemoCancelWait)};
    Use(world);
    // Cancelling a wait takes a board number and not a handle, so unlike the routines above it
    // needs a started library.
    Open();
    std::uint32_t result = 99;
    Printed([&] { result = VemoCancelWait(0); });
    EXPECT_EQ(result, test::kInjectedError);
}

TEST_F(DriverCommands, CancelWaitGoesToTheBoardsHandleWithoutData) {
    Use(sim::DefaultWorld());
    Open();
    EXPECT_EQ(VemoCancelWait(0), 0u);
    auto const sent = test::Commands(proto::kVemoCancelWait);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].inSize, 0u);
    EXPECT_EQ(sent[0].outSize, 0u);
    EXPECT_EQ(sim::Stats(0).cancelWaits, 1u);
}

// The last case is the longest text possible: three numbers of 10 digits and 2 dots make 32
// characters, so the buffer needs at least 33 bytes with the terminator.
TEST_F(DriverCommands, VersionTextIsMajorMinorRevision) {
    struct Case {
        std::uint32_t major, minor, revision;
        char const* text;
    } const cases[] = {{3, 8, 0, "3.8.0"},
                       {2, 10, 7, "2.10.7"},
                       {4294967295u, 4294967295u, 4294967295u, "4294967295.4294967295.4294967295"}};
    for (Case const& c : cases) {
        sim::WorldConfig world = sim::DefaultWorld();
        world.driver.major = c.major;
        world.driver.minor = c.minor;
        world.driver.revision = c.revision;
        OpenDevice(world);
        char text[kDriverVersionTextCapacity];
        // Filled with a visible character so that a missing terminator cannot be hidden by zeros
        // already in the buffer.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(QueryDriverVersion(device_, text), 0);
        EXPECT_STREQ(text, c.text);
        platform::deviceCalls.CloseHandle(device_);
        device_ = platform::kInvalidHandle;
    }
}

// The result does not tell a caller that the query failed; only the text and the printed line do.
// At start-up this still ends in a refusal, because 0.0.0 is below the required minimum.
TEST_F(DriverCommands, AFailedVersionQueryReadsZeroAndStillSucceeds) {
    sim::WorldConfig world = sim::DefaultWorld();
    world.faults = {test::Fault(sim::Call::VemoGetDriverVersion)};
    OpenDevice(world);
    char text[kDriverVersionTextCapacity] = "unchanged";
    int result = -1;
    std::string const printed = Printed([&] { result = QueryDriverVersion(device_, text); });
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(text, "0.0.0");
    EXPECT_EQ(test::WithoutBufferAddresses(printed), test::FailureLine(0x822, 12, test::kInjectedError));
}

// The missing destination is noticed only after the driver has answered, so the command appears in
// the log even though the result is 1.
TEST_F(DriverCommands, AnAbsentDestinationStillSendsTheQuery) {
    OpenDevice(sim::DefaultWorld());
    EXPECT_EQ(QueryDriverVersion(device_, nullptr), 1);
    auto const sent = test::Commands(proto::kVemoGetDriverVersion);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].inSize, 12u);
    EXPECT_EQ(sent[0].outSize, 12u);
}

}  // namespace
}  // namespace board

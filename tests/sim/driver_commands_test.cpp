// The stand-in driver's command contract: every code with its record sizes,
// wrong sizes and unknown codes refused as a real driver refuses them, and
// configured faults reaching the caller with their error codes.
#include <functional>

#include "host_ring.h"

namespace sim::test {
namespace {

// The JSON in the later fault tests spells this error as 1117, so the constant and those strings
// have to change together.
constexpr std::uint32_t kInjected = platform::kErrorIoDevice;

// Tests that call Open leave their handle in h_ and TearDown closes it. A test that closes it
// early must set h_ back to kInvalidHandle, or TearDown closes the same handle twice.
class DriverCommandTest : public SimTest {
protected:
    // A failed ASSERT in a helper only returns from the helper, so callers wrap this in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void Open(WorldConfig const& world) {
        Use(world);
        h_ = OpenBoard();
        ASSERT_NE(h_, platform::kInvalidHandle);
    }
    // The handle is closed before the base class tears down, while the device layer it was opened
    // through is still set up.
    void TearDown() override {
        if (h_ != platform::kInvalidHandle) Dev().CloseHandle(h_);
        SimTest::TearDown();
    }
    platform::Handle h_ = platform::kInvalidHandle;
};

// Each row serves two purposes: its sizes are varied by one byte in the refusal test, and
// EveryCall turns it into a fault case sent with exactly these sizes. A new row therefore also
// changes the number of fault cases that is compared with kCallCount.
struct SizeCase {
    char const* name;
    std::uint32_t code;
    std::uint32_t inSize, outSize;  // the record sizes the driver takes
    bool largerOutputAccepted;      // the page list may be given more room than it needs
};

// VemoLockPageList's output is one 40-byte entry per page of a one-page
// buffer here; VemoClearPageList takes that list.
constexpr SizeCase kSizes[] = {
    {"VemoReadConfig", proto::kVemoReadConfig, 24, 4, false},
    {"VemoGetResourceInfo", proto::kVemoGetResourceInfo, 1, 208, false},
    {"VemoAllocDmaMemory", proto::kVemoAllocDmaMemory, 56, 56, false},
    {"VemoFreeDmaMemory", proto::kVemoFreeDmaMemory, 56, 56, false},
    {"VemoLockPageList", proto::kVemoLockPageList, 24, 40, true},
    {"VemoClearPageList", proto::kVemoClearPageList, 40, 24, false},
    {"VemoGetDriverVersion", proto::kVemoGetDriverVersion, 12, 12, false},
    {"VemoUserModeAdd", proto::kVemoUserModeAdd, 208, 208, false},
    {"VemoUserModeRemove", proto::kVemoUserModeRemove, 208, 208, false},
    {"VemoCancelWait", proto::kVemoCancelWait, 0, 0, false},
};

TEST_F(DriverCommandTest, EveryCodeRefusesWrongRecordSizesAndLeavesTheOutputAlone) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    for (SizeCase const& c : kSizes) {
        // Offsets added to the valid sizes. Each variant changes only one of the two, so a refusal
        // can be put down to that size alone.
        struct Variant {
            std::int32_t in, out;
        };
        std::vector<Variant> variants = {{-1, 0}, {+1, 0}, {0, +1}};
        // With an output size of 0, one byte less would wrap round to 4294967295, so that variant
        // is added only where there is an output.
        if (c.outSize > 0) variants.push_back({0, -1});
        // Drops {0, -1} from the end and then {0, +1} at index 2, which leaves the two input
        // variants. This counts on {0, -1} having been added, so a row with this flag needs an
        // output size above 0.
        if (c.largerOutputAccepted) variants.pop_back(), variants.erase(variants.begin() + 2);
        for (Variant v : variants) {
            // VemoCancelWait takes no input, so there is no shorter record to try.
            if (c.inSize == 0 && v.in < 0) continue;
            // The signed offset is converted to unsigned and the sum wraps to the intended value:
            // 24 with -1 gives 23.
            std::uint32_t in = c.inSize + v.in, out = c.outSize + v.out;
            // Both buffers are larger than the biggest size tried, 209, so even an oversized
            // request stays inside them. The 0xAB filling makes a stray write visible in the check
            // below.
            std::vector<std::uint8_t> input(512, 0), output(512, 0xAB);
            input[0] = 2;  // what VemoGetResourceInfo expects, harmless elsewhere
            // Starts at a value other than 0, so the check below passes only if the failed command
            // really reset the count.
            std::uint32_t returned = 99;
            EXPECT_EQ(Command(h_, c.code, input.data(), in, output.data(), out, &returned),
                      platform::kErrorInvalidParameter)
                << c.name << " in " << in << " out " << out;
            EXPECT_EQ(returned, 0u) << c.name;
            EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](std::uint8_t b) { return b == 0xAB; }))
                << c.name << " wrote into its output on failure";
        }
    }
    // A refused lock or allocation must not leave anything held, so both counts are still 0 after
    // all the variants.
    EXPECT_EQ(Resources().pageLocks, 0u);
    EXPECT_EQ(Resources().dmaBlocks, 0u);
}

// Copies the whole object, padding included, so the vector's size equals the record size and can
// be passed on as the input size.
template <typename T>
std::vector<std::uint8_t> Bytes(T const& record) {
    std::vector<std::uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

// Records of the right size whose contents a driver checks; the fields a
// driver must ignore are ignored.
TEST_F(DriverCommandTest, RecordContentsAreCheckedWhereTheDriverReliesOnThem) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    void* page = platform::VirtualAlloc(nullptr, proto::kPageSize, platform::kMemReserve | platform::kMemCommit,
                                        platform::kPageReadWrite);
    ASSERT_NE(page, nullptr);
    auto config = [](std::uint32_t offset, std::uint32_t count, std::uint32_t unused) {
        proto::ConfigRequest r{};
        r.offset = offset;
        r.byteCount = count;
        r.unused = unused;
        return Bytes(r);
    };
    // Describes exactly one page, which is why the lock cases below ask for 40 bytes of output, a
    // single list entry.
    auto lock = [page](std::uint8_t byte16, std::uint8_t byte17) {
        proto::PageLockRequest r{};
        r.userAddress = reinterpret_cast<std::uintptr_t>(page);
        r.size = proto::kPageSize;
        r.pageCount = 1;
        r.byte16 = byte16;
        r.byte17 = byte17;
        return Bytes(r);
    };
    struct Case {
        char const* what;
        std::uint32_t code;
        std::vector<std::uint8_t> in;
        std::uint32_t outSize;
        std::uint32_t expected;
    };
    std::uint32_t const kRefused = platform::kErrorInvalidParameter;
    // Every case has the right sizes, so a refusal can only come from the contents. The braces in
    // {2} and {1} build a vector holding that one byte, not a vector of that length, which gives
    // the query its input size of 1.
    Case const cases[] = {
        {"configuration read of 4 bytes", proto::kVemoReadConfig, config(0x08, 4, 0), 4, 0},
        {"configuration read with its last word set", proto::kVemoReadConfig, config(0x08, 4, 0xFFFFFFFFu), 4, 0},
        {"configuration read of 2 bytes", proto::kVemoReadConfig, config(0x08, 2, 0), 4, kRefused},
        {"configuration read of 8 bytes", proto::kVemoReadConfig, config(0x08, 8, 0), 4, kRefused},
        {"resource query with the byte 2", proto::kVemoGetResourceInfo, {2}, 208, 0},
        {"resource query with the byte 1", proto::kVemoGetResourceInfo, {1}, 208, kRefused},
        {"page lock with bytes 16 and 17 other than 0 and 1", proto::kVemoLockPageList, lock(1, 1), 40, kRefused},
        {"page lock with byte 17 clear", proto::kVemoLockPageList, lock(0, 0), 40, kRefused},
        {"page lock as the library sends it", proto::kVemoLockPageList, lock(0, 1), 40, 0},
    };
    for (Case const& c : cases) {
        std::vector<std::uint8_t> in = c.in, out(512, 0xAB);
        EXPECT_EQ(Command(h_, c.code, in.data(), static_cast<std::uint32_t>(in.size()), out.data(), c.outSize),
                  c.expected)
            << c.what;
    }
    // Three locks were sent and two refused. The count is read before the handle is closed, while
    // the successful lock is still held.
    EXPECT_EQ(Resources().pageLocks, 1u) << "only the page lock that succeeded holds pages";
    // The handle that locked the page is closed before the page is freed, and h_ is reset so that
    // TearDown does not close it again.
    Dev().CloseHandle(h_);
    h_ = platform::kInvalidHandle;
    platform::VirtualFree(page, 0, platform::kMemRelease);
}

TEST_F(DriverCommandTest, UnknownCodesAndMethodsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    proto::DriverVersionReply reply{};
    // Apart from an unused function number, 0 and all ones, two codes are damaged forms of a valid
    // one. In a Windows control code the low two bits hold the transfer method, which the OR
    // changes, and the upper half holds the device type, which the mask clears.
    for (std::uint32_t code : {proto::ControlCode(0x823, 0, 0), proto::kVemoGetDriverVersion | 2u,
                               proto::kVemoGetDriverVersion & 0xFFFFu, 0u, 0xFFFFFFFFu})
        EXPECT_EQ(Command(h_, code, reply, reply), platform::kErrorInvalidParameter) << std::hex << code;
}

TEST_F(DriverCommandTest, CommandsOnAHandleThatIsNotOpenFail) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    proto::DriverVersionReply reply{};
    // Keeps the old value for the command below, since h_ itself has to be reset once the handle
    // is closed.
    platform::Handle closed = h_;
    ASSERT_TRUE(Dev().CloseHandle(h_));
    h_ = platform::kInvalidHandle;
    EXPECT_EQ(Command(closed, proto::kVemoGetDriverVersion, reply, reply), platform::kErrorInvalidHandle);
    EXPECT_EQ(Command(platform::kInvalidHandle, proto::kVemoGetDriverVersion, reply, reply),
              platform::kErrorInvalidHandle);
}

TEST_F(DriverCommandTest, DriverVersionsOfEveryShapeAreReportedAsConfigured) {
    // 4294967295 is the largest 32-bit value, so the long version shows that no part is narrowed
    // or treated as signed on its way from the JSON to the reply.
    for (char const* version : {"3.8.0", "2.10.7", "0.0.0", "4294967295.4294967295.4294967295", "10.0.12"}) {
        std::string json = std::string(R"({"driver": {"version": ")") + version + R"("}, "boards": [{}]})";
        ASSERT_NO_FATAL_FAILURE(UseJson(json));
        // Each pass sets up a new world, so the handle is a local one closed at the end of the
        // pass, and h_ stays invalid.
        platform::Handle h = OpenBoard();
        ASSERT_NE(h, platform::kInvalidHandle);
        proto::DriverVersionReply reply{};
        ASSERT_EQ(Command(h, proto::kVemoGetDriverVersion, reply, reply), 0u);
        EXPECT_EQ(
            std::to_string(reply.major) + "." + std::to_string(reply.minor) + "." + std::to_string(reply.revision),
            version);
        Dev().CloseHandle(h);
    }
}

// ---- faults ------------------------------------------------------------------------

FaultConfig Fault(Call call, std::uint32_t nth = 0) {
    FaultConfig fault;
    fault.call = call;
    fault.error = kInjected;
    fault.nth = nth;
    return fault;
}

// Makes the call once, on board 0 of a default world, and returns the error
// it failed with (0: it succeeded).
using Invoke = std::function<std::uint32_t()>;

// The argument is evaluated before the body runs, so the error is read directly after the call
// being tested. In the lambdas below it is also read before the SetupCalls destructor makes
// another call that could replace it.
std::uint32_t LastErrorUnless(bool ok) { return ok ? 0 : platform::GetLastError(); }

// The result is stored before the handle is closed, so closing cannot alter it. If the board does
// not open, the value returned is neither 0 nor kInjected, so it cannot pass for a success or for
// the configured fault.
std::uint32_t WithOpenBoard(std::function<std::uint32_t(platform::Handle)> body) {
    platform::Handle h = OpenBoard();
    if (h == platform::kInvalidHandle) return 0xFFFFFFFFu;
    std::uint32_t result = body(h);
    Dev().CloseHandle(h);
    return result;
}

// Only the sizes are sure to be valid. The record is zeros after its first byte, so a command may
// still be refused for its contents, and callers can't expect 0 even without a fault.
std::uint32_t SendWithValidSizes(std::uint32_t code) {
    return WithOpenBoard([code](platform::Handle h) {
        for (SizeCase const& c : kSizes) {
            if (c.code != code) continue;
            std::vector<std::uint8_t> in(512, 0), out(512, 0);
            in[0] = 2;
            return Command(h, code, in.data(), c.inSize, out.data(), c.outSize);
        }
        return 0xFFFFFFFFu;
    });
}

// Holds a device information set for as long as the object lives, with the structures the
// enumeration calls fill in. A fault on the opening call leaves the set invalid, and the
// destructor then skips the destroy call.
struct SetupCalls {
    platform::DevInfoSet set;
    platform::DevInfoData info{};
    platform::DeviceInterfaceData iface{};
    std::vector<std::uint8_t> detail = std::vector<std::uint8_t>(264);
    SetupCalls() {
        set = Dev().SetupDiGetClassDevsA(&platform::kVemoInterfaceGuid, nullptr, nullptr, 0x12);
        // SetupAPI checks cbSize to tell which structure layout the caller uses, so it must be set
        // before the structure is passed in.
        info.cbSize = sizeof info;
        iface.cbSize = sizeof iface;
        // The detail structure states the size of its fixed part here, not the size of the whole
        // buffer; the 264 bytes are passed separately in the call.
        std::uint32_t cb = platform::kInterfaceDetailFixedSize;
        std::memcpy(detail.data(), &cb, 4);
    }
    ~SetupCalls() {
        if (set != platform::kInvalidHandle) Dev().SetupDiDestroyDeviceInfoList(set);
    }
};

struct FaultCase {
    Call call;
    Invoke invoke;
};

// Pairs each Call with a function that makes it and returns its error. The ten rows of kSizes and
// the eight cases added below give 18, and the fault test compares that with kCallCount, so a new
// Call without a case is noticed.
std::vector<FaultCase> EveryCall() {
    std::vector<FaultCase> cases;
    for (SizeCase const& c : kSizes)
        cases.push_back({*CallOfCode(c.code), [code = c.code] { return SendWithValidSizes(code); }});
    cases.push_back({Call::SetupDiGetClassDevsA, [] {
                         SetupCalls s;
                         return LastErrorUnless(s.set != platform::kInvalidHandle);
                     }});
    cases.push_back({Call::SetupDiEnumDeviceInfo, [] {
                         SetupCalls s;
                         return LastErrorUnless(Dev().SetupDiEnumDeviceInfo(s.set, 0, &s.info));
                     }});
    cases.push_back({Call::SetupDiGetDeviceRegistryPropertyA, [] {
                         SetupCalls s;
                         // Fills s.info, which the property query needs to name its device. The
                         // result is ignored because only the query's own error is reported.
                         Dev().SetupDiEnumDeviceInfo(s.set, 0, &s.info);
                         std::uint8_t buffer[255];
                         return LastErrorUnless(Dev().SetupDiGetDeviceRegistryPropertyA(
                             s.set, &s.info, platform::kSpdrpHardwareId, nullptr, buffer, sizeof buffer, nullptr));
                     }});
    cases.push_back({Call::SetupDiEnumDeviceInterfaces, [] {
                         SetupCalls s;
                         return LastErrorUnless(Dev().SetupDiEnumDeviceInterfaces(
                             s.set, nullptr, &platform::kVemoInterfaceGuid, 0, &s.iface));
                     }});
    cases.push_back({Call::SetupDiGetDeviceInterfaceDetailA, [] {
                         SetupCalls s;
                         // The detail call needs the interface this enumeration writes into
                         // s.iface, so the two have to stay in this order.
                         Dev().SetupDiEnumDeviceInterfaces(s.set, nullptr, &platform::kVemoInterfaceGuid, 0, &s.iface);
                         return LastErrorUnless(Dev().SetupDiGetDeviceInterfaceDetailA(s.set, &s.iface, s.detail.data(),
                                                                                       264, nullptr, &s.info));
                     }});
    cases.push_back({Call::SetupDiDestroyDeviceInfoList, [] {
                         // Opens the set by hand, because the destructor of SetupCalls would
                         // destroy it a second time.
                         platform::DevInfoSet set =
                             Dev().SetupDiGetClassDevsA(&platform::kVemoInterfaceGuid, nullptr, nullptr, 0x12);
                         return LastErrorUnless(Dev().SetupDiDestroyDeviceInfoList(set));
                     }});
    cases.push_back({Call::CreateFileA, [] {
                         platform::Handle h = OpenBoard();
                         if (h == platform::kInvalidHandle) return platform::GetLastError();
                         Dev().CloseHandle(h);
                         // The suffix keeps this return the same type as the one above, which a
                         // lambda without a stated return type requires.
                         return 0u;
                     }});
    cases.push_back({Call::CloseHandle, [] {
                         platform::Handle h = OpenBoard();
                         return LastErrorUnless(Dev().CloseHandle(h));
                     }});
    return cases;
}

TEST_F(DriverCommandTest, EachConfiguredFaultReachesTheCallerWithItsErrorCode) {
    std::vector<FaultCase> cases = EveryCall();
    ASSERT_EQ(cases.size(), static_cast<std::size_t>(kCallCount));
    for (FaultCase const& c : cases) {
        WorldConfig world = DefaultWorld();
        ASSERT_NO_FATAL_FAILURE(Use(world));
        // Shows that the error does not occur by itself, so its appearance below must come from
        // the fault. It compares with kInjected and not with 0 because some commands may fail here
        // for their contents.
        EXPECT_NE(c.invoke(), kInjected) << CallName(c.call) << " without the fault";
        // Changing the local configuration has no effect by itself; the second Use builds the
        // world that contains the fault.
        world.faults = {Fault(c.call)};
        ASSERT_NO_FATAL_FAILURE(Use(world));
        EXPECT_EQ(c.invoke(), kInjected) << CallName(c.call);
        EXPECT_EQ(c.invoke(), kInjected) << CallName(c.call) << " (always)";
    }
}

TEST_F(DriverCommandTest, FaultsFailAlwaysOnceOrOnTheNthCall) {
    struct Case {
        char const* when;
        std::vector<std::uint32_t> expected;  // results of five calls in a row
    };
    // The when text is pasted into the JSON unchanged, so the words bring their own quotes and the
    // numbers have none. With 3, the first two calls succeed, the third returns 1117 and the last
    // two succeed again.
    Case const cases[] = {
        {"\"always\"", {kInjected, kInjected, kInjected, kInjected, kInjected}},
        {"\"once\"", {kInjected, 0, 0, 0, 0}},
        {"1", {kInjected, 0, 0, 0, 0}},
        {"3", {0, 0, kInjected, 0, 0}},
    };
    for (Case const& c : cases) {
        // The world is set up again for each case, so every case counts its calls from the first.
        ASSERT_NO_FATAL_FAILURE(UseJson(std::string(R"({"boards": [{}], "faults": [{"command": "VemoGetDriverVersion",
            "error": 1117, "when": )") + c.when +
                                        "}]}"));
        platform::Handle h = OpenBoard();
        ASSERT_NE(h, platform::kInvalidHandle);
        std::vector<std::uint32_t> results;
        for (int i = 0; i < 5; ++i) {
            proto::DriverVersionReply reply{};
            results.push_back(Command(h, proto::kVemoGetDriverVersion, reply, reply));
        }
        EXPECT_EQ(results, c.expected) << c.when;
        Dev().CloseHandle(h);
    }
}

TEST_F(DriverCommandTest, FaultsCanBeLimitedToOneBoardAndOneConfigurationOffset) {
    // Boards are numbered from 0, so board 1 is the one on bus 4. The offset is written as a
    // hexadecimal string, as JSON has no hexadecimal numbers.
    ASSERT_NO_FATAL_FAILURE(UseJson(R"({"boards": [{"bus": 3}, {"bus": 4}],
        "faults": [{"command": "VemoReadConfig", "error": 1117, "board": 1, "offset": "0x34"}]})"));
    auto read = [](platform::Handle h, std::uint32_t offset) {
        proto::ConfigRequest request{};
        request.offset = offset;
        request.byteCount = 4;
        std::uint32_t value = 0;
        return Command(h, proto::kVemoReadConfig, &request, sizeof request, &value, 4);
    };
    platform::Handle first = OpenBoard(0), second = OpenBoard(1);
    ASSERT_NE(first, platform::kInvalidHandle);
    ASSERT_NE(second, platform::kInvalidHandle);
    // The first two reads each match only one of the limits, the offset or the board, and succeed.
    // Only the third matches both, so a fault that ignored either limit would be caught.
    EXPECT_EQ(read(first, 0x34), 0u);
    EXPECT_EQ(read(second, 0x30), 0u);
    EXPECT_EQ(read(second, 0x34), kInjected);
    Dev().CloseHandle(first);
    Dev().CloseHandle(second);
}

TEST_F(DriverCommandTest, TheLogRecordsEveryCommandWithItsOutcome) {
    ASSERT_NO_FATAL_FAILURE(Open(DefaultWorld()));
    // Drops whatever opening the board may have logged, so the entries below can be found by their
    // index.
    ClearIoctlLog();
    proto::DriverVersionReply reply{};
    Command(h_, proto::kVemoGetDriverVersion, reply, reply);
    // The pointer form lets the test state an input size of 11, one byte short of the record. The
    // command is refused but must still be logged, with the size as sent and the error returned.
    Command(h_, proto::kVemoGetDriverVersion, &reply, 11, &reply, 12);
    std::vector<IoctlRecord> log = IoctlLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, proto::kVemoGetDriverVersion);
    EXPECT_EQ(log[0].error, 0u);
    EXPECT_EQ(log[0].input.size(), 12u);
    EXPECT_EQ(log[1].inSize, 11u);
    EXPECT_EQ(log[1].error, platform::kErrorInvalidParameter);
}

}  // namespace
}  // namespace sim::test

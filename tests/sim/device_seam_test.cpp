// The default world through the device seam: what the library's start-up
// and discovery meet first.
#include "sim_fixture.h"

namespace sim::test {
namespace {

class DefaultWorldTest : public SimTest {};

TEST_F(DefaultWorldTest, EnumeratesOpensAndAnswersTheDriverVersion) {
    ResetWorld();  // the embedded default (no VEMO_SIM_CONFIG in tests)
    std::vector<std::string> paths = DevicePaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_NE(paths[0].find("ven_1556"), std::string::npos) << paths[0];

    platform::Handle h = OpenPath(paths[0]);
    ASSERT_NE(h, platform::kInvalidHandle);
    proto::DriverVersionReply version{};
    ASSERT_EQ(Command(h, proto::kVemoGetDriverVersion, version, version), 0u);
    EXPECT_EQ(version.major, 3u);
    EXPECT_EQ(version.minor, 8u);
    EXPECT_EQ(version.revision, 0u);
    EXPECT_EQ(Resources().handles, 1u);

    EXPECT_TRUE(Dev().CloseHandle(h));
    EXPECT_EQ(Resources().handles, 0u);
    EXPECT_EQ(Resources().deviceInfoSets, 0u);
    EXPECT_FALSE(Dev().CloseHandle(h));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
}

}  // namespace
}  // namespace sim::test

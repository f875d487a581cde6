#include <gtest/gtest.h>

#include <string>

#include "api/stream_arguments.h"
#include "vemostream.h"

namespace {

struct RunCase {
    char const* name;
    std::string args;
    int result;
    char const* output;
};

// Which strings reach a session and what the others return. The complete
// ones ask for a board report only (size 0, not verbose), which on the
// default world prints the line break after the board list and nothing else.
TEST(RunStream, AnswersIncompleteStringsWithTheNegatedCount) {
    std::string const n5 = "1 256 200 1 1 ";
    std::string const reportOnly = "1 0 200 1 0 ";
    RunCase const cases[] = {
        {"empty", "", 1, ""},
        {"spaces only", "   ", 1, ""},
        {"letters first", "run 1 2", 0, ""},
        {"commas", "1,256,200,1,1,out.bin", -1, ""},
        {"two numbers", "1 2", -2, ""},
        {"five numbers", "1 256 200 1 1", -5, ""},
        {"five numbers, path begins with a tilde", n5 + "~/out.bin", -5, ""},
        {"complete", reportOnly + "C:\\data\\run1.bin", 0, "\n"},
        {"259-character path", reportOnly + std::string(api::kMaxPathLength, 'p'), 0, "\n"},
    };
    for (RunCase const& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        int const result = RunStream(c.args.c_str());
        std::string const output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(output, c.output);
    }
}

TEST(RunStream, NullStringAnswersAsEmpty) { EXPECT_EQ(RunStream(nullptr), 1); }

TEST(RunStream, RefusesAPathLongerThan259Characters) {
    std::string const args = "1 256 200 1 1 " + std::string(api::kMaxPathLength + 1, 'p');
    testing::internal::CaptureStdout();
    int const result = RunStream(args.c_str());
    std::string const output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, api::kRunStreamPathTooLong);
    EXPECT_EQ(result, -6);
    EXPECT_EQ(output, "Output path longer than 259 characters.\n");
}

}  // namespace

/*
 * Checks how a text of five integers and a path is scanned into a StreamArguments record. Each
 * test fills a record with marker values, scans into it, then compares the returned count, the
 * converted fields and the fields that should have kept their markers. A fixed table gives
 * expected results, separate tests cover a null string and paths too long for the field, and the
 * last test compares generated strings with sscanf. The count follows sscanf: -1 for blank text, 0
 * when the first integer cannot be converted, 6 when the path was read too.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "api/stream_arguments.h"

namespace {

// Differs from the integers used in the table and from those the generator can build, which have
// at most four digits, so a field holding it was not written.
constexpr std::int32_t kUntouched = 0x5EED;

// For counts 0 to 5 the numbers list has exactly count entries; for -1 it is empty, and for 6 it
// has five, the sixth conversion being the path.
struct ScanCase {
    char const* name;
    std::string text;
    int count;
    std::vector<std::int32_t> numbers;  // the converted integers, in order
    std::string path;                   // when count is 6
};

api::StreamArguments Untouched() {
    api::StreamArguments a{};
    a.mode = a.size = a.bandwidth = a.haltOnError = a.verbose = kUntouched;
    std::snprintf(a.path, sizeof a.path, "untouched");
    return a;
}

std::vector<ScanCase> Cases() {
    std::string const n5 = "1 256 200 1 1 ";
    std::vector<std::int32_t> const v5 = {1, 256, 200, 1, 1};
    std::vector<ScanCase> cases = {
        {"empty", "", -1, {}, ""},
        {"spaces only", "    ", -1, {}, ""},
        {"white space only", " \t\r\n\v\f", -1, {}, ""},
        {"letters first", "abc 1 2 3 4 5 x", 0, {}, ""},
        {"lone sign", " -", 0, {}, ""},
        {"sign then space", "- 1 2 3 4 5 x", 0, {}, ""},
        {"commas", "1,256,200,1,1,out.bin", 1, {1}, ""},
        {"four numbers", "1 2 3 4", 4, {1, 2, 3, 4}, ""},
        {"fifth not a number", "1 2 3 4 -x out", 4, {1, 2, 3, 4}, ""},
        {"five numbers", "1 2 3 4 5", 5, {1, 2, 3, 4, 5}, ""},
        {"five numbers and a space", "1 2 3 4 5 ", 5, {1, 2, 3, 4, 5}, ""},
        {"five numbers and white space", "1 2 3 4 5 \t\n", 5, {1, 2, 3, 4, 5}, ""},
        {"complete", n5 + "out.bin", 6, v5, "out.bin"},
        {"signs and odd white space", "+3\t-2\n\n 0\v9 -0 x", 6, {3, -2, 0, 9, 0}, "x"},
        {"path right after the number", "1 2 3 4 5out", 6, {1, 2, 3, 4, 5}, "out"},
        {"path starting with a minus", "1 2 3 4 5 -out", 6, {1, 2, 3, 4, 5}, "-out"},
        {"windows path", n5 + "C:\\data\\run1.bin", 6, v5, "C:\\data\\run1.bin"},
        {"unc path", n5 + "\\\\server\\share\\x.bin", 6, v5, "\\\\server\\share\\x.bin"},
        {"spaces inside and after", n5 + "/data/my run/out file.bin   ", 6, v5, "/data/my run/out file.bin   "},
        {"every set character", n5 + "aZ09-:.\\/;&#!@$%()_ x", 6, v5, "aZ09-:.\\/;&#!@$%()_ x"},
        {"tab ends the path", n5 + "a b\tc", 6, v5, "a b"},
        {"tab before the path", "1 2 3 4 5\t\tout", 6, {1, 2, 3, 4, 5}, "out"},
        {"flags of 2 and 256", "1 2 3 2 256 p", 6, {1, 2, 3, 2, 256}, "p"},
        {"flags of -1", "1 2 3 -1 -1 p", 6, {1, 2, 3, -1, -1}, "p"},
        {"32-bit limits", "-2147483648 2147483647 0 0 0 p", 6, {INT32_MIN, INT32_MAX, 0, 0, 0}, "p"},
        {"leading zeros", "000000000000000000001 2 3 4 5 p", 6, {1, 2, 3, 4, 5}, "p"},
        {"above 32 bits", "2147483648 2 3 4 5 p", 0, {}, ""},
        {"below 32 bits", "1 -2147483649 3 4 5 p", 1, {1}, ""},
        {"far above 32 bits", "1 2 99999999999999999999999 4 5 p", 2, {1, 2}, ""},
    };
    // Each character outside the set ends the path before it, and a path
    // that begins with one is not converted.
    for (char const* stop : {"+", "~", ",", "'", "\"", "\xC3\xA9", "\x80", "*", "?", "<", "|"}) {
        // The path ends quietly at the stop: "1 256 200 1 1 ab+cd" still counts 6 and stores "ab".
        cases.push_back({"stops at", n5 + "ab" + stop + "cd", 6, v5, "ab"});
        // With no path character to take, the sixth conversion fails: the count stays 5 and the
        // path field keeps its old text.
        cases.push_back({"begins with", n5 + stop + "ab", 5, v5, ""});
    }
    // Nothing after the path is looked at.
    cases.push_back({"rest ignored", n5 + "out.bin ~ 7 8", 6, v5, "out.bin "});
    std::string const longest(api::kMaxPathLength, 'p');
    cases.push_back({"259-character path", n5 + longest, 6, v5, longest});
    // The limit applies to the run before the stop, so 259 characters are accepted although the
    // whole text holds twice as many.
    cases.push_back({"259 characters, then a stop", n5 + longest + "+" + longest, 6, v5, longest});
    return cases;
}

TEST(StreamArguments, ScanCountsAndFields) {
    for (ScanCase const& c : Cases()) {
        SCOPED_TRACE(std::string(c.name) + ": \"" + c.text + "\"");
        api::StreamArguments a = Untouched();
        api::ArgumentScan const scan = api::ScanStreamArguments(c.text.c_str(), a);
        EXPECT_EQ(scan.count, c.count);
        EXPECT_FALSE(scan.pathTooLong);
        std::int32_t const fields[] = {a.mode, a.size, a.bandwidth, a.haltOnError, a.verbose};
        // Fields past the last conversion must keep the marker. For "1 -2147483649 3 4 5 p" only
        // the first field becomes 1, and the other four stay kUntouched.
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(fields[i], i < c.numbers.size() ? c.numbers[i] : kUntouched) << "field " << i + 1;
        EXPECT_STREQ(a.path, c.count == 6 ? c.path.c_str() : "untouched");
    }
}

TEST(StreamArguments, NullStringScansAsEmpty) {
    api::StreamArguments a = Untouched();
    api::ArgumentScan const scan = api::ScanStreamArguments(nullptr, a);
    EXPECT_EQ(scan.count, -1);
    EXPECT_EQ(a.mode, kUntouched);
}

// The field is a 260-byte buffer: a longer run must be refused, not cut,
// and nothing may land past the field.
TEST(StreamArguments, PathLongerThan259IsRefusedWithoutWritingPastTheField) {
    // The guard needs no alignment, so it starts directly behind the record and catches writes
    // that run over its end.
    struct Guarded {
        api::StreamArguments arguments;
        unsigned char guard[64];
    };
    // The first length, 260, is the shortest run refused; its terminator alone would no longer
    // fit.
    for (std::size_t length : {api::kMaxPathLength + 1, std::size_t{1000}, std::size_t{100000}}) {
        SCOPED_TRACE(length);
        Guarded g{};
        g.arguments = Untouched();
        std::fill(std::begin(g.guard), std::end(g.guard), 0xA5);
        std::string const text = "1 2 3 4 5 " + std::string(length, 'q') + "+tail";
        api::ArgumentScan const scan = api::ScanStreamArguments(text.c_str(), g.arguments);
        EXPECT_TRUE(scan.pathTooLong);
        EXPECT_EQ(scan.count, 5);
        EXPECT_EQ(g.arguments.verbose, 5);
        // Unlike a path that fails to convert, which leaves the field alone, a refused one leaves
        // it empty, while the five integers stay stored.
        EXPECT_STREQ(g.arguments.path, "");
        for (unsigned char b : g.guard) ASSERT_EQ(b, 0xA5);
    }
}

// Against the C library's own scan of the same pattern, on generated strings
// whose integers fit in 32 bits and whose paths fit in the field: the only
// inputs on which the standard scan's result is defined.
TEST(StreamArguments, AgreesWithTheStandardScan) {
    static char const* const tokens[] = {
        "0", "7", "-3", "+12", "-",      "+",   " ", "  ", "\t", "\n",       ",", "a",   "Zq", "\\",
        "/", ":", ".",  ";",   "&#!@$%", "()_", "~", "'",  "\"", "\xC3\xA9", "*", "x y", "-0",
    };
    // The fixed seed makes a run repeatable with the same standard library.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(tokens) - 1);
    std::uniform_int_distribution<int> length(0, 24);
    // With six numbers the last one is read as the start of the path, since digits and minus signs
    // belong to the path set.
    std::uniform_int_distribution<int> prefix(0, 6);
    for (int round = 0; round < 20000; ++round) {
        // Mostly well-formed number runs followed by noise, so that every
        // field position gets reached often.
        std::string text;
        int const numbers = prefix(random);
        for (int i = 0; i < numbers; ++i) text += std::to_string(static_cast<int>(random() % 2001) - 1000) + " ";
        int const noise = length(random);
        for (int i = 0; i < noise; ++i) {
            // A token has at most 6 characters, so 24 of them, 8 spaces and a sixth number such as
            // "-1000 " make at most 158, well below 259.
            text += tokens[pick(random)];
            // Digit runs stay short, so no integer leaves 32 bits.
            if (i % 3 == 2) text += ' ';
        }
        SCOPED_TRACE("\"" + text + "\"");

        api::StreamArguments ours = Untouched();
        api::ArgumentScan const scan = api::ScanStreamArguments(text.c_str(), ours);
        api::StreamArguments theirs = Untouched();
        // The width 259 leaves room for the terminator that sscanf adds. Both records start from
        // the same markers, so the comparisons below also cover fields neither scan reached.
        int const count =
            std::sscanf(text.c_str(), "%d %d %d %d %d %259[-a-zA-Z0-9:.\\/;&#!@$%()_ ]", &theirs.mode, &theirs.size,
                        &theirs.bandwidth, &theirs.haltOnError, &theirs.verbose, theirs.path);
        // ASSERT ends the test at the first string that differs, and the trace above shows its
        // text.
        ASSERT_EQ(scan.count, count);
        ASSERT_EQ(ours.mode, theirs.mode);
        ASSERT_EQ(ours.size, theirs.size);
        ASSERT_EQ(ours.bandwidth, theirs.bandwidth);
        ASSERT_EQ(ours.haltOnError, theirs.haltOnError);
        ASSERT_EQ(ours.verbose, theirs.verbose);
        ASSERT_STREQ(ours.path, theirs.path);
    }
}

}  // namespace

// The host's reading of a capture request against RunStream's own scan, and
// the size, time and rate words a request is built from and told in.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/stream_arguments.h"
#include "capture/request.h"
#include "capture/units.h"
#include "engine/capture.h"

namespace {

// The path set, then bytes outside it that a user or a script may type.
constexpr char kPathBytes[] = "abcXYZ0189-:.\\/;&#!@$%()_ ";
// A plain array with no terminator: its last element is a NUL that is meant to be drawn. Its users
// therefore pass the full sizeof, while those of kPathBytes take one off for the literal's own
// terminator.
constexpr char kOtherBytes[] = {',', '*', '?', '"', '<', '>', '|', '~', '\'', '\t', '\n', '\x01', '\x7f',
                                '\x80', '\xc3', '\xa9', '\xff', '\0'};

// Strings over the grammar the scan knows, with every way it may stop:
// numbers in and out of 32 bits, signs alone and doubled, white space of
// every kind, path and other bytes, and runs longer than the path field.
class RequestStrings {
public:
    // A fixed seed makes a failing string come back on the next run with the same standard
    // library. The mapping done by uniform_int_distribution is left to the implementation, so
    // another library may draw other strings.
    explicit RequestStrings(std::uint32_t seed) : random_(seed) {}

    // Joins up to 14 pieces with nothing put between them, so neighbours can merge into one field:
    // a sign piece before a number piece becomes that number's sign. Zero pieces give the empty
    // string, which is a case of its own for the scan.
    std::string Next() {
        std::string text;
        int const pieces = Pick(0, 14);
        for (int i = 0; i < pieces; ++i) text += Piece();
        return text;
    }

private:
    // Both ends are included, so an index into an array of n elements needs n - 1 as its upper
    // end. Each call advances random_, so a call added or moved changes all the strings that
    // follow.
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::string Number() {
        switch (Pick(0, 5)) {
            case 0: return std::to_string(Pick(-1000, 1000));
            case 1: return std::to_string(std::uniform_int_distribution<std::int32_t>(INT32_MIN, INT32_MAX)(random_));
            // The two ends of the 32-bit range, and in the next case the first value beyond either
            // end.
            case 2: return Pick(0, 1) ? "2147483647" : "-2147483648";
            case 3: return Pick(0, 1) ? "2147483648" : "-2147483649";
            // Up to 40 zeros before one digit: more digits than a 32-bit number needs, yet the
            // value stays within 0 to 9. A reader that judged overflow by counting digits would
            // differ here.
            case 4: return std::string(static_cast<std::size_t>(Pick(1, 40)), '0') + std::to_string(Pick(0, 9));
            // One digit from 1 to 9 repeated at least 11 times; the smallest, 11111111111, is
            // already above 2147483647.
            default: return std::string(static_cast<std::size_t>(Pick(11, 400)), static_cast<char>('1' + Pick(0, 8)));
        }
    }

    // Takes the count from the caller because kOtherBytes holds a NUL, at which a search for the
    // end would stop. The count must be at least 1, or the range given to Pick would be empty.
    std::string Run(char const* bytes, std::size_t count, std::size_t length) {
        std::string run;
        for (std::size_t i = 0; i < length; ++i) run += bytes[static_cast<std::size_t>(Pick(0, int(count) - 1))];
        return run;
    }

    // Numbers take three of the ten cases, and they carry a trailing space so that the next piece
    // starts a new field.
    std::string Piece() {
        static char const* const kSigns[] = {"-", "+", "+-", "--", "-+"};
        static char const* const kSpaces[] = {" ", "  ", "\t", "\n", "\r", "\v", "\f", " \t \n"};
        switch (Pick(0, 9)) {
            case 0:
            case 1:
            case 2: return Number() + " ";
            // The sign may stand alone or precede a number that has its own: "-" before "-5" gives
            // "--5".
            case 3: return kSigns[Pick(0, 4)] + (Pick(0, 1) ? Number() : std::string());
            case 4: return kSpaces[Pick(0, 7)];
            case 5: return Run(kPathBytes, sizeof kPathBytes - 1, static_cast<std::size_t>(Pick(1, 12)));
            case 6: return Run(kOtherBytes, sizeof kOtherBytes, static_cast<std::size_t>(Pick(1, 3)));
            case 7: return Run(kPathBytes, sizeof kPathBytes - 1, static_cast<std::size_t>(Pick(250, 270)));
            case 8: return Run(kPathBytes, sizeof kPathBytes - 1, static_cast<std::size_t>(Pick(1000, 5000)));
            // Five complete fields. When this comes first, the next piece starts at the path,
            // which random pieces alone would reach less often.
            default: return "1 2 200 0 1 ";
        }
    }

    std::mt19937 random_;
};

// What RunStream's scan reads of `text`, its untouched fields holding the
// request's defaults.
struct LibraryReading {
    api::ArgumentScan scan;
    api::StreamArguments arguments;
};

// Fills the library's arguments with the host's defaults first, so that a scan stopping early
// leaves the values ScanRequest is expected to report. The text goes in as a C string, so the
// library sees nothing after an embedded NUL, and the host has to stop there too.
LibraryReading ReadAsTheLibrary(std::string const& text) {
    vemo::CaptureRequest const defaults;
    // The braces clear the members before the defaults go in, so a path the scan does not reach is
    // not compared as leftover memory.
    LibraryReading reading{};
    reading.arguments.mode = defaults.mode;
    reading.arguments.size = defaults.size;
    reading.arguments.bandwidth = defaults.bandwidth;
    reading.arguments.haltOnError = defaults.haltOnError;
    reading.arguments.verbose = defaults.verbose;
    reading.scan = api::ScanStreamArguments(text.c_str(), reading.arguments);
    return reading;
}

// Compares the two readings field by field. The field count needs a translation: when the path is
// too long the host still reports 6, whatever the library counted.
void ExpectSameReading(std::string const& text) {
    vemo::ScannedRequest const host = vemo::ScanRequest(text);
    LibraryReading const library = ReadAsTheLibrary(text);
    // A path too long is still the user's path, named in the refusal.
    EXPECT_EQ(host.fields, library.scan.pathTooLong ? 6 : library.scan.count);
    EXPECT_EQ(host.pathTooLong, library.scan.pathTooLong);
    EXPECT_EQ(host.mode, library.arguments.mode);
    EXPECT_EQ(host.size, library.arguments.size);
    EXPECT_EQ(host.bandwidth, library.arguments.bandwidth);
    // The library keeps the flags as numbers and the host as truth values, so only zero or not is
    // compared: a verbose field of 7 reads as true.
    EXPECT_EQ(host.haltOnError, library.arguments.haltOnError != 0);
    EXPECT_EQ(host.verbose, library.arguments.verbose != 0);
    // With a path too long the library's copy is not consulted. Instead the host's path must
    // exceed the limit, consist of path characters and occur in the text as one piece.
    if (library.scan.pathTooLong) {
        EXPECT_GT(host.path.size(), api::kMaxPathLength);
        // An assertion rather than an expectation, since a path can be 100000 bytes long and would
        // otherwise report a failure per byte. The cast keeps bytes from 0x80 up from turning
        // negative where char is signed.
        for (char c : host.path) ASSERT_TRUE(api::IsPathCharacter(static_cast<unsigned char>(c)));
        EXPECT_NE(text.find(host.path), std::string::npos);
    } else {
        EXPECT_EQ(host.path, library.arguments.path);
    }
}

// Makes a generated string printable for a failure message: the first 200 bytes, with control and
// high bytes as hex, and the full length after them if the text was cut.
std::string Shown(std::string const& text) {
    std::string shown;
    for (unsigned char c : text.substr(0, 200)) {
        char hex[8];
        // The loop variable is unsigned, so 0xff prints as \xff without sign extension; four
        // characters and the terminator fit the buffer.
        std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
        shown += hex;
    }
    return "\"" + shown + (text.size() > 200 ? "\"... (" + std::to_string(text.size()) + " bytes)" : "\"");
}

TEST(CaptureRequestScan, ReadsWhatTheLibraryReadsOfGeneratedStrings) {
    RequestStrings strings(20270104);
    for (int round = 0; round < 20000; ++round) {
        std::string const text = strings.Next();
        SCOPED_TRACE(Shown(text));
        ExpectSameReading(text);
        // An ASSERT inside the helper leaves only the helper, so the loop has to stop itself.
        // Without this, one difference in the scan could be reported for thousands of strings.
        if (HasFailure()) return;
    }
}

TEST(CaptureRequestScan, ReadsWhatTheLibraryReadsAtTheEdges) {
    // Ends in a space, so whatever is appended becomes the sixth field, the path.
    std::string const five = "1 2 200 0 1 ";
    // The pair at kMaxPathLength and one byte more shows where pathTooLong turns. The text with
    // the NUL is built with its length, 5, because the literal alone would end at "ab". The last
    // entry is a single number of 1048576 digits.
    std::vector<std::string> const texts = {
        "",
        "   \t\n",
        "+",
        "0 1 200",
        "0 1 200 1 1 +bad",
        "0 1 200 1 1 x",
        " 00 +2 200 0 7 /proc/self/fd/1",
        "-2147483648 2147483647 -1 -1 -1 p",
        "2147483648 1 200 0 1 p",
        five + std::string(api::kMaxPathLength, 'p'),
        five + std::string(api::kMaxPathLength + 1, 'p'),
        five + std::string(100000, 'q') + "+tail",
        five + "a b\tc",
        five + std::string("ab\0cd", 5),
        std::string(1 << 20, '7'),
    };
    for (std::string const& text : texts) {
        SCOPED_TRACE(Shown(text));
        ExpectSameReading(text);
    }
}

TEST(CaptureRequestScan, UnreachedFieldsKeepTheDefaults) {
    vemo::ScannedRequest const scan = vemo::ScanRequest("7 9");
    EXPECT_EQ(scan.fields, 2);
    EXPECT_EQ(scan.mode, 7);
    EXPECT_EQ(scan.size, 9);
    // The cast compares only what a CaptureRequest holds, leaving out the field count and the path
    // flag of the scan.
    EXPECT_EQ(static_cast<vemo::CaptureRequest const&>(scan),
              (vemo::CaptureRequest{7, 9, 200, false, true, ""}));
    // Two ways to read nothing: -1 when the text ends before a first field, 0 when something is
    // there that is not a number.
    EXPECT_EQ(vemo::ScanRequest(" \t").fields, -1);
    EXPECT_EQ(vemo::ScanRequest("x").fields, 0);
}

// A request's string, scanned back, is the request, for every path the
// host lets through; every path it refuses is one the scan would change.
TEST(CaptureRequestScan, ArgumentStringScansBackToTheRequest) {
    std::mt19937 random(1811);
    auto const pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    int accepted = 0, refused = 0;
    for (int round = 0; round < 20000; ++round) {
        vemo::CaptureRequest request;
        request.mode = std::uniform_int_distribution<std::int32_t>(INT32_MIN, INT32_MAX)(random);
        request.size = pick(0, 3) == 0 ? pick(-5, 5) : std::uniform_int_distribution<std::int32_t>(INT32_MIN, INT32_MAX)(random);
        request.bandwidth = pick(-1000, 1000);
        request.haltOnError = pick(0, 1) == 1;
        request.verbose = pick(0, 1) == 1;
        // A quarter of the paths are 255 to 265 bytes long and the rest at most 40. At one foreign
        // byte in about 61, roughly half of the 40-byte paths hold none, so both outcomes get many
        // rounds.
        std::size_t const length = static_cast<std::size_t>(pick(0, 3) == 0 ? pick(255, 265) : pick(0, 40));
        for (std::size_t i = 0; i < length; ++i)
            request.path += pick(0, 60) == 0 ? kOtherBytes[pick(0, int(sizeof kOtherBytes) - 1)]
                                              : kPathBytes[pick(0, int(sizeof kPathBytes) - 2)];
        std::string const args = vemo::ArgumentString(request);
        SCOPED_TRACE(Shown(args));
        vemo::ScannedRequest const scan = vemo::ScanRequest(args);
        // All three parts are needed: a scan that stopped early or cut the path could still agree
        // in the fields it did reach.
        bool const same = scan.fields == 6 && !scan.pathTooLong && static_cast<vemo::CaptureRequest>(scan) == request;
        if (vemo::PathProblem(request.path).empty()) {
            ++accepted;
            ASSERT_TRUE(same);
        } else {
            ++refused;
            ASSERT_FALSE(same);
        }
    }
    // Both sides of the property were reached.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 1000);
}

TEST(CaptureRequestScan, WholeRequestIsReadWhole) {
    vemo::CaptureRequest const request{2, 64, 100, true, false, "out.bin"};
    vemo::ScannedRequest const whole = vemo::WholeRequest(request);
    EXPECT_EQ(whole.fields, 6);
    EXPECT_FALSE(whole.pathTooLong);
    EXPECT_EQ(static_cast<vemo::CaptureRequest const&>(whole), request);
    // The flags are written as 1 and 0, and the path comes last, exactly as given.
    EXPECT_EQ(vemo::ArgumentString(request), "2 64 100 1 0 out.bin");
}

// A plain number counts buffers and one with a unit counts bytes, which must divide by 4194304:
// 1GiB is 2^30 / 2^22 = 256 buffers.
TEST(ParseSize, ReadsBuffersAndUnitsAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::optional<std::int32_t> buffers;
        std::string error;
    };
    // The limit follows from the halves: 2 x 1073741822 + 2 = 2147483646 still fits a signed
    // 32-bit number, while one buffer more gives 2147483648.
    std::string const tooLarge =
        ": more than the 1073741822 buffers the library can count (it counts 2 x size + 2 halves in 32 bits)";
    // Starts with the closing quote of the unit, which the row itself opens and names.
    std::string const units =
        "\" (a plain number counts 4 MiB buffers; units: B, KiB, MiB, GiB, TiB, PiB, kB, MB, GB, TB, PB)";
    std::string const notANumber =
        ": expected a number of 4 MiB buffers (256) or a byte size with a unit (1GiB, 512MiB, 4194304B)";
    std::string const notWhole = " bytes is not a whole number of 4 MiB buffers (4194304 bytes each)";
    // Three sizes of excess are told alike: 4PiB is 2^30 buffers, just over the limit; 20000PiB no
    // longer fits 64 bits as bytes; and 400 digits fit no integer type. Success must leave the
    // error text empty.
    Case const cases[] = {
        {"256", 256, ""},
        {" 1 ", 1, ""},
        {"1GiB", 256, ""},
        {"512 MiB", 128, ""},
        {"4194304B", 1, ""},
        {"4194304b", 1, ""},
        {"4096KiB", 1, ""},
        {"4TiB", 1 << 20, ""},
        {"1073741822", 1073741822, ""},
        {"0", std::nullopt, "--size 0: a capture needs at least one 4 MiB buffer"},
        {"0GiB", std::nullopt, "--size 0GiB: a capture needs at least one 4 MiB buffer"},
        {"1GB", std::nullopt, "--size 1GB: 1000000000" + notWhole},
        {"3MiB", std::nullopt, "--size 3MiB: 3145728" + notWhole},
        {"", std::nullopt, "--size " + notANumber},
        {"abc", std::nullopt, "--size abc" + notANumber},
        {"-1", std::nullopt, "--size -1" + notANumber},
        {"+4", std::nullopt, "--size +4" + notANumber},
        {"12 parsecs", std::nullopt, "--size 12 parsecs: unknown unit \"parsecs" + units},
        {"1073741823", std::nullopt, "--size 1073741823" + tooLarge},
        {"4PiB", std::nullopt, "--size 4PiB" + tooLarge},
        {"20000PiB", std::nullopt, "--size 20000PiB" + tooLarge},
        {"99999999999999999999999", std::nullopt, "--size 99999999999999999999999" + tooLarge},
        {std::string(400, '9'), std::nullopt, "--size " + std::string(400, '9') + tooLarge},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string error;
        EXPECT_EQ(vemo::ParseSize(c.text, error), c.buffers);
        EXPECT_EQ(error, c.error);
    }
}

TEST(ParseDuration, ReadsSecondsAndUnitsAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::optional<double> seconds;
        std::string error;
    };
    std::string const expected = ": expected a time: a number of seconds (10) or one with a unit: 500ms, 10s, 2min or 1h";
    // Signs, exponents, hexadecimal and "inf" are refused although strtod would take them. 400
    // nines are well formed but exceed the range of a double, so they get a message of their own.
    Case const cases[] = {
        {"10", 10, ""},
        {" 2.5 ", 2.5, ""},
        {".5", 0.5, ""},
        {"500ms", 0.5, ""},
        {"10s", 10, ""},
        {"3S", 3, ""},
        {"1.5min", 90, ""},
        {"2 h", 7200, ""},
        {"0", std::nullopt, "--duration 0: a capture needs a time above 0"},
        {"0.0s", std::nullopt, "--duration 0.0s: a capture needs a time above 0"},
        {"", std::nullopt, "--duration " + expected},
        {".", std::nullopt, "--duration ." + expected},
        {"-1", std::nullopt, "--duration -1" + expected},
        {"abc", std::nullopt, "--duration abc" + expected},
        {"1.2.3", std::nullopt, "--duration 1.2.3" + expected},
        {"10 parsecs", std::nullopt, "--duration 10 parsecs" + expected},
        {"inf", std::nullopt, "--duration inf" + expected},
        {"1e3", std::nullopt, "--duration 1e3" + expected},
        {"0x10", std::nullopt, "--duration 0x10" + expected},
        {std::string(400, '9'), std::nullopt, "--duration " + std::string(400, '9') + ": too large a time"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string error;
        std::optional<double> const seconds = vemo::ParseDuration(c.text, error);
        // Must stop the test on a mismatch, because the lines below dereference both values.
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
        if (seconds) {
            EXPECT_DOUBLE_EQ(*seconds, *c.seconds);
        }
        EXPECT_EQ(error, c.error);
    }
    // A wait may be none at all; a duration may not.
    std::string error;
    EXPECT_EQ(vemo::ParseTime("0", "--wait-for-reader", true, error), 0.0);
    EXPECT_EQ(error, "");
}

// The host names the library's bandwidth code and its board's rate in the
// stats line and its words; the code must be the one the library writes.
TEST(Units, BandwidthCodeIsTheLibrarysAndItsWordsAreFixed) {
    for (int bandwidth = -1000; bandwidth <= 1000; ++bandwidth)
        ASSERT_EQ(vemo::BandwidthCode(bandwidth), static_cast<int>(engine::BandwidthCode(bandwidth))) << bandwidth;
    struct Case {
        int bandwidth, code;
        double MBps;
        char const* text;
    };
    // In these rows a code step is 10 MB/s down from 200, and a part of a step is dropped: 155 is
    // 45 below, so code 4 and 160 MB/s. Values above 200 stay at code 0, and -7 stays at the last
    // one, 15.
    Case const cases[] = {
        {200, 0, 200, "bandwidth 200 (code 0: nominally 200 MB/s, 190.7 MiB/s)"},
        {5000, 0, 200, "bandwidth 5000 (code 0: nominally 200 MB/s, 190.7 MiB/s)"},
        {191, 0, 200, "bandwidth 191 (code 0: nominally 200 MB/s, 190.7 MiB/s)"},
        {190, 1, 190, "bandwidth 190 (code 1: nominally 190 MB/s, 181.2 MiB/s)"},
        {155, 4, 160, "bandwidth 155 (code 4: nominally 160 MB/s, 152.6 MiB/s)"},
        {50, 15, 50, "bandwidth 50 (code 15: nominally 50 MB/s, 47.7 MiB/s)"},
        {-7, 15, 50, "bandwidth -7 (code 15: nominally 50 MB/s, 47.7 MiB/s)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.bandwidth);
        EXPECT_EQ(vemo::BandwidthCode(c.bandwidth), c.code);
        EXPECT_EQ(vemo::BandwidthMBps(c.bandwidth), c.MBps);
        EXPECT_EQ(vemo::BandwidthText(c.bandwidth), c.text);
    }
}

TEST(Units, SizesAreTheLibrarysAndMebibytesAreShownToATenth) {
    EXPECT_EQ(vemo::kHalfBytes, engine::kSlotBytes);
    EXPECT_EQ(vemo::kBufferBytes, 2 * engine::kSlotBytes);
    // The loop waits with one slot of the ring short of full.
    EXPECT_EQ(vemo::kRingBacklogBytes + vemo::kHalfBytes, engine::kRingBytes);
    struct Case {
        std::uint64_t bytes;
        char const* text;
    };
    // 52429 bytes is just over 0.05 MiB, so it rounds up to a tenth. UINT64_MAX is one byte short
    // of 2^44 MiB and must round up without wrapping round to zero.
    Case const cases[] = {
        {0, "0.0 MiB"},
        {1, "0.0 MiB"},
        {52429, "0.1 MiB"},
        {vemo::kBufferBytes * 3, "12.0 MiB"},
        {vemo::kRingBacklogBytes, "1022.0 MiB"},
        {1ull << 40, "1048576.0 MiB"},
        {UINT64_MAX, "17592186044416.0 MiB"},
    };
    for (Case const& c : cases) EXPECT_EQ(vemo::Mebibytes(c.bytes), c.text) << c.bytes;
    EXPECT_DOUBLE_EQ(vemo::MiBps(200), 200e6 / (1 << 20));
}

}  // namespace

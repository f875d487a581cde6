/*
 * Turns the size, time and path a user types into the one argument string RunStream reads, and
 * reads such a string back into its fields. Text is parsed by hand so that overflow, odd units and
 * part buffers each get a message of their own. The parsers return nothing and set `error` when
 * they refuse, while the problem and note functions return an empty string when there is nothing
 * to say. No state is kept between calls. ArgumentString and ScanRequest are two directions of one
 * format, so a change to the order of fields must be made in both.
 */
#include "capture/request.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "api/stream_arguments.h"

namespace vemo {

namespace {

// Names are stored in lower case because ParseSize lowers the typed unit before it compares them.
struct Unit {
    char const* name;
    std::uint64_t bytes;
};

// Decimal units are accepted so that "1GB" gets the clear answer that it is
// not a whole number of buffers, rather than "unknown unit".
constexpr Unit kUnits[] = {
    {"b", 1},
    {"kib", 1ull << 10},
    {"mib", 1ull << 20},
    {"gib", 1ull << 30},
    {"tib", 1ull << 40},
    {"pib", 1ull << 50},
    {"kb", 1000ull},
    {"mb", 1000ull * 1000},
    {"gb", 1000ull * 1000 * 1000},
    {"tb", 1000ull * 1000 * 1000 * 1000},
    {"pb", 1000ull * 1000 * 1000 * 1000 * 1000},
};

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes above 0x7F.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Text of white space only comes back empty, since `begin` then runs up to `end` and the second
// loop has nothing to do.
std::string Trim(std::string const& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// Shared by the three ways a size can be too large: its digits overflow 64 bits, its unit does, or
// the final count is past kMaxBuffers.
std::string TooLarge(std::string const& text) {
    return "--size " + text + ": more than the " + std::to_string(kMaxBuffers) +
           " buffers the library can count (it counts 2 x size + 2 halves in 32 bits)";
}

}  // namespace


// Reads leading digits, then takes whatever follows as the unit, so "1.5GiB" is refused for the
// unknown unit ".5GiB" and "-5" for having no digits. For "1GiB" the count 1 times 2^30 bytes,
// divided by 4 MiB, gives 256 buffers.
std::optional<std::int32_t> ParseSize(std::string const& text, std::string& error) {
    std::string const trimmed = Trim(text);
    std::size_t digits = 0;
    while (digits < trimmed.size() && std::isdigit(static_cast<unsigned char>(trimmed[digits]))) ++digits;
    if (digits == 0) {
        error = "--size " + text +
                ": expected a number of 4 MiB buffers (256) or a byte size with a unit (1GiB, 512MiB, 4194304B)";
        return std::nullopt;
    }
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        std::uint64_t const digit = static_cast<std::uint64_t>(trimmed[i] - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently: the division
        // rounds down, so exactly those counts are refused for which count * 10 + digit would pass
        // UINT64_MAX.
        if (count > (UINT64_MAX - digit) / 10) {
            error = TooLarge(text);
            return std::nullopt;
        }
        count = count * 10 + digit;
    }
    std::string const unit = Lower(Trim(trimmed.substr(digits)));

    std::uint64_t buffers = count;
    if (!unit.empty()) {
        Unit const* found = nullptr;
        for (Unit const& u : kUnits)
            if (unit == u.name) found = &u;
        if (found == nullptr) {
            error = "--size " + text + ": unknown unit \"" + Trim(trimmed.substr(digits)) +
                    "\" (a plain number counts 4 MiB buffers; units: B, KiB, MiB, GiB, TiB, PiB, kB, MB, GB, TB, PB)";
            return std::nullopt;
        }
        // Without this the product could wrap to a small and plausible number. For PiB the
        // quotient is 16383, so 16384PiB, which is 2^64 bytes and would wrap to 0, is refused
        // here.
        if (count > UINT64_MAX / found->bytes) {
            error = TooLarge(text);
            return std::nullopt;
        }
        std::uint64_t const bytes = count * found->bytes;
        // A byte size is never rounded: 512MiB gives 128 buffers, but 1GB is about 238.4 of them
        // and is refused.
        if (bytes % kBufferBytes != 0) {
            error = "--size " + text + ": " + std::to_string(bytes) +
                    " bytes is not a whole number of 4 MiB buffers (4194304 bytes each)";
            return std::nullopt;
        }
        buffers = bytes / kBufferBytes;
    }
    // Both "0" and "0GiB" arrive here, since zero bytes pass the whole-buffer test above.
    if (buffers == 0) {
        error = "--size " + text + ": a capture needs at least one 4 MiB buffer";
        return std::nullopt;
    }
    // Also what makes the narrowing cast below keep its value, as kMaxBuffers fits in 32 signed
    // bits.
    if (buffers > static_cast<std::uint64_t>(kMaxBuffers)) {
        error = TooLarge(text);
        return std::nullopt;
    }
    return static_cast<std::int32_t>(buffers);
}

// Splits the text at the first character that is neither a digit nor the one point allowed.
// "1.5min" becomes 1.5 times 60, or 90 seconds, while "1.2.3" leaves ".3" as an unknown unit. A
// minus sign ends the scan at once, so a negative time fails for want of digits.
std::optional<double> ParseTime(std::string const& text, std::string const& option, bool zeroAllowed,
                                std::string& error) {
    struct TimeUnit {
        char const* name;
        double seconds;
    };
    // The empty name makes a bare number count as seconds through the same lookup as the other
    // units.
    static constexpr TimeUnit kTimeUnits[] = {{"", 1}, {"ms", 1e-3}, {"s", 1}, {"min", 60}, {"h", 3600}};
    std::string const trimmed = Trim(text);
    // Digits and one point only: strtod would also take "inf", "0x1p3" and
    // white space of its own.
    std::size_t end = 0;
    // `digits` is tracked apart from `end` so that "." alone is refused, while ".5" and "5." are
    // accepted.
    bool point = false, digits = false;
    for (; end < trimmed.size(); ++end) {
        char const c = trimmed[end];
        if (std::isdigit(static_cast<unsigned char>(c)))
            digits = true;
        else if (c == '.' && !point)
            point = true;
        else
            break;
    }
    std::string const unit = Lower(Trim(trimmed.substr(end)));
    TimeUnit const* found = nullptr;
    for (TimeUnit const& u : kTimeUnits)
        if (unit == u.name) found = &u;
    if (!digits || found == nullptr) {
        error = option + " " + text + ": expected a time: a number of seconds (10) or one with a unit: 500ms, 10s, "
                "2min or 1h";
        return std::nullopt;
    }
    double const seconds = std::strtod(trimmed.substr(0, end).c_str(), nullptr) * found->seconds;
    // Catches both a number too large for strtod, which returns infinity, and one that overflows
    // only when multiplied by its unit.
    if (!std::isfinite(seconds)) {
        error = option + " " + text + ": too large a time";
        return std::nullopt;
    }
    if (!(seconds > 0) && !zeroAllowed) {
        error = option + " " + text + ": a capture needs a time above 0";
        return std::nullopt;
    }
    return seconds;
}

std::optional<double> ParseDuration(std::string const& text, std::string& error) {
    return ParseTime(text, "--duration", false, error);
}

std::optional<std::int32_t> BuffersForDuration(double seconds, double boardMBps, std::string const& text,
                                               std::string& error) {
    // The board's bytes over the time, in buffers: a part of one is a whole
    // one more. A hair of rounding (10 s at a rate that fills whole buffers)
    // must not cost a buffer.
    double const buffers = seconds * boardMBps * 1e6 / static_cast<double>(kBufferBytes);
    // Say 10 s at 419.4304 MB/s, which is 1000 buffers: should rounding make it a hair over 1000,
    // the factor brings it back below and ceil gives 1000 instead of 1001.
    double const whole = std::ceil(buffers * (1 - 1e-12));
    // Written as a negated comparison so that NaN is refused as well as infinity. It has to come
    // before the cast, because converting an out-of-range double to an integer is undefined.
    if (!(whole <= static_cast<double>(kMaxBuffers))) {
        error = "--duration " + text + ": more than the " + std::to_string(kMaxBuffers) +
                " buffers the library can count (it counts 2 x size + 2 halves in 32 bits)";
        return std::nullopt;
    }
    // At least one buffer is asked for, even when the time or the rate comes to zero.
    return static_cast<std::int32_t>(std::max(whole, 1.0));
}

// `buffers` is expected to be the count for this same `text`. A bare 4194304, for instance, is
// that many 4 MiB buffers, reported as 16.0 TiB.
std::string LargeBareSizeNote(std::string const& text, std::int32_t buffers) {
    std::string const trimmed = Trim(text);
    bool const bare = !trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    if (!bare || buffers <= 1000000) return {};
    // Widened before multiplying, since the product is far beyond 32 bits.
    std::uint64_t const bytes = static_cast<std::uint64_t>(buffers) * kBufferBytes;
    char size[48];
    std::snprintf(size, sizeof size, "%.1f TiB", static_cast<double>(bytes) / (1ull << 40));
    return "--size " + trimmed + " counts 4 MiB buffers: " + size + " (" + std::to_string(bytes) +
           " bytes); a byte count takes a unit (" + trimmed + "B)";
}

// A capture exactly as large as the free space counts as fitting.
std::string RoomProblem(std::uint64_t captureBytes, std::uint64_t freeBytes) {
    if (captureBytes <= freeBytes) return {};
    return "the capture's " + Mebibytes(captureBytes) + " (" + std::to_string(captureBytes) +
           " bytes) is more than the " + Mebibytes(freeBytes) + " (" + std::to_string(freeBytes) +
           " bytes) free on the output's file system";
}

// Checks in order and reports only the first problem found. The leading space needs its own test
// because a space is accepted further along in a path.
std::string PathProblem(std::string const& path) {
    if (path.empty()) return "the output path is empty";
    if (path.size() > kMaxPathLength)
        return "the output path has " + std::to_string(path.size()) + " characters; the library takes at most " +
               std::to_string(kMaxPathLength);
    // The library's scan skips white space before the path.
    if (path[0] == ' ') return "the output path begins with a space, which the library would drop";
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Kept unsigned so that a byte above 0x7F falls in the hexadecimal branch and prints as
        // two digits, not as a sign-extended negative number.
        auto const c = static_cast<unsigned char>(path[i]);
        if (api::IsPathCharacter(c)) continue;
        char shown[16];
        if (c >= 0x20 && c < 0x7F)
            std::snprintf(shown, sizeof shown, "'%c'", c);
        else
            std::snprintf(shown, sizeof shown, "byte 0x%02X", c);
        return "the output path holds " + std::string(shown) + " at position " + std::to_string(i + 1) +
               ", where the library would cut it short; it takes letters, digits, space and - : . \\ / ; & # ! @ $ % ( "
               ") _";
    }
    return {};
}

// Does not check the path: one that PathProblem would refuse is written out as it stands. The path
// comes last and unquoted.
std::string ArgumentString(CaptureRequest const& request) {
    return std::to_string(request.mode) + " " + std::to_string(request.size) + " " + std::to_string(request.bandwidth) +
           " " + (request.haltOnError ? "1" : "0") + " " + (request.verbose ? "1" : "0") + " " + request.path;
}

// The scan starts from CaptureRequest's defaults, so a field it does not reach keeps its default
// instead of the zero of an empty StreamArguments.
ScannedRequest ScanRequest(std::string const& args) {
    CaptureRequest const defaults;
    api::StreamArguments arguments{};
    arguments.mode = defaults.mode;
    arguments.size = defaults.size;
    arguments.bandwidth = defaults.bandwidth;
    arguments.haltOnError = defaults.haltOnError ? 1 : 0;
    arguments.verbose = defaults.verbose ? 1 : 0;
    api::ArgumentScan const scan = api::ScanStreamArguments(args.c_str(), arguments);
    ScannedRequest read;
    // An overlong path is still a path that was read, so the request counts as whole and
    // `pathTooLong` alone carries the refusal.
    read.fields = scan.pathTooLong ? api::kStreamArgumentCount : scan.count;
    read.pathTooLong = scan.pathTooLong;
    read.mode = arguments.mode;
    read.size = arguments.size;
    read.bandwidth = arguments.bandwidth;
    read.haltOnError = arguments.haltOnError != 0;
    read.verbose = arguments.verbose != 0;
    // Cut from `args` itself by the scan's offsets, which keeps the full text of a path that is
    // too long.
    read.path = args.substr(scan.pathBegin, scan.pathLength);
    return read;
}

// Assigns only the CaptureRequest part, so `pathTooLong` stays false whatever the path's length;
// that check is left to PathProblem.
ScannedRequest WholeRequest(CaptureRequest const& request) {
    ScannedRequest whole;
    static_cast<CaptureRequest&>(whole) = request;
    whole.fields = api::kStreamArgumentCount;
    return whole;
}

}  // namespace vemo

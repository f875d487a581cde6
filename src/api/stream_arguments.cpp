#include "api/stream_arguments.h"

#include <cstring>

namespace api {

namespace {

// White space as the standard scan knows it in the "C" locale.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

enum class Conversion { converted, matchingFailure, inputFailure };

// One "%d" directive: optional white space, an optional sign, one or more
// digits. End of input before anything but white space is an input failure;
// anything else that is not a number (a lone sign included) is a matching
// failure, as in the standard scan. A value outside 32 bits is a matching
// failure too, where the standard leaves the behaviour undefined.
Conversion ScanInteger(unsigned char const*& p, std::int32_t& out) {
    while (IsSpace(*p)) ++p;
    if (*p == '\0') return Conversion::inputFailure;
    bool const negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!IsDigit(*p)) return Conversion::matchingFailure;
    // The magnitude of INT32_MIN is the largest accepted; anything beyond it
    // stops growing so that a long run of digits cannot overflow.
    std::int64_t constexpr limit = std::int64_t{1} << 31;
    std::int64_t magnitude = 0;
    for (; IsDigit(*p); ++p)
        if (magnitude <= limit) magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit || (!negative && magnitude == limit)) return Conversion::matchingFailure;
    out = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return Conversion::converted;
}

}  // namespace

bool IsPathCharacter(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
    // Bytes above 0x7F are outside the set; strchr would match the terminator.
    return c != '\0' && std::strchr("-:.\\/;&#!@$%()_ ", c) != nullptr;
}

ArgumentScan ScanStreamArguments(char const* text, StreamArguments& arguments) {
    if (text == nullptr) return {-1, false};
    auto const* p = reinterpret_cast<unsigned char const*>(text);

    std::int32_t* const integers[] = {&arguments.mode, &arguments.size, &arguments.bandwidth, &arguments.haltOnError,
                                      &arguments.verbose};
    int count = 0;
    for (std::int32_t* field : integers) {
        Conversion const result = ScanInteger(p, *field);
        if (result == Conversion::converted) {
            ++count;
            continue;
        }
        // End of input before the first conversion is the scan's EOF result.
        return {result == Conversion::inputFailure && count == 0 ? -1 : count, false};
    }

    // The white space directive before the path; the path set itself holds
    // the space only, so a tab ends the path but not the gap before it.
    while (IsSpace(*p)) ++p;
    unsigned char const* const start = p;
    while (IsPathCharacter(*p)) ++p;
    std::size_t const length = static_cast<std::size_t>(p - start);
    std::size_t const begin = static_cast<std::size_t>(start - reinterpret_cast<unsigned char const*>(text));
    if (length == 0) return {count, false, begin, 0};
    if (length > kMaxPathLength) {
        arguments.path[0] = '\0';
        return {count, true, begin, length};
    }
    std::memcpy(arguments.path, start, length);
    arguments.path[length] = '\0';
    return {count + 1, false, begin, length};
}

}  // namespace api

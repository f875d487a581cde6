// RunStream's argument grammar against the C library's own formatted scan of
// the same pattern. The two must agree on the field count and on every
// field, except where the grammar departs from the scan on purpose: a number
// beyond 32 bits (undefined for the scan) stops the grammar before that
// field, and a path longer than 259 characters is refused rather than cut.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/stream_arguments.h"

namespace {

void Check(bool holds, char const* what, std::string const& text) {
    if (holds) return;
    std::fprintf(stderr, "stream arguments: %s for \"%s\"\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // The string a host passes ends at its first zero byte.
    std::string const text(reinterpret_cast<char const*>(data), strnlen(reinterpret_cast<char const*>(data), size));

    api::StreamArguments mine{};
    std::memset(mine.path, 'x', sizeof mine.path);
    mine.path[sizeof mine.path - 1] = '\0';
    api::StreamArguments const before = mine;
    api::ArgumentScan const scan = api::ScanStreamArguments(text.c_str(), mine);

    // The oracle reads the numbers wide, so that one beyond 32 bits is seen
    // as such (glibc saturates beyond 64), and the path one character wider
    // than the grammar allows, so that a longer one is seen too.
    long long wide[5] = {};
    char path[api::kMaxPathLength + 2] = {};
    int const count = std::sscanf(text.c_str(), "%lld %lld %lld %lld %lld %260[-a-zA-Z0-9:.\\/;&#!@$%()_ ]", &wide[0],
                                  &wide[1], &wide[2], &wide[3], &wide[4], path);

    std::int32_t const* fields[] = {&mine.mode, &mine.size, &mine.bandwidth, &mine.haltOnError, &mine.verbose};
    std::int32_t const* kept[] = {&before.mode, &before.size, &before.bandwidth, &before.haltOnError, &before.verbose};
    int const numbers = count < 0 ? 0 : (count < 5 ? count : 5);
    for (int i = 0; i < numbers; ++i) {
        if (wide[i] < INT32_MIN || wide[i] > INT32_MAX) {
            // Departure: the grammar stops before a number beyond 32 bits.
            Check(scan.count == i && !scan.pathTooLong, "a number beyond 32 bits is not where the scan stops", text);
            for (int j = i; j < 5; ++j) Check(*fields[j] == *kept[j], "a field after the stop was written", text);
            return 0;
        }
        Check(*fields[i] == wide[i], "a number differs from the scan's", text);
    }
    for (int i = numbers; i < 5; ++i) Check(*fields[i] == *kept[i], "a field not converted was written", text);

    if (count == 6 && std::strlen(path) > api::kMaxPathLength) {
        // Departure: a path too long is refused whole.
        Check(scan.count == 5 && scan.pathTooLong && mine.path[0] == '\0', "a path too long was not refused", text);
        return 0;
    }
    Check(scan.count == count, "the field count differs from the scan's", text);
    Check(!scan.pathTooLong, "a path within bounds was refused", text);
    if (count == 6)
        Check(std::strcmp(mine.path, path) == 0, "the path differs from the scan's", text);
    else
        Check(std::memcmp(mine.path, before.path, sizeof mine.path) == 0, "the path was written without a field", text);
    return 0;
}

#include "api/stream_session.h"

namespace api {

std::int32_t RunStreamSession(char const* path, std::int32_t size, std::int32_t mode, std::int32_t bandwidth,
                              bool haltOnError, bool verbose) {
    (void)path;
    (void)size;
    (void)mode;
    (void)bandwidth;
    (void)haltOnError;
    (void)verbose;
    return 0;
}

}  // namespace api

/*
 * Defines the flags with constant initialization, before any dynamic initializer runs.
 */
#include "api/session_flags.h"

namespace api {

constinit std::atomic<std::uint8_t> keepStreaming{0};
constinit std::atomic<std::uint8_t> transferring{0};

}  // namespace api

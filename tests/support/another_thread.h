// Calling an export from a second host thread while the test's thread holds
// the library span.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "api/library_span.h"

namespace support {

// Runs call on another thread and returns its answer. A call that waits for
// the span instead of answering is let go by giving the span back, so a
// failing test ends instead of hanging.
template <class F>
auto FromAnotherThread(F call) {
    auto answer = std::async(std::launch::async, call);
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited for the span";
        api::LeaveLibrarySpan();
    }
    return answer.get();
}

}  // namespace support

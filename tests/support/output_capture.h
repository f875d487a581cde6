// Everything a call prints on standard output, as one string.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

namespace support {

template <class F>
std::string Printed(F&& call) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    std::forward<F>(call)();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace support

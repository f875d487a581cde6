// Times as SigMF's core:datetime takes them: ISO 8601 in UTC with a Z,
// moved without the C library's time zone.
#pragma once

#include <string>

namespace vemo {

// Empty when `text` is an ISO 8601 UTC time core:datetime takes
// (YYYY-MM-DDTHH:MM:SS, optional fraction, Z); otherwise why not.
std::string DatetimeProblem(std::string const& text);

// `started` plus `seconds`, as core:datetime takes it, to `decimals`
// places (0 to 6); empty when `started` is not such a time.
std::string LaterTime(std::string const& started, double seconds, int decimals);

}  // namespace vemo

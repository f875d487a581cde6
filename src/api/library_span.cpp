/*
 * One atomic flag decides who holds the span.
 */
#include "api/library_span.h"

namespace api {
namespace {
constinit std::atomic<bool> spanTaken{false};
}

constinit SpanRecords spanRecords{};

bool TryEnterLibrarySpan() { return !spanTaken.exchange(true, std::memory_order_acquire); }

// Release makes this holder's spanRecords writes visible to the next.
void LeaveLibrarySpan() { spanTaken.store(false, std::memory_order_release); }

}  // namespace api

// The library's four exports, with C linkage and undecorated names.
#include <cstdio>

#include "vemostream.h"

#include "api/library_span.h"
#include "api/link_status.h"
#include "api/session_flags.h"
#include "api/stream_arguments.h"
#include "api/stream_session.h"
#include "engine/report_words.h"

extern "C" {

VEMO_API float PCI_Status(void) { return api::QueryLinkStatus(); }

VEMO_API int RunStream(const char* args) {
    api::StreamArguments arguments{};
    api::ArgumentScan const scan = api::ScanStreamArguments(args, arguments);
    // Refused before the library is opened: a truncated path would write
    // the capture somewhere the caller did not ask for.
    if (scan.pathTooLong) {
        static_assert(api::kMaxPathLength == 259);
        std::printf("%s\n", engine::words::kPathTooLong);
        return api::kRunStreamPathTooLong;
    }
    // Empty or white space only scans to -1 and so answers 1.
    if (scan.count != api::kStreamArgumentCount) return -scan.count;
    // One open-to-close span at a time: a request made while another
    // session or a PCI_Status holds it is refused at once, so the host
    // thread is not blocked for a whole capture and the running one is not
    // touched.
    api::LibrarySpan span;
    if (!span.entered()) return api::kRunStreamBusy;
    return api::RunStreamSession(arguments.path, arguments.size, arguments.mode, arguments.bandwidth,
                                 arguments.haltOnError != 0, arguments.verbose != 0);
}

// One atomic byte store; takes no lock and never blocks.
VEMO_API void StopStream(void) { api::keepStreaming.store(0); }

// One atomic byte load; takes no lock and never blocks.
VEMO_API int TransferringData(void) { return api::transferring.load() != 0 ? 1 : 0; }

}  // extern "C"

// The library's four exports, with C linkage and undecorated names.
#include "vemostream.h"

#include "api/link_status.h"
#include "api/session_flags.h"

extern "C" {

VEMO_API float PCI_Status(void) { return api::QueryLinkStatus(); }

VEMO_API int RunStream(const char* args) {
    (void)args;
    return 0;
}

VEMO_API void StopStream(void) { api::keepStreaming.store(0); }

VEMO_API int TransferringData(void) { return api::transferring.load() != 0 ? 1 : 0; }

}  // extern "C"

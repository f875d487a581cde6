/* A host built for the Microsoft ABI and linked against vemostream.lib, with
 * no C runtime: its entry point's result is the process's exit status. */
#include <vemostream.h>

int HostEntry(void) { return RunStream("0 1 200 1 0 msvc-capture.bin") == 4 && TransferringData() == 0 ? 0 : 1; }

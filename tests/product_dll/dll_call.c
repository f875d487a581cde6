/* Calls one export of a capture library and prints what it returned, so a
 * test can run the DLL itself, unchanged, as a host process loads it.
 *
 *   dll_call LIBRARY status          PCI_Status()
 *   dll_call LIBRARY run "ARGS"      RunStream(ARGS)
 */
#include <windows.h>
#include <stdio.h>
#include <string.h>

typedef float (*PciStatusFn)(void);
typedef int (*RunStreamFn)(const char* args);

int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[2], "run") == 0 && argc < 4)) {
        fprintf(stderr, "usage: dll_call LIBRARY status | run ARGS\n");
        return 2;
    }
    HMODULE library = LoadLibraryA(argv[1]);
    if (!library) {
        fprintf(stderr, "dll_call: cannot load %s: error %lu\n", argv[1], GetLastError());
        return 2;
    }
    if (strcmp(argv[2], "status") == 0) {
        PciStatusFn status = (PciStatusFn)(void*)GetProcAddress(library, "PCI_Status");
        if (!status) return 2;
        float value = status();
        fflush(stdout);
        printf("PCI_Status=%.2f\n", (double)value);
        return 0;
    }
    RunStreamFn run = (RunStreamFn)(void*)GetProcAddress(library, "RunStream");
    if (!run) return 2;
    int result = run(argv[3]);
    fflush(stdout);
    printf("RunStream=%d\n", result);
    return 0;
}

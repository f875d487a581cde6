/* A minimal host of the capture library: it loads the library at run time,
 * asks for the board's PCIe link, records one capture and, when given a
 * time limit, stops it from a second thread.
 *
 *   minimal_host LIBRARY ["mode size bandwidth haltOnError verbose path"] [SECONDS]
 */
#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
typedef HMODULE Library;
static Library Load(const char* path) { return LoadLibraryA(path); }
static void* Find(Library lib, const char* name) { return (void*)GetProcAddress(lib, name); }
#else
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
typedef void* Library;
static Library Load(const char* path) { return dlopen(path, RTLD_NOW); }
static void* Find(Library lib, const char* name) { return dlsym(lib, name); }
#endif

typedef float (*PciStatusFn)(void);
typedef int (*RunStreamFn)(const char* args);
typedef void (*StopStreamFn)(void);
typedef int (*TransferringDataFn)(void);

static StopStreamFn StopStream;
static TransferringDataFn TransferringData;
static double stopAfterSeconds;

static void SleepMs(unsigned ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    usleep(ms * 1000u);
#endif
}

/* StopStream and TransferringData may be called from any thread while
 * RunStream blocks its own. */
static void Stopper(void) {
    while (!TransferringData()) SleepMs(10);
    SleepMs((unsigned)(stopAfterSeconds * 1000));
    StopStream();
}

#ifdef _WIN32
static DWORD WINAPI StopperThread(LPVOID unused) {
    (void)unused;
    Stopper();
    return 0;
}
#else
static void* StopperThread(void* unused) {
    (void)unused;
    Stopper();
    return NULL;
}
#endif

int main(int argc, char** argv) {
    const char* library = argc > 1 ? argv[1] : NULL;
    const char* args = argc > 2 ? argv[2] : "0 1 200 1 1 capture.bin";
    PciStatusFn PCI_Status;
    RunStreamFn RunStream;
    int result;

    if (library == NULL) {
        fprintf(stderr, "usage: %s LIBRARY [ARGS] [SECONDS]\n", argv[0]);
        return 2;
    }
    Library lib = Load(library);
    if (lib == NULL) {
        fprintf(stderr, "cannot load %s\n", library);
        return 1;
    }
    PCI_Status = (PciStatusFn)Find(lib, "PCI_Status");
    RunStream = (RunStreamFn)Find(lib, "RunStream");
    StopStream = (StopStreamFn)Find(lib, "StopStream");
    TransferringData = (TransferringDataFn)Find(lib, "TransferringData");
    if (!PCI_Status || !RunStream || !StopStream || !TransferringData) {
        fprintf(stderr, "%s lacks one of the four exports\n", library);
        return 1;
    }

    printf("PCI_Status: %.2f\n", PCI_Status());
    fflush(stdout);

    if (argc > 3) {
        stopAfterSeconds = atof(argv[3]);
#ifdef _WIN32
        CloseHandle(CreateThread(NULL, 0, StopperThread, NULL, 0, NULL));
#else
        pthread_t stopper;
        pthread_create(&stopper, NULL, StopperThread, NULL);
        pthread_detach(stopper);
#endif
    }

    /* Blocks until the capture is over: the halves counted (2 * size + 2
     * when it ran to its end), or 0 or below when it did not start. */
    result = RunStream(args);
    fflush(stdout);
    printf("RunStream: %d\n", result);
    printf("TransferringData: %d\n", TransferringData());
    return result > 0 ? 0 : 1;
}

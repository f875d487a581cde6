// Preloaded into a capture by bench/run_bench.py (LD_PRELOAD) to time the
// disk writer's own writes, so that a capture's rate is the work done from
// its first slot's write to its last, and none of the drain display's
// 100 ms pauses or the report's settling that the library's "Total time"
// holds. The capture runs unchanged: every fwrite goes on to the C
// library's, and only those of a slot's size or more are timed, which the
// library's writer alone makes (the host's own text is far smaller).
//
// VEMO_WRITE_TIMES names a file of sizeof(struct WriteTimes) bytes or more,
// which the process maps shared: the figures are in it however the process
// ends (exit, _exit, a signal), with no write of their own in the capture.
// Without it, or when the file cannot be mapped, nothing is timed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

// A slot is 2 MiB; anything from 1 MiB up is taken for one.
#define SLOT_WRITE_AT_LEAST (1u << 20)

// Monotonic nanoseconds. The first write's start and end and the last
// write's end: (writes - 1) slots were re-packed and written between the
// first end and the last end, which is the writer's rate without the time
// it waited for its first slot.
struct WriteTimes {
    uint64_t writes;
    uint64_t bytes;
    uint64_t firstStartNs;
    uint64_t firstEndNs;
    uint64_t lastEndNs;
};

typedef size_t (*FwriteFunction)(void const*, size_t, size_t, FILE*);

static struct WriteTimes* times;
static FwriteFunction nextFwrite;

static uint64_t NowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

__attribute__((constructor)) static void MapTimes(void) {
    nextFwrite = (FwriteFunction)dlsym(RTLD_NEXT, "fwrite");
    char const* path = getenv("VEMO_WRITE_TIMES");
    if (path == NULL || *path == '\0') return;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* mapped = mmap(NULL, sizeof *times, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped != MAP_FAILED) times = (struct WriteTimes*)mapped;
}

__attribute__((visibility("default"))) size_t fwrite(void const* data, size_t size, size_t count, FILE* file) {
    if (nextFwrite == NULL) nextFwrite = (FwriteFunction)dlsym(RTLD_NEXT, "fwrite");
    // One writer thread makes the slot writes, in order; nothing else
    // writes this much, so the fields need no lock.
    if (times == NULL || size == 0 || count < SLOT_WRITE_AT_LEAST / size) return nextFwrite(data, size, count, file);
    uint64_t const start = NowNs();
    size_t const done = nextFwrite(data, size, count, file);
    uint64_t const end = NowNs();
    if (times->writes == 0) {
        times->firstStartNs = start;
        times->firstEndNs = end;
    }
    times->writes += 1;
    times->bytes += (uint64_t)done * size;
    times->lastEndNs = end;
    return done;
}

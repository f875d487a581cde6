// Runs one RunStream session of the library, on the stand-in's world that
// VEMO_SIM_CONFIG names, with its standard streams as given, so that what it
// prints is the library's own text for that world. scripts/record-transcripts.py
// runs it once per scenario of tests/data/transcripts/.
//
//   vemo_transcript_recorder [--fail ring|writer] "ARGS"
//
// --fail makes the capture's ring or its disk writer thread unobtainable,
// which no world can. The result goes to standard error.
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/capture.h"
#include "vemostream.h"

namespace {

void* NoRing(std::size_t, std::size_t) { return nullptr; }
bool NoWriter(std::thread&) { return false; }

}  // namespace

int main(int argc, char** argv) {
    int next = 1;
    if (argc == 4 && std::strcmp(argv[1], "--fail") == 0) {
        if (std::strcmp(argv[2], "ring") == 0)
            engine::captureResources.AllocateRing = NoRing;
        else if (std::strcmp(argv[2], "writer") == 0)
            engine::captureResources.StartWriter = NoWriter;
        else
            argc = 0;
        next = 3;
    }
    if (argc != next + 1) {
        std::fprintf(stderr, "usage: %s [--fail ring|writer] \"ARGS\"\n", argv[0]);
        return 2;
    }
    int const result = RunStream(argv[next]);
    std::fflush(stdout);
    std::fprintf(stderr, "RunStream returned %d\n", result);
    return 0;
}

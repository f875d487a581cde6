// vemo-host: a small host application for the capture library. It loads the
// library by path (as applications do) and calls its four exports:
//   vemo-host status                       PCI_Status
//   vemo-host run "1 16 200 1 1 out.bin"    RunStream, optionally stopped
//   vemo-host verify out.bin                checks a raw capture's counting pattern
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using PciStatusFn = float (*)();
using RunStreamFn = int (*)(char const*);
using StopStreamFn = void (*)();
using TransferringDataFn = int (*)();

struct Library {
    PciStatusFn pciStatus = nullptr;
    RunStreamFn runStream = nullptr;
    StopStreamFn stopStream = nullptr;
    TransferringDataFn transferringData = nullptr;
};

// Fills `lib` from the library at `path`, or prints the reason on standard error and returns
// false. A false result can leave `lib` partly filled, so the caller must not call through it
// then. The handle is not closed, so the pointers stay good until the process ends.
bool Load(std::string const& path, Library& lib) {
#ifdef _WIN32
    HMODULE h = ::LoadLibraryA(path.c_str());
    if (h == nullptr) {
        std::fprintf(stderr, "vemo-host: cannot load %s (error %lu)\n", path.c_str(), ::GetLastError());
        return false;
    }
    auto sym = [&](char const* name) { return reinterpret_cast<void*>(::GetProcAddress(h, name)); };
#else
    // RTLD_NOW resolves the library's undefined symbols during the load, so a missing one is
    // reported here and not in the middle of a later call.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        std::fprintf(stderr, "vemo-host: cannot load %s (%s)\n", path.c_str(), ::dlerror());
        return false;
    }
    auto sym = [&](char const* name) { return ::dlsym(h, name); };
#endif
    lib.pciStatus = reinterpret_cast<PciStatusFn>(sym("PCI_Status"));
    lib.runStream = reinterpret_cast<RunStreamFn>(sym("RunStream"));
    lib.stopStream = reinterpret_cast<StopStreamFn>(sym("StopStream"));
    lib.transferringData = reinterpret_cast<TransferringDataFn>(sym("TransferringData"));
    if (!lib.pciStatus || !lib.runStream || !lib.stopStream || !lib.transferringData) {
        std::fprintf(stderr, "vemo-host: %s lacks one of the four exports\n", path.c_str());
        return false;
    }
    return true;
}

// A capture of the stand-in's counting stream, written without re-packing,
// holds 32-bit little-endian words that count up by one; any lost or repeated
// data breaks the count.
int Verify(std::string const& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "vemo-host: cannot open %s\n", path.c_str());
        return 2;
    }
    // The size is a multiple of 4, so a full read does not split a word between two rounds of the
    // loop.
    std::vector<unsigned char> buffer(1 << 20);
    std::uint64_t words = 0;
    std::uint32_t expected = 0;
    // The first word is taken as it is, so a capture may begin anywhere in the count.
    bool first = true;
    std::uint64_t breaks = 0;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        if (got % 4 != 0) {
            std::fprintf(stderr, "vemo-host: %s is not a whole number of 32-bit words\n", path.c_str());
            std::fclose(f);
            return 1;
        }
        for (std::size_t i = 0; i < got; i += 4) {
            // Each byte is widened before its shift, so the top one does not run into the sign bit
            // of an int, and the host's byte order plays no part. Bytes 01 02 00 00 give 0x0201,
            // which is 513.
            std::uint32_t w = std::uint32_t(buffer[i]) | std::uint32_t(buffer[i + 1]) << 8 |
                              std::uint32_t(buffer[i + 2]) << 16 | std::uint32_t(buffer[i + 3]) << 24;
            if (!first && w != expected) {
                // The first five breaks are printed in full; later ones are only counted, so a
                // badly broken file does not flood the output.
                if (breaks < 5)
                    std::printf("break at byte %" PRIu64 ": expected %u, found %u\n", words * 4, expected, w);
                ++breaks;
            }
            first = false;
            // Counting on from the word found, not from the one expected, makes one gap one break:
            // 5, 6, 8, 9 breaks at the 8 only. The unsigned sum wraps, so 0 correctly follows
            // 4294967295.
            expected = w + 1;
            ++words;
        }
    }
    std::fclose(f);
    std::printf("%s: %" PRIu64 " bytes, %" PRIu64 " breaks in the count\n", path.c_str(), words * 4, breaks);
    // An empty file has no breaks but shows nothing either, so it fails with 1 as a broken count
    // does; 2 is kept for a file that cannot be opened.
    return breaks == 0 && words > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Host program for the vemostream capture library"};
    std::string libraryPath = VEMO_DEFAULT_LIBRARY;
    app.add_option("--library", libraryPath, "path of the library to load")->capture_default_str();
    app.require_subcommand(1);

    auto* status = app.add_subcommand("status", "print PCI_Status()");

    auto* run = app.add_subcommand("run", "call RunStream(ARGS) and print its result");
    std::string args;
    // A negative value means no stopper thread; 0 asks for the stop as soon as the transfer is
    // seen.
    int stopAfterMs = -1;
    run->add_option("args", args, "\"mode size bandwidth haltOnError verbose path\"")->required();
    run->add_option("--stop-after", stopAfterMs, "call StopStream after this many milliseconds of transfer");

    auto* verify = app.add_subcommand("verify", "check a raw capture of the counting stream");
    std::string file;
    verify->add_option("file", file, "capture file")->required();

    CLI11_PARSE(app, argc, argv);

    // Handled before Load, so a capture can be checked where the library cannot be loaded.
    if (*verify) return Verify(file);

    Library lib;
    if (!Load(libraryPath, lib)) return 2;

    if (*status) {
        std::printf("PCI_Status: %.2f\n", static_cast<double>(lib.pciStatus()));
        std::fflush(stdout);
        return 0;
    }

    std::atomic<bool> done{false};
    std::thread stopper;
    if (stopAfterMs >= 0) {
        stopper = std::thread([&] {
            // Wait for the transfer to begin, then let it run for the given time.
            while (!done.load() && lib.transferringData() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopAfterMs);
            while (!done.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lib.stopStream();
        });
    }
    int result = lib.runStream(args.c_str());
    // Ends either wait in the stopper thread. Without it, a run that returned without ever
    // transferring would leave the join below waiting for ever.
    done.store(true);
    if (stopper.joinable()) stopper.join();
    std::fflush(stdout);
    // The exit status stays 0 whatever RunStream returned, so a caller has to read the result from
    // this line.
    std::printf("RunStream: %d\nTransferringData: %d\n", result, lib.transferringData());
    return 0;
}

// vemo-repack-reference MODE IN OUT: re-packs the bytes of IN by the plain
// statement of MODE (the oracle of every kernel) into OUT, so tests in other
// languages can check their readers against the library's own layouts.
// Bytes after the last whole group are copied as they are.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/repack.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s MODE IN OUT\n", argv[0]);
        return 2;
    }
    std::string const mode = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
        return 1;
    }
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (mode == "1")
        engine::Repack8BitReference(data.data(), data.size());
    else if (mode == "2")
        engine::Repack10BitReference(data.data(), data.size());
    else if (mode == "3")
        engine::Repack16BitReference(data.data(), data.size());
    else if (mode != "0") {
        std::fprintf(stderr, "%s: mode must be 0 to 3, not %s\n", argv[0], argv[1]);
        return 2;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    return 0;
}

#!/bin/sh
# Installs what is missing, builds both targets and runs every test: Linux
# natively, Windows under wine. Exits non-zero on any failure.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

cmake --preset linux
cmake --build --preset linux -j "$jobs"
ctest --preset linux
# The .deb installed into this machine's own system and removed again: as
# root only (CI's case), skipped otherwise.
tests/install/deb_system_test.sh build/linux

cmake --preset windows
cmake --build --preset windows -j "$jobs"
ctest --preset windows

# Every suite that runs threads, capture end to end included, under
# ThreadSanitizer; then the whole Linux suite under AddressSanitizer with
# LeakSanitizer and UndefinedBehaviorSanitizer. Any report fails its test.
# The Python package's tests are left out of the second: an interpreter not
# built with the sanitizer needs its runtime preloaded and then reports its
# own memory as leaked; the library under an interpreter is checked there by
# the minimal Python host alone (tests/host).
cmake --preset linux-tsan
cmake --build --preset linux-tsan -j "$jobs"
ctest --preset linux-tsan

cmake --preset linux-asan
cmake --build --preset linux-asan -j "$jobs"
ctest --preset linux-asan

# The libFuzzer targets (clang): their seeds and kept failures, then a
# minute of fuzzing each. scripts/fuzz.sh SECONDS runs them longer.
scripts/fuzz.sh 60
echo "All tests passed."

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

cmake --preset windows
cmake --build --preset windows -j "$jobs"
ctest --preset windows

cmake --preset linux-tsan
cmake --build --preset linux-tsan -j "$jobs"
ctest --preset linux-tsan
echo "All tests passed."

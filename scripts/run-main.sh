#!/bin/sh
# The main job: builds the Linux library and its host program, then records a
# capture from the simulated board (the embedded default world, or the one
# named by VEMO_SIM_CONFIG) and checks the file.
#   scripts/run-main.sh [SIZE_IN_4MIB_BUFFERS] [OUTPUT_FILE]
set -eu
cd "$(dirname "$0")/.."
size="${1:-64}"
out="${2:-$(pwd)/build/capture/capture.bin}"
scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc 2>/dev/null || echo 2)" --target vemo-host vemostream
mkdir -p "$(dirname "$out")"
rm -f "$out"
host=build/linux/tools/vemo-host/vemo-host
"$host" status
# Mode 0 keeps the board's counting stream as it came, so the file can be
# checked word by word; halt on the first data error, verbose.
"$host" run "0 $size 200 1 1 $out"
if [ -f "$out" ]; then
  "$host" verify "$out"
else
  echo "No capture file was written."
fi

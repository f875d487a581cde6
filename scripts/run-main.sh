#!/bin/sh
# The main job: builds the Linux library and its host program, records a
# capture from the simulated board (the embedded default world, or the one
# named by VEMO_SIM_CONFIG) with vemo-stream and checks the file word by word.
#   scripts/run-main.sh [SIZE] [OUTPUT_FILE]
# SIZE is in 4 MiB buffers or in bytes with a unit (default 256, 1 GiB).
# Exits non-zero when the capture or the check fails.
set -eu
cd "$(dirname "$0")/.."
size="${1:-256}"
out="${2:-$(pwd)/build/capture/capture.bin}"
scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc 2>/dev/null || echo 2)" --target vemo-stream vemostream
mkdir -p "$(dirname "$out")"
rm -f "$out"
host=build/linux/tools/vemo-stream/vemo-stream
# Mode 0 keeps the board's counting stream as it came, so the file can be
# checked word by word; halt on the first data error; verbose (the default)
# prints the board report and the transfer report.
status=0
"$host" capture --mode 0 --size "$size" --bandwidth 200 --halt-on-error --output "$out" || status=$?
if [ "$status" -ne 0 ]; then
  echo "run-main: the capture failed (vemo-stream exit status $status)" >&2
  exit "$status"
fi
"$host" verify "$out"

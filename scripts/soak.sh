#!/bin/sh
# Long captures on the simulated board, checked at the end; not part of the
# test command, since they run for minutes and want tens of GiB of memory.
#
#   scripts/soak.sh [LOSSLESS_SIZE] [PACED_SIZE] [PACED_MBPS]
#
# 1. A lossless capture of LOSSLESS_SIZE (default 32GiB) in mode 0 to a file
#    on /dev/shm when it has room for it, else to /dev/null; the file's
#    counting pattern is checked word by word, then the file is removed.
# 2. A paced capture of PACED_SIZE (default 64GiB) in mode 0 to /dev/null at
#    PACED_MBPS (default 3000) on a board linked at 8.0 GT/s on eight lanes
#    with a 16 MiB FIFO, halting on the first data error. 3000 MB/s stays
#    below the lowest rate at which the benchmarks ever saw a paced capture
#    lose data on that board (3200 MB/s).
# Each step prints what it verified; the script exits non-zero when any
# capture or check fails. Sizes are in 4 MiB buffers or bytes with a unit.
set -eu
cd "$(dirname "$0")/.."
lossless_size="${1:-32GiB}"
paced_size="${2:-64GiB}"
paced_mbps="${3:-3000}"

scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc 2>/dev/null || echo 2)" --target vemo-stream vemostream
host=build/linux/tools/vemo-stream/vemo-stream

work=$(mktemp -d)
out=""
cleanup() {
    [ -n "$out" ] && rm -f "$out"
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

echo '{"boards": [{"data": {"mode": "lossless"}}]}' >"$work/lossless.json"
cat >"$work/paced.json" <<EOF
{"boards": [{"link": {"maxSpeed": 3, "maxWidth": 8, "speed": 3, "width": 8, "speedVector": "0x0E"},
             "data": {"mode": "paced", "rateMBps": $paced_mbps, "fifoBytes": 16777216}}]}
EOF

# Bytes of a size argument, for the room check only; vemo-stream itself
# refuses sizes it cannot take.
bytes_of() {
    /usr/bin/python3 - "$1" <<'EOF'
import re, sys
m = re.fullmatch(r"(\d+)([KMGT]i?B|B)?", sys.argv[1])
if not m:
    sys.exit("soak: cannot read the size " + repr(sys.argv[1]))
units = {None: 4 << 20, "B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30, "TiB": 1 << 40,
         "KB": 10**3, "MB": 10**6, "GB": 10**9, "TB": 10**12}
print(int(m.group(1)) * units[m.group(2)])
EOF
}

need=$(bytes_of "$lossless_size")
room=$(df -P -B1 /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
status=0
if [ -n "$room" ] && [ "$room" -gt $((need + (1 << 30))) ]; then
    out=/dev/shm/vemo-soak-$$.bin
    echo "soak: lossless $lossless_size in mode 0 to $out"
    VEMO_SIM_CONFIG="$work/lossless.json" "$host" capture --mode 0 --size "$lossless_size" --halt-on-error \
        --quiet --stats --output "$out" || status=$?
    [ "$status" -eq 0 ] || { echo "soak: the lossless capture failed (exit status $status)" >&2; exit "$status"; }
    "$host" verify "$out"
    echo "soak: verified: $need bytes of the counting pattern, whole and in order"
    rm -f "$out"
    out=""
else
    echo "soak: /dev/shm has no room for $lossless_size; lossless $lossless_size in mode 0 to /dev/null"
    VEMO_SIM_CONFIG="$work/lossless.json" "$host" capture --mode 0 --size "$lossless_size" --halt-on-error \
        --quiet --stats --output /dev/null || status=$?
    [ "$status" -eq 0 ] || { echo "soak: the lossless capture failed (exit status $status)" >&2; exit "$status"; }
    echo "soak: verified: the capture of $need bytes ran to its end with no data error"
fi

echo "soak: paced $paced_size at $paced_mbps MB/s in mode 0 to /dev/null, halting on the first data error"
VEMO_SIM_CONFIG="$work/paced.json" "$host" capture --mode 0 --size "$paced_size" --halt-on-error \
    --quiet --stats --output /dev/null || status=$?
[ "$status" -eq 0 ] || { echo "soak: the paced capture failed (exit status $status)" >&2; exit "$status"; }
echo "soak: verified: $(bytes_of "$paced_size") bytes at $paced_mbps MB/s with zero data errors"
echo "soak: all captures verified."

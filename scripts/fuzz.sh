#!/bin/sh
# Builds the libFuzzer targets (preset linux-fuzz: clang with AddressSanitizer
# and UndefinedBehaviorSanitizer), runs each over its seed corpus and the
# inputs that once failed, then fuzzes each for SECONDS (default 60).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# The build goes to build/linux-fuzz, or to VEMO_FUZZ_BUILD when set (so that
# two trees' runs, or a run beside a build of the same tree, keep apart).
# New inputs that reach further go to <build>/corpus/<target>; a failing
# input is written to <build>/artifacts/ and the script
# exits non-zero. Keep a failing input as fuzz/regressions/<target>/<name>
# once it is mended, so every later run tries it again.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"fuzz_stream_arguments fuzz_setupapi_texts fuzz_board_report fuzz_config_dump fuzz_world_file fuzz_report_reader"}
jobs=$(nproc 2>/dev/null || echo 2)

build=${VEMO_FUZZ_BUILD:-build/linux-fuzz}
cmake --preset linux-fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target $targets

mkdir -p "$build/artifacts"

# Runs a target and fails when it leaves named objects of its own (named by
# its process id) in /dev/shm.
run_leaving_nothing() {
    sh -c 'echo $$ > "$0.pid"; exec "$@"' "$build/run" "$@"
    pid=$(cat "$build/run.pid")
    rm -f "$build/run.pid"
    for left in /dev/shm/vemo_fuzz_"$pid"_*; do
        [ -e "$left" ] || continue
        echo "fuzz.sh: $1 left $left behind" >&2
        exit 1
    done
}

for target in $targets; do
    binary=$build/fuzz/$target
    seeds=fuzz/corpus/$target
    regressions=fuzz/regressions/$target
    work=$build/corpus/$target
    mkdir -p "$work" "$regressions"
    echo "== $target: seeds and regressions"
    run_leaving_nothing "$binary" -runs=0 "$seeds" "$regressions"
    echo "== $target: fuzzing for $seconds s"
    # -timeout: an input that runs for 10 s is a hang; the first directory
    # receives what the run finds.
    run_leaving_nothing "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" "$work" "$seeds" "$regressions"
done
echo "Fuzzing found nothing."

#!/bin/bash
# The bash completion of vemo-stream, run by bash itself: what it offers for
# a command line typed so far, in a folder that holds a file, so an offer of
# file names where a value belongs shows.
# Arguments: the completion script, the program.
set -u
script=$1
program=$(realpath "$2")
failures=0

# shellcheck source=/dev/null
source "$script"
if ! complete -p vemo-stream | grep -q -- '-F _vemo_stream'; then
    echo "FAIL: complete -p vemo-stream: $(complete -p vemo-stream 2>&1)"
    failures=$((failures + 1))
fi

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 1
touch capture.bin

# offered WORD...: the words typed (the last one being completed) and,
# after ":", exactly what must be offered, in order.
offered() {
    local words=() expected
    while [[ $1 != ":" ]]; do
        words+=("$1")
        shift
    done
    shift
    expected="$*"
    COMP_WORDS=("$program" "${words[@]}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _vemo_stream
    if [[ "${COMPREPLY[*]}" != "$expected" ]]; then
        echo "FAIL: vemo-stream ${words[*]}<TAB>: offered [${COMPREPLY[*]}], expected [$expected]"
        failures=$((failures + 1))
    fi
}

# An option's values, from its set or range in the program's help (convert
# takes modes 1 to 3 only).
offered convert -m "" : 1 2 3
offered convert --mode 2 : 2
offered convert --to "" : sigmf
offered convert --to s : sigmf
offered convert --to x :
offered capture -m "" : 0 1 2 3
offered capture --mode 4 :
offered inspect -m "" : 0 1 2 3
offered --library lib.so convert -m "" : 1 2 3
# File names where a file belongs.
offered capture -o cap : capture.bin
offered convert --stats c : capture.bin
offered convert -m 1 c : capture.bin
# Subcommands and options.
offered con : convert
offered convert --t : --to

if ((failures > 0)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "every completion case offered what it should"

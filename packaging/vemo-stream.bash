# bash completion for vemo-stream. The subcommands and each one's options
# are read from the program's own --help, so they follow the program.

_vemo_stream_words() {
    # $1: the program, then the subcommand (if any) whose help to read.
    "$@" --help 2>/dev/null | awk '
        /^Subcommands:/ { sub_list = 1; next }
        /^[^ ]/ { sub_list = 0 }
        sub_list && /^  [a-z]/ { print $1; next }
        /^  -/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}

_vemo_stream_values() {
    # $1: an option; then the program and the subcommand whose help to read.
    # Prints the values the help gives for the option: its set ({a,b}), or
    # its range ([0 - 3]) when that is short enough to list.
    local option=$1
    shift
    "$@" --help 2>/dev/null | awk -v option="$option" '
        /^  -/ {
            n = split($1, names, ",")
            for (i = 1; i <= n; i++) if (names[i] == option) found = 1
            if (!found) next
            if (match($0, /:[{][^}]*[}]/)) {
                n = split(substr($0, RSTART + 2, RLENGTH - 3), values, ",")
                for (i = 1; i <= n; i++) print values[i]
            } else if (match($0, / in \[-?[0-9]+ - -?[0-9]+\]/)) {
                split(substr($0, RSTART + 5, RLENGTH - 6), range, " - ")
                if (range[2] - range[1] < 64) for (i = range[1]; i <= range[2]; i++) print i
            }
            exit
        }'
}

_vemo_stream() {
    local cur prev sub="" i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --library | -o | --output | --stats | --errors)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
    esac
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --library) ((i++)) ;;
            -*) ;;
            *) sub=${COMP_WORDS[i]}; break ;;
        esac
    done
    if [[ -n $sub && $prev == -* ]]; then
        # An option's value from its own set or range, never a file name.
        local values
        values=$(_vemo_stream_values "$prev" "${COMP_WORDS[0]}" "$sub")
        if [[ -n $values ]]; then
            COMPREPLY=($(compgen -W "$values" -- "$cur"))
            return
        fi
    fi
    if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "$(_vemo_stream_words "${COMP_WORDS[0]}")" -- "$cur"))
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_vemo_stream_words "${COMP_WORDS[0]}" "$sub")" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

complete -o filenames -F _vemo_stream vemo-stream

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

_vemo_stream() {
    local cur prev sub i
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
    if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "$(_vemo_stream_words "${COMP_WORDS[0]}")" -- "$cur"))
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_vemo_stream_words "${COMP_WORDS[0]}" "$sub")" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

complete -o filenames -F _vemo_stream vemo-stream

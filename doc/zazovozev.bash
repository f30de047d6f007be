# Completion of zazovozev's options and file operands for bash.
_zazovozev()
{
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    # --keep=/--drop= complete with the kinds of the files named so far (from
    # their first MiB); the = may stand as a word of its own.
    local opt= val=
    if [[ $cur == --keep=* || $cur == --drop=* ]]; then
        opt=${cur%%=*}= val=${cur#*=}
    elif [[ $prev == = && ( ${COMP_WORDS[COMP_CWORD-2]} == --keep || ${COMP_WORDS[COMP_CWORD-2]} == --drop ) ]]; then
        val=$cur
    elif [[ $cur == = && ( $prev == --keep || $prev == --drop ) ]]; then
        cur= val=
    else
        val=-
    fi
    if [[ $val != - ]]; then
        local done= kinds w
        [[ $val == *,* ]] && done=${val%,*},
        kinds=$(for w in "${COMP_WORDS[@]:1}"; do
                    [[ -f $w ]] && head -c 1048576 -- "$w" | zcat -f | cut -d, -f1
                done 2>/dev/null | grep -v -x -e AAA -e ZZZZ | sort -u)
        COMPREPLY=($(compgen -P "$opt$done" -W "$kinds" -- "${val##*,}"))
        compopt -o nospace
        return
    fi
    case $prev in
        -o|--output)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --since|--until|--every|--drop|--keep|--settle|--wait|-j|--jobs)
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-a --append --in-place -v --verbose -d --drop-overlap -s --sort -l --list
            --since= --until= --every= --drop= --keep= -o --output= -j --jobs= --strict --settle= --wait= -q --quiet -h --help --version' -- "$cur"))
        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace
        return
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _zazovozev zazovozev

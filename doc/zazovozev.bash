# Completion of zazovozev's options and file operands for bash.
_zazovozev()
{
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        -o|--output)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --since|--until|--every|--drop|--keep|-j|--jobs)
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-a --append --in-place -v --verbose -d --drop-overlap -s --sort -l --list
            --since= --until= --every= --drop= --keep= -o --output= -j --jobs= --strict -h --help --version' -- "$cur"))
        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace
        return
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _zazovozev zazovozev

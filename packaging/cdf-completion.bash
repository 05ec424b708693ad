# bash completion for cdf: commands, options, .cdf archives, files to pack,
# for `cdf extract` the entry names of the archive (from `cdf list`), and
# for `cdf mount` a folder to mount on.
# Installed as share/bash-completion/completions/cdf.

# Files ending in .cdf (any case) and directories, matching "$1".
_cdf_archives() {
    local IFS=$'\n' item
    local -a found
    found=($(compgen -d -- "$1"))
    for item in $(compgen -f -- "$1"); do
        [[ -d $item ]] && continue
        [[ ${item,,} == *.cdf ]] && found+=("$item")
    done
    COMPREPLY+=("${found[@]}")
}

_cdf() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W 'list extract check create mount --help --version' -- "$cur"))
        return
    fi
    local command=${COMP_WORDS[1]}
    local options
    case $command in
        list) options='-l --long --json --exclude --help' ;;
        extract) options='-C --directory --exclude -O --to-stdout --force -k --keep --skip-existing -q --quiet -v --verbose --progress --no-progress --help' ;;
        check) options='--json --help' ;;
        create) options='-f --force -T --files-from --null -C --directory --help' ;;
        mount) options='-f --foreground --help' ;;
        *) return ;;
    esac
    if [[ $command == extract && ( $prev == -C || $prev == --directory ) ]]; then
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -d -- "$cur"))
        return
    fi
    # The positional arguments before this word, options and -C's
    # directory left out; after a lone "--" everything is positional.
    local -a positional=()
    local i word options_end=0
    for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((!options_end)); then
            case $word in
                --) options_end=1; continue ;;
                -C | --directory) ((i++)); continue ;;
                -*) continue ;;
            esac
        fi
        positional+=("$word")
    done
    if [[ $cur == -* ]] && ((!options_end)); then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    compopt -o filenames 2>/dev/null
    if ((${#positional[@]} == 0)); then
        _cdf_archives "$cur"
        return
    fi
    case $command in
        extract)
            local archive=${positional[0]}
            [[ $archive == '~'/* ]] && archive=$HOME/${archive#'~'/}
            local IFS=$'\n' name
            for name in $(cdf list -- "$archive" 2>/dev/null); do
                [[ ${name,,} == "${cur,,}"* ]] && COMPREPLY+=("$name")
            done
            ;;
        create)
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
            ;;
        mount)
            ((${#positional[@]} == 1)) || return
            local IFS=$'\n'
            COMPREPLY=($(compgen -d -- "$cur"))
            ;;
    esac
}

complete -F _cdf cdf

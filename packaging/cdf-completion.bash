# bash completion for cdf: commands, options, .cdf archives, files to pack,
# for `cdf extract`, `list`, `remove` and `rename` the entry names of the archive (from
# `cdf list`), and for `cdf mount` a folder to mount on and the -o options
# it takes.
# Installed as share/bash-completion/completions/cdf.
#
# Every list of words is read into an array a line at a time (mapfile), so
# that no name is split at white space or expanded as a pattern; readline
# quotes what is offered (-o filenames).

# The word as the shell would pass it, in _cdf_word: quotes and backslashes
# removed, a leading ~/ expanded. A word that could run anything when
# expanded ($, `, parentheses, redirections) is left as typed.
_cdf_dequote() {
    _cdf_word=$1
    [[ $1 == *[\$\`\(\)\;\&\|\<\>$'\n']* ]] && return
    # An assignment expands neither patterns nor braces. A word still being
    # typed may lack its closing quote.
    eval "_cdf_word=$1" 2>/dev/null || eval "_cdf_word=$1'" 2>/dev/null ||
        eval "_cdf_word=$1\"" 2>/dev/null || _cdf_word=$1
}

# Files ending in .cdf (any case) and directories, matching "$1".
_cdf_archives() {
    local item
    local -a folders files
    mapfile -t folders < <(compgen -d -- "$1")
    mapfile -t files < <(compgen -f -- "$1")
    COMPREPLY+=("${folders[@]}")
    for item in "${files[@]}"; do
        [[ -d $item ]] && continue
        [[ ${item,,} == *.cdf ]] && COMPREPLY+=("$item")
    done
}

# Words of the list "$1" that begin with "$2".
_cdf_words() {
    local -a words
    mapfile -t words < <(compgen -W "$1" -- "$2")
    COMPREPLY+=("${words[@]}")
}

# Files (-f) or folders (-d) matching "$2".
_cdf_paths() {
    local -a paths
    mapfile -t paths < <(compgen "$1" -- "$2")
    COMPREPLY+=("${paths[@]}")
}

# The entries of the archive "$1" whose names begin with "$2", ignoring
# ASCII case as cdf matches names.
_cdf_entries() {
    local name prefix=${2,,}
    local -a names
    mapfile -t names < <(command cdf list -- "$1" 2>/dev/null)
    for name in "${names[@]}"; do
        [[ ${name,,} == "$prefix"* ]] && COMPREPLY+=("$name")
    done
}

_cdf() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        _cdf_words 'list extract check create add remove rename mount help --help --version' "$cur"
        return
    fi
    local command=${COMP_WORDS[1]}
    local options folder_option='-C --directory' file_option=
    case $command in
        list) options='-l --long --json --exclude --help' ;;
        extract)
            options='-C --directory --exclude -T --files-from --null -O --to-stdout --force -k --keep --skip-existing -q --quiet -v --verbose --progress --no-progress -j --jobs --help'
            file_option='-T --files-from'
            ;;
        check) options='--json --help' ;;
        create)
            options='-f --force -T --files-from --null -C --directory --exclude --skip-unstorable --help'
            file_option='-T --files-from'
            ;;
        add)
            options='-r --replace -T --files-from --null -C --directory --exclude --skip-unstorable -v --verbose --json --progress --no-progress --help'
            file_option='-T --files-from'
            ;;
        remove)
            options='--exclude -T --files-from --null -v --verbose --json --progress --no-progress --help'
            file_option='-T --files-from'
            ;;
        rename) options='-v --verbose --json --progress --no-progress --help' ;;
        mount) options='-f --foreground -o --help' ;;
        help)
            ((COMP_CWORD == 2)) && _cdf_words 'list extract check create add remove rename mount' "$cur"
            return
            ;;
        *) return ;;
    esac
    # "--directory=DIR": bash splits the word at '=' (COMP_WORDBREAKS).
    local option=$prev
    if [[ $prev == = ]] && ((COMP_CWORD > 2)); then
        option=${COMP_WORDS[COMP_CWORD-2]}
    elif [[ $cur == --*=* ]]; then
        option=${cur%%=*}
        cur=${cur#*=}
    fi
    if [[ $command == mount && $option == -o ]]; then
        _cdf_words 'ro allow_other default_permissions max_read= noatime nodev noexec nosuid' "$cur"
        return
    fi
    compopt -o filenames 2>/dev/null
    if [[ " $folder_option " == *" $option "* && $option == -* ]]; then
        _cdf_dequote "$cur"
        _cdf_paths -d "$_cdf_word"
        return
    fi
    if [[ -n $file_option && " $file_option " == *" $option "* && $option == -* ]]; then
        _cdf_dequote "$cur"
        _cdf_paths -f "$_cdf_word"
        return
    fi
    # The positional arguments before this word, options and their values
    # left out; after a lone "--" everything is positional.
    local -a positional=()
    local i word options_end=0
    for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((!options_end)); then
            case $word in
                --) options_end=1; continue ;;
                -C | --directory | --exclude | -T | --files-from | -o | -j | --jobs)
                    ((i++))
                    [[ ${COMP_WORDS[i]} == = ]] && ((i++))
                    continue
                    ;;
                -*) continue ;;
            esac
        fi
        _cdf_dequote "$word"
        positional+=("$_cdf_word")
    done
    if [[ $cur == -* ]] && ((!options_end)); then
        compopt +o filenames 2>/dev/null
        _cdf_words "$options" "$cur"
        return
    fi
    _cdf_dequote "$cur"
    cur=$_cdf_word
    if [[ $option == --exclude ]] || ((${#positional[@]} > 0)); then
        case $command in
            extract | list | remove)
                ((${#positional[@]} > 0)) && _cdf_entries "${positional[0]}" "$cur"
                ;;
            rename)
                # The entry to rename; the new name is the user's own.
                ((${#positional[@]} == 1)) && _cdf_entries "${positional[0]}" "$cur"
                ;;
            create | add) _cdf_paths -f "$cur" ;;
            mount) ((${#positional[@]} == 1)) && _cdf_paths -d "$cur" ;;
        esac
        return
    fi
    _cdf_archives "$cur"
}

complete -F _cdf cdf

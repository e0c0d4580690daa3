# bash completion for zntransfer: options (read from the installed program's --help, so
# they follow its version), formats after --to/--from, files and directories elsewhere.

_zntransfer_formats()
{
    # --list-formats prints one conversion a line ("FROM TO"); a version without it gets
    # the formats every version knows.
    local listed
    listed=$("$1" --list-formats 2>/dev/null | awk 'NF == 2 { print $1; print $2 }' | sort -u)
    if [ -n "$listed" ]; then
        printf '%s\n' "$listed"
    else
        printf '%s\n' txt md markdown html htm pdf csv json \
            doc docx odt rtf xls xlsx ods ppt pptx odp png
    fi
}

_zntransfer_profiles()
{
    local config=${ZNTRANSFER_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/zntransfer/config}
    [ -r "$config" ] || return
    sed -n 's/^[[:space:]]*\[[[:space:]]*\([A-Za-z0-9_.-]*\)[[:space:]]*\].*/\1/p' "$config" | grep -vx default
}

_zntransfer_options()
{
    "$1" --help 2>/dev/null | grep -oE -- '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | tr -d ' ,' | sort -u
}

_zntransfer()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD-1]}
    local program=${COMP_WORDS[0]}
    COMPREPLY=()

    case $prev in
        -t|--to|-f|--from|--preview-format)
            COMPREPLY=($(compgen -W "$(_zntransfer_formats "$program")" -- "$cur"))
            return ;;
        --output-dir)
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        -o|--output|--secret-key-file|--passwords-file|--config)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --secret-key-env)
            COMPREPLY=($(compgen -e -- "$cur"))
            return ;;
        --profile)
            COMPREPLY=($(compgen -W "$(_zntransfer_profiles)" -- "$cur"))
            return ;;
        --server|--access-key|--storage-type|--commit-suffix|--dc-mode|--dc-params|--cloud|--timeout|--jobs|-j)
            return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_zntransfer_options "$program")" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

complete -o filenames -o bashdefault -F _zntransfer zntransfer

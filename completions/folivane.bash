# bash completion for folivane(1)
# Installed as share/bash-completion/completions/folivane; or source it from ~/.bashrc.

_folivane_commands="mcp connect init whoami doctor rotate-key check serve render publish update diff list
get set delete download comments resolve versions activate preview link links renew revoke views stats
templates template brand limits help"

# Options that take a value (the value may also follow "=").
_folivane_valued=" --key --url --title --description --visibility --retention --template --brand"
_folivane_valued+=" --label --link --expires --pin --grant-ttl --indexable --allow-resharing"
_folivane_valued+=" --limit --since --out --before --search --category --base-version --port --against"
_folivane_valued+=" --document --screenshot --width --height --timeout --viewport "

# The options each command reads, besides --json, --help and --url.
_folivane_command_options() {
    case $1 in
        mcp) echo "--url --render" ;;
        init) echo "--key-stdin --key" ;;
        connect) echo "--setup-stdin" ;;
        rotate-key) echo "--label" ;;
        serve) echo "--port --live" ;;
        render) echo "--document --version --screenshot --width --height --viewport --phone
            --full-page --offline --timeout --watch" ;;
        publish) echo "--title --description --visibility --retention --template --brand --label
            --link --expires --path-token --indexable --allow-resharing --annotations" ;;
        update) echo "--label --no-activate --base-version --annotations --indexable
            --allow-resharing" ;;
        list) echo "--visibility --limit --before" ;;
        set) echo "--title --description --visibility --retention --template --brand
            --indexable --allow-resharing" ;;
        delete) echo "--now" ;;
        diff) echo "--version --against --patch --exit-code" ;;
        download) echo "--out --version" ;;
        activate) echo "--base-version" ;;
        preview) echo "--version" ;;
        link) echo "--label --link --expires --pin --grant-ttl --path-token" ;;
        renew) echo "--expires" ;;
        resolve) echo "--reopen" ;;
        views) echo "--link --since --limit --before" ;;
        templates) echo "--search --category" ;;
        template) echo "--out" ;;
    esac
}

# Completes files (or only folders with "dirs") into COMPREPLY.
_folivane_files() {
    local cur=$1 kind=$2 IFS=$'\n'
    compopt -o filenames 2>/dev/null
    if [[ $kind == dirs ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

# Completes the value of option $1 for command $2; returns 1 when the option takes no value.
_folivane_value() {
    local option=$1 command=$2 cur=$3
    case $option in
        --visibility) COMPREPLY=($(compgen -W "public link private" -- "$cur")) ;;
        --indexable | --allow-resharing) COMPREPLY=($(compgen -W "true false" -- "$cur")) ;;
        --retention) COMPREPLY=($(compgen -W "7d never" -- "$cur")) ;;
        --expires) COMPREPLY=($(compgen -W "14d never" -- "$cur")) ;;
        --grant-ttl) COMPREPLY=($(compgen -W "24h never" -- "$cur")) ;;
        --brand) COMPREPLY=($(compgen -W "default" -- "$cur")) ;;
        --screenshot) _folivane_files "$cur" ;;
        --timeout) COMPREPLY=($(compgen -W "30s 2m" -- "$cur")) ;;
        --out)
            if [[ $command == template ]]; then
                _folivane_files "$cur" dirs
            else
                _folivane_files "$cur"
            fi
            ;;
        --version)
            # A version number after preview, download, diff and render; the version flag elsewhere.
            [[ $command == preview || $command == download || $command == diff || $command == render ]] || return 1
            COMPREPLY=()
            ;;
        *)
            [[ $_folivane_valued == *" $option "* ]] || return 1
            COMPREPLY=()
            ;;
    esac
    return 0
}

_folivane() {
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]}
    local i word command="" positional=0 seen=" " after_dashes=""

    # readline also splits words at ":" (URLs, times): glue the pieces before the cursor back
    # together. A word being typed that holds a colon is left alone.
    [[ $cur == : || ${COMP_WORDS[COMP_CWORD - 1]} == : ]] && return 0
    local -a words=()
    for ((i = 0; i < COMP_CWORD; i++)); do
        if ((i > 0)) && [[ ${COMP_WORDS[i]} == : || ${COMP_WORDS[i - 1]} == : ]]; then
            words[${#words[@]} - 1]+=${COMP_WORDS[i]}
        else
            words+=("${COMP_WORDS[i]}")
        fi
    done
    local cword=${#words[@]}

    # Walk the words before the cursor: find the command, count its arguments, note the options
    # already given and skip the values of valued options.
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ -n $after_dashes ]]; then
            if [[ -z $command ]]; then command=$word; else ((positional++)); fi
            continue
        fi
        case $word in
            --) after_dashes=1 ;;
            =) ;;
            --*=*) seen+="${word%%=*} " ;;
            --*)
                seen+="$word "
                if [[ ${words[i + 1]} == = ]]; then
                    ((i += 2))
                elif [[ $_folivane_valued == *" $word "* ||
                    ($word == --version && ($command == preview || $command == download ||
                    $command == diff)) ]]; then
                    ((i++))
                fi
                ;;
            -*) ;;
            *) if [[ -z $command ]]; then command=$word; else ((positional++)); fi ;;
        esac
    done

    # The value of an option: "--opt value", "--opt=value" split at "=" by readline, or one word.
    local prev=${words[cword - 1]}
    if [[ -z $after_dashes ]]; then
        if [[ $cur == --*=* ]]; then
            local option=${cur%%=*} value=${cur#*=}
            if _folivane_value "$option" "$command" "$value"; then
                local k
                for k in "${!COMPREPLY[@]}"; do COMPREPLY[k]="$option=${COMPREPLY[k]}"; done
                return 0
            fi
        elif [[ $prev == = && $cword -ge 2 && ${words[cword - 2]} == --* ]]; then
            _folivane_value "${words[cword - 2]}" "$command" "$cur" && return 0
        elif [[ $cur == = && $prev == --* ]]; then
            _folivane_value "$prev" "$command" "" && return 0
        elif [[ $prev == --* ]]; then
            _folivane_value "$prev" "$command" "$cur" && return 0
        fi
    fi

    if [[ -z $command ]]; then
        if [[ $cur == -* && -z $after_dashes ]]; then
            COMPREPLY=($(compgen -W "--help --version --json --url" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$_folivane_commands" -- "$cur"))
        fi
        return 0
    fi

    if [[ $cur == -* && -z $after_dashes ]]; then
        local options option candidates=""
        options=$(_folivane_command_options "$command")
        [[ $command == mcp ]] || options+=" --json --url"
        options+=" --help"
        for option in $options; do
            [[ $seen == *" $option "* ]] || candidates+=" $option"
        done
        COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
        return 0
    fi

    # Positional arguments: local paths, and the command whose help is asked for.
    case "$command:$positional" in
        check:0 | serve:0 | render:0 | publish:0 | update:1 | diff:1) _folivane_files "$cur" ;;
        help:0) COMPREPLY=($(compgen -W "${_folivane_commands/help/}" -- "$cur")) ;;
    esac
    return 0
}

complete -F _folivane folivane

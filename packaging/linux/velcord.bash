# bash completion for velcord

_velcord() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="daemon status discover tui events local share unshare pair-code pair remote
        attach detach reverse unpair paired-only web service version help"
    local daemon_opts="--listen --name --link-timeout --debug --paired-only --no-mdns
        --no-share --web --web-allow --web-login --web-tls --web-cert --web-key --on-event
        --metrics"
    # Options that take a value, as the next word or after "=".
    local valued=" --dir --listen --name --link-timeout --paired-only --web --web-allow
        --web-login --web-tls --web-cert --web-key --seconds --allow --on-event --metrics
        --after "
    valued=${valued//$'\n'/ }

    # bash splits "--opt=value" at "=" into three words.
    local opt=
    if [[ $cur == = ]]; then
        opt=$prev cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        opt=${COMP_WORDS[COMP_CWORD-2]}
    elif [[ $prev == -* ]]; then
        opt=$prev
    fi
    # One leading dash works as well as two.
    [[ $opt == -[a-z]* ]] && opt=-$opt
    if [[ -n $opt && $valued == *" $opt "* ]]; then
        case $opt in
        --dir) COMPREPLY=($(compgen -d -- "$cur")) ;;
        --web-cert | --web-key | --on-event) COMPREPLY=($(compgen -f -- "$cur")) ;;
        --paired-only) COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
        --web-login | --web-tls) COMPREPLY=($(compgen -W "on off auto" -- "$cur")) ;;
        --web-allow) COMPREPLY=($(compgen -W "any" -- "$cur")) ;;
        *) COMPREPLY=() ;;
        esac
        return
    fi

    # The command word and the plain words after it.
    local i w cmd= args=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $w == -* ]]; then
            [[ $w == -[a-z]* ]] && w=-$w
            if [[ $valued == *" $w "* ]]; then
                [[ ${COMP_WORDS[i+1]} == = ]] && ((i++))
                ((i++))
            fi
        elif [[ -z $cmd ]]; then
            cmd=$w
        else
            args+=("$w")
        fi
    done

    local opts= words=
    case $cmd in
    "") opts="--dir -h --help -v --version" words=$commands ;;
    daemon) opts=$daemon_opts ;;
    discover) opts="--seconds --json" ;;
    events) opts="--json --after" ;;
    share) opts="--allow" ;;
    attach) opts="--listen" ;;
    pair) opts="--reverse" ;;
    reverse) ((${#args[@]} == 1)) && words="on off" ;;
    paired-only) ((${#args[@]} == 0)) && words="on off" ;;
    web) ((${#args[@]} == 0)) && words="reset-password set-password" ;;
    service)
        if ((${#args[@]} == 0)); then
            words="install uninstall start stop"
        elif [[ ${args[0]} == install ]]; then
            opts=$daemon_opts
        fi
        ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
    fi
}
complete -F _velcord velcord

# bash completion for velcord

# The node's own lists (peer names, device specs), one word a line, from
# the program being completed; nothing when no node answers.
_velcord_ask() {
    local prog=${COMP_WORDS[0]}
    "$prog" ${_velcord_dir:+--dir "$_velcord_dir"} complete "$@" 2>/dev/null
}

_velcord() {
    # A device key (04b8:0005:L3150X) is one word to us, though bash splits
    # it at each ":": the words are joined again and, since bash replaces
    # only what follows the last ":", the candidates lose what precedes it.
    local -a words=()
    local i cword=0 glue=
    for ((i = 0; i <= COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == : || -n $glue ]] && ((${#words[@]} > 1)); then
            words[-1]+=${COMP_WORDS[i]}
        else
            words+=("${COMP_WORDS[i]}")
        fi
        glue=
        [[ ${COMP_WORDS[i]} == : ]] && glue=1
    done
    cword=$((${#words[@]} - 1))
    local COMP_WORDS=("${words[@]}") COMP_CWORD=$cword
    _velcord_words
    local cur=${COMP_WORDS[COMP_CWORD]}
    if [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then
        local strip=${cur%"${cur##*:}"}
        for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$strip"}; done
    fi
}

_velcord_words() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="daemon status discover tui local share unshare pair-code pair remote
        attach detach wait reverse unpair paired-only web service version help"
    local daemon_opts="--listen --name --link-timeout --debug --paired-only --no-mdns
        --no-share --web --web-allow --web-login --web-tls --web-cert --web-key"
    # Options that take a value, as the next word or after "=".
    local valued=" --dir --listen --name --link-timeout --paired-only --web --web-allow
        --web-login --web-tls --web-cert --web-key --seconds --allow --timeout "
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
        --web-cert | --web-key) COMPREPLY=($(compgen -f -- "$cur")) ;;
        --paired-only) COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
        --web-login | --web-tls) COMPREPLY=($(compgen -W "on off auto" -- "$cur")) ;;
        --web-allow) COMPREPLY=($(compgen -W "any" -- "$cur")) ;;
        *) COMPREPLY=() ;;
        esac
        return
    fi

    # The command word and the plain words after it.
    local i w cmd= args=() _velcord_dir=
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $w == -* ]]; then
            [[ $w == -[a-z]* ]] && w=-$w
            # The node asked is the one the command line names.
            if [[ -z $cmd && $w == --dir=* ]]; then
                _velcord_dir=${w#--dir=}
            elif [[ $valued == *" $w "* ]]; then
                [[ ${COMP_WORDS[i+1]} == = ]] && ((i++))
                ((i++))
                [[ -z $cmd && $w == --dir ]] && _velcord_dir=${COMP_WORDS[i]}
            fi
        elif [[ -z $cmd ]]; then
            cmd=$w
        else
            args+=("$w")
        fi
    done

    local opts= words= n=${#args[@]}
    case $cmd in
    "") opts="--dir -h --help -v --version" words=$commands ;;
    daemon) opts=$daemon_opts ;;
    status) opts="--verbose --json" ;;
    local) opts="--json" ;;
    discover) opts="--seconds --json" ;;
    share)
        opts="--allow"
        ((n == 0)) && [[ $cur != -* ]] && words=$(_velcord_ask local-devices)
        ;;
    unshare) ((n == 0)) && [[ $cur != -* ]] && words=$(_velcord_ask shares) ;;
    remote)
        opts="--all --json"
        ((n == 0)) && [[ $cur != -* ]] && words=$(_velcord_ask peers)
        ;;
    attach | detach | wait)
        case $cmd in attach) opts="--listen" ;; wait) opts="--timeout" ;; esac
        if [[ $cur != -* ]]; then
            if ((n == 0)); then
                words=$(_velcord_ask peers)
            elif ((n == 1)) && [[ $cmd == attach ]]; then
                words=$(_velcord_ask remote-devices "${args[0]}")
            elif ((n == 1)); then
                words=$(_velcord_ask attachments "${args[0]}")
            fi
        fi
        ;;
    unpair) ((n == 0)) && [[ $cur != -* ]] && words=$(_velcord_ask peers) ;;
    pair) opts="--reverse" ;;
    reverse)
        if ((n == 0)); then
            [[ $cur != -* ]] && words=$(_velcord_ask peers)
        elif ((n == 1)); then
            words="on off"
        fi
        ;;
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

# bash completion for plozcli                              -*- shell-script -*-
# Self-contained: works with or without the bash-completion package loaded.

_plozcli() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--platform=W" arrives as "--platform" "=" "W" (or "=" alone at its end).
    if [[ $cur == "=" ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        cur=""
    elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    local bool_flags="debug d printlog l upload-only download-only daemon ipv4 ipv6 help h version v"
    local value_flags="uname upassword machinename apikey up uploadtime down hz downloadtime
        perserver totalstreams comment c output o daemon-cmd authfile platform latlong"

    case ${prev#-} in
        -output | output | -o | o)
            mapfile -t COMPREPLY < <(compgen -W "json csv default" -- "$cur")
            return ;;
        -platform | platform)
            mapfile -t COMPREPLY < <(compgen -W "GPRS 3G 4G WiFi Wireless Satellite DSL Cable Fiber Unsure" -- "$cur")
            return ;;
        -daemon-cmd | daemon-cmd)
            mapfile -t COMPREPLY < <(compgen -W "install uninstall start stop restart" -- "$cur")
            return ;;
        -authfile | authfile)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
    esac
    local f
    for f in $value_flags; do
        # Any other flag that takes a value: a free text, nothing to offer.
        [[ $prev == "-$f" || $prev == "--$f" ]] && { COMPREPLY=(); return; }
    done

    # The command word, if one was given: the first argument that is neither a
    # flag nor a flag's value.
    local i w command="" skip=0 after=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((skip)); then skip=0; continue; fi
        [[ $w == "=" ]] && { skip=1; continue; }
        if [[ $w == -* ]]; then
            [[ $w == "--" ]] && break
            for f in $value_flags; do
                [[ $w == "-$f" || $w == "--$f" ]] && [[ ${COMP_WORDS[i + 1]} != "=" ]] && skip=1
            done
            continue
        fi
        if [[ -z $command ]]; then command=$w; else ((after++)); fi
    done

    if [[ $cur == -* ]]; then
        local dash="-" list="" f
        [[ $cur == --* ]] && dash="--"
        for f in $bool_flags $value_flags; do
            [[ $command == help || $command == h ]] && break
            [[ -n $command && ( $f == version || $f == v ) ]] && continue
            list+=" $dash$f"
        done
        mapfile -t COMPREPLY < <(compgen -W "$list" -- "$cur")
        return
    fi
    case $command in
        "")
            mapfile -t COMPREPLY < <(compgen -W "daemonmode W help h" -- "$cur") ;;
        help | h)
            ((after == 0)) && mapfile -t COMPREPLY < <(compgen -W "daemonmode W help h" -- "$cur") ;;
        daemonmode | W)
            # daemonmode <authfile> [machine name] [comment]
            if ((after == 0)); then
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            fi ;;
    esac
}
complete -F _plozcli plozcli

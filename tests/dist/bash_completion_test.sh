#!/usr/bin/env bash
# The bash completion of plozcli, driven the way bash drives it: COMP_WORDS
# and COMP_CWORD set, the function registered by "complete" called, COMPREPLY
# read back.
#   bash_completion_test.sh COMPLETION_FILE PLOZCLI_BINARY
set -uo pipefail
completion=$1
plozcli=$(realpath "$2")

# shellcheck disable=SC1090
. "$completion"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

registered=$(complete -p plozcli 2>/dev/null) || { echo "FAIL: no completion registered for plozcli"; exit 1; }
[[ $registered == "complete -F _plozcli plozcli" ]] || fail "registered as: $registered"
func=${registered#complete -F }
func=${func%% *}

# Completes the words (a trailing "" is the empty word being typed) and
# prints COMPREPLY sorted, one per line.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$func" plozcli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dir"
: >"$work/creds.json"
: >"$work/dir/other.json"
cd "$work" || exit 1

# words typed | expected completions, blank-separated, in C sort order
cases=(
    "plozcli -pl|-platform"
    "plozcli --plat|--platform"
    "plozcli -down|-down -download-only -downloadtime"
    "plozcli -platform W|WiFi Wireless"
    "plozcli -platform |3G 4G Cable DSL Fiber GPRS Satellite Unsure WiFi Wireless"
    "plozcli --platform = F|Fiber"
    "plozcli --output = |csv default json"
    "plozcli -o |csv default json"
    "plozcli -o j|json"
    "plozcli -daemon-cmd |install restart start stop uninstall"
    "plozcli --daemon-cmd st|start stop"
    "plozcli -authfile cr|creds.json"
    "plozcli -authfile dir/|dir/other.json"
    "plozcli |W daemonmode h help"
    "plozcli -up 4 -d d|daemonmode"
    "plozcli -c d|"
    "plozcli -uname |"
    "plozcli help |W daemonmode h help"
    "plozcli help daemonmode |"
    "plozcli help -|"
    "plozcli daemonmode c|creds.json"
    "plozcli daemonmode -down 8 c|creds.json"
    "plozcli daemonmode creds.json |"
    "plozcli daemonmode -v|"
    "plozcli daemonmode -h|-h -help -hz"
)
for c in "${cases[@]}"; do
    line=${c%%|*}
    want=${c#*|}
    read -r -a words <<<"$line"
    [[ $line == *" " ]] && words+=("")
    got=$(complete_words "${words[@]}" | tr '\n' ' ' | sed 's/ $//')
    [[ $got == "$want" ]] || fail "'$line': got '$got', want '$want'"
done

# Every flag of the help screen is offered, with one dash and with two.
help=$("$plozcli" -h) || { echo "FAIL: $plozcli -h"; exit 1; }
mapfile -t names < <(grep -oE '(^|[ ,])--?[a-z][a-z0-9-]*' <<<"$help" | sed 's/^[ ,]*-*//' | sort -u)
((${#names[@]} >= 26)) || fail "only ${#names[@]} flag names in the help screen"
one=$(complete_words plozcli -)
two=$(complete_words plozcli --)
for n in "${names[@]}"; do
    grep -qx -- "-$n" <<<"$one" || fail "-$n not offered"
    grep -qx -- "--$n" <<<"$two" || fail "--$n not offered"
done
# ...and nothing that the help screen does not know.
extra=$(comm -13 <(printf -- '-%s\n' "${names[@]}" | LC_ALL=C sort) <(echo "$one"))
[[ -z $extra ]] || fail "offered but not in the help screen: $extra"

if ((failures)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "bash completion: ${#cases[@]} cases and ${#names[@]} flag names checked"

#!/usr/bin/env bash
# plozcli(1) against the help screen of the binary it describes: every flag of
# "plozcli -h" has an entry under OPTIONS, with every name the help screen
# gives it and the same default; the page has no entry for a flag the program
# does not know; both commands are described; man reads the page without a
# warning.
#   man_page_test.sh PLOZCLI_BINARY MAN_PAGE
set -uo pipefail
plozcli=$1
page=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

help=$("$plozcli" -h) || { echo "FAIL: $plozcli -h exited with $?"; exit 1; }

# One line per OPTIONS entry: the tag, a tab, the body, roff markup removed.
entries=$(awk '
  function plain(s) {
    sub(/^\.[A-Z]+ ?/, "", s)
    gsub(/\\f[BIRP]/, "", s)
    gsub(/\\-/, "-", s)
    gsub(/"/, "", s)
    return s
  }
  function flush() { if (tag != "") print tag "\t" body; tag = ""; body = "" }
  /^\.SH / { flush(); opts = ($0 == ".SH OPTIONS"); next }
  !opts { next }
  /^\.TP/ { flush(); want_tag = 1; next }
  /^\.(PP|P|LP)$/ { flush(); next }
  /^\.\\"/ { next }
  want_tag { tag = plain($0); want_tag = 0; next }
  tag != "" { body = body " " plain($0) }
  END { flush() }
' "$page")
[[ -n $entries ]] || { echo "FAIL: no OPTIONS entries in $page"; exit 1; }

checked=0
while IFS= read -r line; do
    [[ $line =~ ^\ +(--?[a-z][^ ]*) ]] || continue
    names=$(sed -E 's/  .*//' <<<"${line#   }" | grep -oE -- '--?[a-z][a-z0-9-]*')
    first=$(head -n 1 <<<"$names")
    entry=""
    while IFS= read -r e; do
        tag=${e%%$'\t'*}
        ok=1
        for n in $names; do
            [[ " ${tag//,/ } " == *" $n "* ]] || ok=0
        done
        ((ok)) && { entry=$e; break; }
    done <<<"$entries"
    if [[ -z $entry ]]; then
        fail "no entry for $(tr '\n' ' ' <<<"$names")in the page"
        continue
    fi
    body=${entry#*$'\t'}
    default_re='\(default: "?([^")]*)"?\)'
    if [[ $line =~ $default_re ]]; then
        want=${BASH_REMATCH[1]}
        body_re="Default: +${want}([ .,]|\$)"
        [[ $body =~ $body_re ]] || fail "$first: help default '$want', page says:$body"
    elif [[ $first != --help && $first != --version ]]; then
        [[ $body == *"Default:"* ]] || fail "$first: the page gives no default"
    fi
    checked=$((checked + 1))
done <<<"$help"
((checked >= 26)) || fail "only $checked flags found in the help screen"

# No entry for a flag the program does not have.
while IFS= read -r e; do
    for n in $(grep -oE -- '--?[a-z][a-z0-9-]*' <<<"${e%%$'\t'*}"); do
        grep -qE -- "(^|[ ,])$n( |,|$)" <<<"$help" || fail "the page describes $n, unknown to plozcli -h"
    done
done <<<"$entries"

# The commands of the help screen, under COMMANDS.
commands=$(awk '/^\.SH COMMANDS/{c=1; next} /^\.SH /{c=0} c' "$page")
for cmd in daemonmode W help h; do
    grep -qE "(^|[ .])(\\.BR )?$cmd( |\"|,|$)" <<<"$commands" || fail "command $cmd not under COMMANDS"
done

# Every service action the program accepts has its own entry under DAEMON
# MODE; the program names them when it is given one it does not know.
valid=$("$plozcli" -daemon -daemon-cmd no-such-action 2>&1 >/dev/null | grep -o 'Valid actions: .*')
actions=$(grep -oE '"[a-z]+"' <<<"$valid" | tr -d '"')
[[ $(wc -w <<<"$actions") -ge 5 ]] || fail "no list of valid actions from plozcli: $valid"
daemon_entries=$(awk '/^\.SH DAEMON MODE/{d=1; next} /^\.SH /{d=0} d' "$page" |
    awk '/^\.TP/{t=1; next} t{print; t=0}' | sed -E 's/^\.BR? //; s/"//g; s/,/ /g')
for a in $actions; do
    grep -qE "(^| )$a( |$)" <<<"$daemon_entries" || fail "service action $a has no entry under DAEMON MODE"
done
if grep -qi 'not in this build' "$page"; then fail "the page calls something missing from this build"; fi

if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man warns: $warnings"
fi

if ((failures)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "man page: $checked flags of the help screen found with their defaults"

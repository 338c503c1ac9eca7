#!/usr/bin/env bash
# ploz-standin(8) against the binary: every option of "ploz-standin --help"
# has an OPTIONS entry and the page has none the program lacks; every
# failure switch the page lists is one the program accepts; man reads the
# page without a warning.
#   standin_man_page_test.sh STANDIN_BINARY MAN_PAGE
set -uo pipefail
standin=$1
page=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

help=$("$standin" --help) || { echo "FAIL: $standin --help exited with $?"; exit 1; }
section() {  # the roff source of one section, markup of dashes undone
    awk -v s=".SH $1" '$0 == s {on = 1; next} /^\.SH / {on = 0} on' "$page" | sed 's/\\-/-/g'
}
# Tags are the lines right after .TP.
tags() { awk '/^\.TP/ {getline; print}'; }

# --help itself is not in the usage text it prints.
help_options=$( (grep -oE -- '--[a-z][a-z-]*' <<<"$help"; echo --help) | sort -u)
page_options=$( (section OPTIONS; section "ADMIN COMMANDS") | tags | grep -oE -- '--[a-z][a-z-]*' | sort -u)
[ "$(wc -l <<<"$help_options")" -ge 17 ] || fail "only $(wc -l <<<"$help_options") options in --help"
missing=$(comm -23 <(echo "$help_options") <(echo "$page_options"))
extra=$(comm -13 <(echo "$help_options") <(echo "$page_options"))
[ -z "$missing" ] || fail "options of --help not in the page:" $missing
[ -z "$extra" ] || fail "options in the page that --help does not know:" $extra

# A known switch gets as far as the missing value after it; an unknown one
# is refused by name. Nothing is started either way.
switches=$(section "FAILURE SWITCHES" | tags | sed -E 's/^\.BI? //; s/"//g' | grep -oE '^[a-z_]+')
[ "$(wc -w <<<"$switches")" -ge 10 ] || fail "only $(wc -w <<<"$switches") failure switches in the page"
for sw in $switches; do
    value=1
    [[ $sw == *_status ]] && value=500
    err=$("$standin" --fail "$sw=$value" --state-dir 2>&1 >/dev/null)
    grep -q "option --state-dir needs a value" <<<"$err" || fail "--fail $sw=$value: $err"
done
err=$("$standin" --fail "no_such_switch=1" --state-dir 2>&1 >/dev/null)
grep -q "unknown failure switch no_such_switch" <<<"$err" || fail "an unknown switch is not refused: $err"

for cmd in agents start drop send listen schedule; do
    section "ADMIN COMMANDS" | tags | grep -qE "^\.BI? $cmd( |$)" || fail "admin command $cmd not described"
    # The admin usage runs on over the lines after its first.
    grep -A4 -E 'ploz-standin admin' <<<"$help" | grep -qwE -- "$cmd" || fail "--help has no admin command $cmd"
done

# Every variable of ENVIRONMENT is one the program reads: a bad value is
# refused by name before anything starts.
variables=$(section ENVIRONMENT | tags | sed -E 's/^\.BR? //' | grep -oE '^PLOZ_[A-Z_]+')
[ -n "$variables" ] || fail "no variable in ENVIRONMENT"
scratch=$(mktemp -d)
for var in $variables; do
    err=$(env "$var=0" "$standin" --state-dir "$scratch/state" 2>&1 >/dev/null)
    status=$?
    [ "$status" = 2 ] || fail "$var=0: exit status $status"
    grep -q "$var must be" <<<"$err" || fail "$var=0 is not refused by name: $err"
    [ ! -e "$scratch/state" ] || fail "$var=0: the state directory was made"
done
rm -rf "$scratch"

if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warns: $warnings"
fi

if ((failures)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "ploz-standin(8): $(wc -l <<<"$help_options") options and $(wc -w <<<"$switches") failure switches checked"

#!/usr/bin/env bash
# The Debian packages on this machine: build them with CPack, lint them,
# install them with dpkg, use what they installed (version, manual pages,
# completion, a full test against the installed stand-in), purge them, and
# check that nothing of them is left.
#   package_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) when it may not or cannot install packages here.
set -uo pipefail
build=$(realpath "$1")
src=$(realpath "$2")

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
for tool in dpkg dpkg-deb dpkg-shlibdeps cpack; do
    command -v "$tool" >/dev/null || skip "no $tool"
done
for p in plozcli ploz-standin; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        skip "$p is installed on this machine already; not replacing it"
    fi
done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d "${TMPDIR:-/tmp}/ploz-package-XXXXXX")
installed=0
standin_pid=""
cleanup() {
    if [ -n "$standin_pid" ] && kill -0 "$standin_pid" 2>/dev/null; then
        kill -TERM "$standin_pid"
        wait "$standin_pid" 2>/dev/null
    fi
    ((installed)) && dpkg -P plozcli ploz-standin >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
# Anything with our name anywhere a package puts files, before we start.
ours() { find /usr /etc /var/lib/dpkg/info /opt -xdev -name '*ploz*' 2>/dev/null | sort; }
before=$(ours)

echo "== building the packages"
cmake --build "$build" --target plozcli ploz-standin ploz_dist >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "build"; exit 1; }
(cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; exit 1; }
shopt -s nullglob
debs=("$work"/pkg/*.deb)
[ ${#debs[@]} -eq 2 ] || { fail "cpack made ${#debs[@]} packages, not 2: ${debs[*]}"; exit 1; }
version=$(sed -nE 's/^project\(plozcli VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")
for deb in "${debs[@]}"; do
    name=$(dpkg-deb -f "$deb" Package)
    echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: version $(dpkg-deb -f "$deb" Version), project $version"
    # dpkg-shlibdeps found the libraries the binary links.
    dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' || fail "$name: no computed libc6 dependency"
    outside=$(dpkg-deb -c "$deb" | awk '{print $NF}' |
        grep -vE '^\./(usr/(share/)?)?$|^\./usr/(bin|share/(man|doc|bash-completion|zsh))(/|$)')
    [ -z "$outside" ] || fail "$name: files outside bin, man, doc and completion: $outside"
done
dpkg-deb -f "$work"/pkg/plozcli_*.deb Depends | grep -q libcurl || fail "plozcli: no libcurl dependency"
dpkg-deb -f "$work"/pkg/ploz-standin_*.deb Depends | grep -q libsqlite3 || fail "ploz-standin: no libsqlite3 dependency"

if command -v lintian >/dev/null; then
    echo "== lintian"
    lintian --fail-on error --tag-display-limit 0 "${debs[@]}" || fail "lintian reports errors"
fi

echo "== installing"
installed=1
dpkg -i "${debs[@]}" || { fail "dpkg -i"; exit 1; }
hash -r
[ "$(command -v plozcli)" = /usr/bin/plozcli ] || fail "plozcli is $(command -v plozcli)"
plozcli -v | grep -qx "Plozcli version $version - .*" || fail "plozcli -v: $(plozcli -v)"
[ "$(man -w plozcli)" = /usr/share/man/man1/plozcli.1.gz ] || fail "man -w plozcli: $(man -w plozcli 2>&1)"
[ "$(man -w 8 ploz-standin)" = /usr/share/man/man8/ploz-standin.8.gz ] || fail "man -w 8 ploz-standin"
man plozcli 2>/dev/null | grep -q "CREDENTIALS FILE" || fail "man plozcli does not render"
ploz-standin --help | grep -q -- "--state-dir" || fail "ploz-standin --help"
for f in /usr/share/doc/plozcli/README.md /usr/share/doc/plozcli/LICENSE /usr/share/doc/plozcli/copyright \
    /usr/share/zsh/vendor-completions/_plozcli; do
    [ -s "$f" ] || fail "$f missing"
done
# The completion as bash-completion loads it, then the full completion test.
registered=$(bash -c '. /usr/share/bash-completion/completions/plozcli && complete -p plozcli') ||
    fail "installed completion does not load"
[ "$registered" = "complete -F _plozcli plozcli" ] || fail "installed completion: $registered"
bash "$src/tests/dist/bash_completion_test.sh" /usr/share/bash-completion/completions/plozcli \
    /usr/bin/plozcli || fail "completion test against the installed files"

echo "== a full test against the installed stand-in"
ploz-standin --state-dir "$work/state" --env-file "$work/client.env" --api-port 0 --test-port 0 \
    --control-port 0 >"$work/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/client.env" ] && break
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -s "$work/client.env" ]; then
    set -a
    # shellcheck disable=SC1091
    . "$work/client.env"
    set +a
    (cd "$work" && plozcli -downloadtime 3 -uploadtime 3 -o json) >"$work/run.out" 2>&1 ||
        { cat "$work/run.out"; fail "plozcli run exited with $?"; }
    url=$(sed -nE 's/^ *"Url": "(.*)",?$/\1/p' "$work/results.json" 2>/dev/null)
    [[ $url == "$PLOZ_RESULTS_URL/results/"* ]] || fail "no results page in results.json: $(cat "$work/run.out")"
    page=$(curl -sS --noproxy '*' --cacert "$PLOZ_CA_FILE" "$url")
    grep -q 'id="chart-down"' <<<"$page" || fail "results page without the download chart"
    kill -TERM "$standin_pid"
    wait "$standin_pid" 2>/dev/null
    standin_pid=""
else
    cat "$work/standin.log"
    fail "the installed stand-in did not start"
fi

echo "== purging"
dpkg -P plozcli ploz-standin || fail "dpkg -P"
installed=0
for p in plozcli ploz-standin; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)
    [ -z "$status" ] || [ "$status" = not-installed ] || fail "$p still known to dpkg: $status"
done
left=$(comm -13 <(echo "$before") <(ours))
[ -z "$left" ] || fail "left behind: $left"

if ((failures)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "packages built, linted, installed, used and purged without a trace"

#!/usr/bin/env bash
# The Debian packages on this machine: build them with CPack, lint them,
# install them with dpkg, use what they installed (version, manual pages,
# completion, a full test against the installed stand-in, the service unit
# checked and its command line run as written), purge them, and check that
# nothing of them is left.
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
unit_pid=""
unit_ns=th-pkg-$$
unit_state=/var/lib/ploz-standin
made_state=0
cleanup() {
    for p in $standin_pid $unit_pid; do
        if kill -0 "$p" 2>/dev/null; then
            kill -TERM "$p"
            wait "$p" 2>/dev/null
        fi
    done
    ip netns del "$unit_ns" 2>/dev/null
    ((made_state)) && rm -rf "$unit_state"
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
        grep -vE '^\./(usr/(share/|lib/|lib/systemd/)?)?$|^\./usr/(bin|share/(man|doc|bash-completion|zsh)|lib/systemd/system)(/|$)')
    [ -z "$outside" ] || fail "$name: files outside bin, man, doc, completion and units: $outside"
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

echo "== the service unit"
unit=/usr/lib/systemd/system/ploz-standin.service
dpkg-deb -c "$work"/pkg/plozcli_*.deb | grep -q '\.service$' && fail "plozcli ships a service unit"
if [ ! -s "$unit" ]; then
    fail "$unit not installed"
elif ! command -v systemd-analyze >/dev/null; then
    fail "no systemd-analyze (scripts/setup installs systemd)"
else
    # verify checks the command, the manual page it names and every setting.
    out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
    security=$(systemd-analyze security --offline=yes "$unit" 2>&1)
    exposure=$(sed -nE 's/^.*Overall exposure level for ploz-standin\.service: ([0-9]+\.[0-9]+) .*$/\1/p' <<<"$security")
    if [ -z "$exposure" ]; then
        fail "no overall exposure level: $security"
    elif ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
        fail "exposure level $exposure above 2.0: $security"
    else
        echo "exposure level $exposure"
    fi

    # The unit's ExecStart line as systemd would run it, with the options an
    # operator puts in /etc/default/ploz-standin, in a network namespace of
    # its own that holds the host's real address (so that its fixed ports
    # meet nothing else here).
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    options="--listen 198.18.0.1 --server 1;Lab;198.18.0.1"
    [[ $exec_start == *'$PLOZ_STANDIN_OPTIONS'* ]] || fail "ExecStart takes no \$PLOZ_STANDIN_OPTIONS: $exec_start"
    # The accounts reach the service as a credential, a copy only it can
    # read, the way systemd hands it over.
    grep -qx 'LoadCredential=users:/etc/ploz-standin/users' "$unit" || fail "the unit loads no users credential"
    [[ $exec_start == *'--users-file ${CREDENTIALS_DIRECTORY}/users'* ]] ||
        fail "ExecStart reads no users credential: $exec_start"
    mkdir -p "$work/credentials"
    echo "ann:pkg-test-word" >"$work/credentials/users"
    chmod 0400 "$work/credentials/users"
    exec_start=${exec_start//\$\{CREDENTIALS_DIRECTORY\}/$work/credentials}
    read -ra argv <<<"${exec_start//\$PLOZ_STANDIN_OPTIONS/$options}"
    if [ -e "$unit_state" ]; then
        echo "SKIPPED running the unit's command: $unit_state exists on this machine"
    elif ! ip netns add "$unit_ns" 2>"$work/netns.err"; then
        echo "SKIPPED running the unit's command: no network namespace: $(cat "$work/netns.err")"
    else
        made_state=1
        ip -n "$unit_ns" link set lo up
        # A veth pair inside the namespace: the address's link, up at once.
        ip -n "$unit_ns" link add th-pkg0 type veth peer name th-pkg1
        ip -n "$unit_ns" link set th-pkg1 up
        ip -n "$unit_ns" link set th-pkg0 up
        ip -n "$unit_ns" addr add 198.18.0.1/24 dev th-pkg0
        ip netns exec "$unit_ns" "${argv[@]}" >"$work/unit.log" 2>&1 &
        unit_pid=$!
        for _ in $(seq 1 100); do
            [ -s "$unit_state/client.env" ] && break
            kill -0 "$unit_pid" 2>/dev/null || break
            sleep 0.1
        done
        if [ -s "$unit_state/client.env" ]; then
            grep -qx 'PLOZ_API_URL=https://198.18.0.1:443/speedtest/1.0' "$unit_state/client.env" ||
                fail "the unit's stand-in names another API: $(cat "$unit_state/client.env")"
            grep -qx 'PLOZ_CONTROL_ADDR=198.18.0.1:7735' "$unit_state/client.env" ||
                fail "the unit's stand-in names another control server: $(cat "$unit_state/client.env")"
            mapfile -t unit_env <"$unit_state/client.env"
            (cd "$work" && ip netns exec "$unit_ns" env "${unit_env[@]}" plozcli -downloadtime 4 \
                -uploadtime 3) >"$work/unit-run.out" 2>&1 ||
                fail "plozcli against the unit's stand-in: $(cat "$work/unit-run.out")"
            grep -q "https://198.18.0.1:443/speedtest/results/" "$work/unit-run.out" ||
                fail "no results page from the unit's stand-in: $(cat "$work/unit-run.out")"
            ! grep -q "built-in account demo" "$work/unit.log" ||
                fail "the unit's stand-in turned the demo account on: $(cat "$work/unit.log")"
        else
            fail "the unit's command did not start: $(cat "$work/unit.log")"
        fi
    fi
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

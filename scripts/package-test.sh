#!/usr/bin/env bash
# Builds the Debian package and tests it on this machine, as an administrator would use it:
#
#   1. the package's files, links, conffiles and dependencies; lintian finds no error; the menu
#      entries pass desktop-file-validate and the manual page renders without a warning;
#   2. apt resolves its dependencies from Debian's archive alone (simulated, from an empty
#      package status), then installs it here;
#   3. with the packaged configuration only (/etc/backhaul/patch.ini through the link beside
#      /usr/lib/backhaul/fetchback, the alias in /etc/xdg/backhaul/aliases.ini found through
#      Qt's standard locations), /usr/bin/fetchback and /usr/bin/swapback each restore a small
#      installation (scripts/make_installation.py) offscreen; the catalogue rows, the record
#      folders and the run report are checked after;
#   4. apt-get remove keeps the conffiles, purge removes them.
#
# Runs as root (through sudo otherwise) and refuses to run where backhaul is installed already,
# whose configuration it would replace. The install runs on this machine, which has Qt's
# development files: that the dependencies suffice on a fresh system is shown only by apt's
# simulated install from an empty package status, not by running the programs there.
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
    exec sudo "$0" "$@"
fi
root=$(cd "$(dirname "$0")/.." && pwd)

say() { echo "package-test: $*" >&2; }
fail() {
    say "FAILED: $*"
    exit 1
}
check() { # check <description> <command...>
    local what=$1
    shift
    "$@" || fail "$what"
}

if dpkg-query -W -f='${Status}' backhaul 2>/dev/null | grep -q "ok installed"; then
    fail "backhaul is installed already; remove it first (apt-get purge backhaul)"
fi
"$root/scripts/install-deps.sh" lintian desktop-file-utils man-db python3 sqlite3

deb=$("$root/scripts/package.sh" | tail -n 1)
say "testing $deb"
work=$(mktemp -d)
cleanup() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y -qq backhaul >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# --- 1. The package as built -----------------------------------------------------------------
contents=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
for entry in \
    "./usr/lib/backhaul/fetchback" "./usr/lib/backhaul/swapback" \
    "./usr/bin/fetchback -> ../lib/backhaul/fetchback" "./usr/bin/swapback -> ../lib/backhaul/swapback" \
    "./usr/lib/backhaul/patch.ini -> /etc/backhaul/patch.ini" \
    "./etc/backhaul/patch.ini" "./etc/xdg/backhaul/aliases.ini" \
    "./usr/share/applications/fetchback.desktop" "./usr/share/applications/swapback.desktop" \
    "./usr/share/icons/hicolor/scalable/apps/backhaul.svg" \
    "./usr/share/man/man1/fetchback.1.gz" "./usr/share/man/man1/swapback.1.gz -> fetchback.1.gz" \
    "./usr/share/doc/backhaul/copyright" "./usr/share/doc/backhaul/changelog.gz"; do
    grep -qxF "$entry" <<<"$contents" || fail "the package lacks $entry"
done
# Configuration goes to /etc only: nothing but the programs and links in /usr/bin and
# /usr/lib/backhaul, no test program.
extra=$(grep -E '^\./usr/(bin|lib/backhaul)/.' <<<"$contents" |
    grep -vE '^\./usr/(bin|lib/backhaul)/(fetchback|swapback)( ->.*)?$|^\./usr/lib/backhaul/patch\.ini -> ' || true)
[ -z "$extra" ] || fail "unexpected files: $extra"
check "conffiles" diff <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) \
    <(printf '%s\n' /etc/backhaul/patch.ini /etc/xdg/backhaul/aliases.ini)
depends=$(dpkg-deb -f "$deb" Depends)
for package in libqt6sql6-sqlite qt6-qpa-plugins libqt6widgets6 libqt6sql6; do
    grep -qE "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
for package in libqt6sql6-ibase libqt6sql6-psql libqt6sql6-odbc; do
    grep -qE "(^|, )$package(,|$)" <<<"$recommends" || fail "Recommends lacks $package: $recommends"
done
dpkg-deb -x "$deb" "$work/unpacked"
# Shipped programs carry no test hooks, which would be switched on by BACKHAUL_TEST_* variables.
for program in fetchback swapback; do
    ! grep -qa BACKHAUL_TEST_ "$work/unpacked/usr/lib/backhaul/$program" || fail "$program carries test hooks"
done
# No password in the package: the sample configuration names none.
if grep -rniE '^[^#]*password[^_]' "$work/unpacked/etc"; then
    fail "a configuration file holds a password"
fi
lintian_status=0
lintian_out=$(lintian --fail-on error "$deb" 2>&1) || lintian_status=$?
lintian_out=$(grep -v 'root privileges' <<<"$lintian_out" || true)
[ "$lintian_status" = 0 ] || fail "lintian: $lintian_out"
[ -z "$lintian_out" ] || say "lintian (no error): $lintian_out"
check "desktop-file-validate" desktop-file-validate "$work/unpacked/usr/share/applications/"*.desktop
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
    "$work/unpacked/usr/share/man/man1/fetchback.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page: $warnings"

# --- 2. Installed by apt ---------------------------------------------------------------------
# First as apt would on a machine with nothing installed (an empty package status): every
# dependency is in Debian's archive and they all fit together.
: >"$work/empty-status"
apt-get -o Dir::State::status="$work/empty-status" -o Debug::NoLocking=1 install --simulate \
    --no-install-recommends "$deb" >"$work/simulated" 2>&1 ||
    fail "apt cannot install the package on an empty system: $(tail -n 20 "$work/simulated")"
grep -q '^Inst libqt6sql6-sqlite ' "$work/simulated" || fail "the simulated install leaves out the SQLite driver"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "$deb" >/dev/null
check "/usr/bin/fetchback leads to /usr/lib/backhaul/fetchback" \
    test "$(readlink -f /usr/bin/fetchback)" = /usr/lib/backhaul/fetchback
check "patch.ini beside the program reaches /etc/backhaul/patch.ini" \
    test "$(readlink -f /usr/lib/backhaul/patch.ini)" = /etc/backhaul/patch.ini
check "the installed menu entries" desktop-file-validate /usr/share/applications/fetchback.desktop \
    /usr/share/applications/swapback.desktop

# --- 3. A restore through /usr/bin with the packaged configuration --------------------------
run_program() { # run_program <program>: a fresh installation under $work/<program>, restored
    local program=$1 top=$work/$1 status=0
    python3 "$root/scripts/make_installation.py" "$top" --build "$work/no-build" >/dev/null
    # The alias file of the installation goes into the conffile, patch.ini names its alias.
    cat "$work/aliases.ini.packaged" "$top/aliases.ini" >/etc/xdg/backhaul/aliases.ini
    grep -i '^DATABASE=' "$top/bin/patch.ini" >/etc/backhaul/patch.ini
    mkdir -p "$top/config" "$top/state"
    # A start-up failure would wait on its error box: the time limit ends it.
    (
        cd "$top"
        env -u BACKHAUL_ALIASES -u XDG_CONFIG_DIRS -u DISPLAY -u WAYLAND_DISPLAY \
            XDG_CONFIG_HOME="$top/config" XDG_STATE_HOME="$top/state" QT_QPA_PLATFORM=offscreen \
            BACKHAUL_DRIVES="$top/drives" BACKHAUL_NETWORK="$top/network" \
            timeout 60 "/usr/bin/$program" 2>"$top/stderr"
    ) || status=$?
    [ "$status" = 0 ] || fail "$program ended with status $status: $(cat "$top/stderr")"
    local db=$top/catalog.sqlite archive=$top/network/ARCHSRV/D/ARCHIVE/bin base=$top/network/BASESRV/D/DATA/bin
    # The current archive (id 2) held records 101-105; record 100 is in the other archive.
    check "$program: BMPARCH" test "$(sqlite3 "$db" "SELECT IDBMP || '/' || IDACH FROM BMPARCH")" = "100/1"
    local expected_archive=2 expected_size=1234
    if [ "$program" = swapback ]; then
        expected_archive=NULL expected_size=4000
    fi
    check "$program: BMP" test "$(sqlite3 "$db" "SELECT COUNT(*) FROM BMP WHERE ID BETWEEN 101 AND 105 \
        AND DRIVBASA = 'BASESRV:D:\\DATA ' AND QUOTE(ARCHIV) = '$expected_archive'")" = 5
    check "$program: PARSYSTEM" test "$(sqlite3 "$db" 'SELECT ARCHIVSIZE FROM PARSYSTEM')" = "$expected_size"
    # The claim's lock file stays, empty (see "What stays on the disks" in docs/running.md).
    check "$program: archive folders gone" test -z "$(ls -A "$archive" | grep -vx '.backhaul.lock')"
    check "$program: the lock file left empty" test ! -s "$archive/.backhaul.lock"
    check "$program: base folders" test "$(find "$base" -mindepth 2 -type f | wc -l)" = 15
    local report
    report=$(ls "$top/state/backhaul/$program"-*.log)
    check "$program: run report" grep -q 'end status=0$' "$report"
    check "$program: report names the alias" grep -q 'alias=DEMO' "$report"
    say "$program: restored 5 records through /usr/bin/$program"
}
# The conffiles are edited for the test and put back after, as the package shipped them.
cp -p /etc/xdg/backhaul/aliases.ini "$work/aliases.ini.packaged"
cp -p /etc/backhaul/patch.ini "$work/patch.ini.packaged"
run_program fetchback
run_program swapback
cp -p "$work/aliases.ini.packaged" /etc/xdg/backhaul/aliases.ini
cp -p "$work/patch.ini.packaged" /etc/backhaul/patch.ini
check "conffiles put back" dpkg --verify backhaul

# --- 4. Removal ------------------------------------------------------------------------------
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 remove -y -qq backhaul >/dev/null
check "remove takes the programs" test ! -e /usr/lib/backhaul/fetchback -a ! -L /usr/bin/fetchback
check "remove keeps the conffiles" test -f /etc/backhaul/patch.ini -a -f /etc/xdg/backhaul/aliases.ini
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 purge -y -qq backhaul >/dev/null
check "purge takes the conffiles" test ! -e /etc/backhaul -a ! -e /etc/xdg/backhaul
say "passed"

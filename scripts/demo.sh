#!/usr/bin/env bash
# Builds the programs, lays out a demo record store under demo/ with an SQLite catalogue and
# restores its current archive with fetchback (or the program named as first argument), showing
# the window where there is a display. Prints the catalogue and the record folders before and after.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-fetchback}
demo=$root/demo

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
python3 "$root/scripts/make_installation.py" "$demo" --build "${BACKHAUL_BUILD_DIR:-$root/build}"
# shellcheck disable=SC1091
source "$demo/env.sh"

show() {
  echo "=== $1"
  sqlite3 -header -column "$demo/catalog.sqlite" \
    "SELECT IDBMP, IDACH FROM BMPARCH ORDER BY IDBMP;" \
    "SELECT ID, '\"' || DRIVBASA || '\"' AS DRIVBASA, ARCHIV FROM BMP ORDER BY ID;" \
    "SELECT ARCHIVSIZE FROM PARSYSTEM;"
  echo "--- record folders"
  (cd "$demo/network" && find . -path '*/bin/*' -type d | sort)
  echo
}

show "before"
[ -n "${DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
status=0
"$demo/bin/$program" || status=$?
show "after $program (exit status $status)"
echo "drive table: $(cd "$demo/drives" && for l in *; do printf '%s -> %s  ' "$l" "$(readlink "$l")"; done)"

#!/usr/bin/env bash
# Builds the Debian package backhaul_<version>_<arch>.deb from a Release build without test
# hooks or tests, with Debian's hardening flags, and prints its path on stdout. Needs root or sudo for
# the packages the first time. Build folder: build-package/ of the repository, or
# $BACKHAUL_PACKAGE_BUILD_DIR.
#
#   scripts/package.sh            then   sudo apt install ./build-package/backhaul_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BACKHAUL_PACKAGE_BUILD_DIR:-$root/build-package}

"$root/scripts/install-deps.sh"
"$root/scripts/install-deps.sh" dpkg-dev # dpkg-shlibdeps computes the package's library dependencies

# The flags every Debian package is built with: fortified calls, stack protector, full RELRO.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS
rm -f "$build"/backhaul_*.deb
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBACKHAUL_TEST_HOOKS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$(nproc)" >&2
(cd "$build" && cpack -G DEB >&2)
ls "$build"/backhaul_*.deb

#!/usr/bin/env bash
# Builds the Debian package from a release build and checks it with lintian.
# Installs what that needs first (the build tools; file and dpkg-dev for the
# shared-library dependencies; lintian). Run as root, or with sudo available.
# The package is left in build/release; the script fails on any lintian error
# or warning.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-build-deps.sh file dpkg-dev lintian

bash tools/configure.sh release
cmake --build --preset release
rm -f build/release/torvanel_*.deb
(cd build/release && cpack -G DEB)
package=$(ls build/release/torvanel_*.deb)
# lintian advises against running as root; CI runs as root all the same.
lintian --pedantic --info --fail-on error,warning "$package"
echo "package: $package"

#!/usr/bin/env bash
# Installs what building the program needs on Debian 12: a C++ compiler, CMake
# and Ninja, man-db to read the manual page, and any further packages named as
# arguments. Run as root, or as a user who may use sudo.
set -euo pipefail
packages=(g++ cmake ninja-build man-db "$@")
# sudo drops the caller's environment, so the setting goes through env.
apt=(bash "$(dirname "$0")/as-root.sh" env DEBIAN_FRONTEND=noninteractive apt-get)
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${packages[@]}" </dev/null

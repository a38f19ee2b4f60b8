#!/usr/bin/env bash
# Installs what building the program needs on Debian 12: a C++ compiler, CMake
# and Ninja, and any further packages named as arguments. Run as root, or as a
# user who may use sudo.
set -euo pipefail
packages=(g++ cmake ninja-build "$@")
as_root=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "install-build-deps.sh: run it as root (sudo is not installed)" >&2
        exit 1
    fi
    as_root=(sudo)
fi
# sudo drops the caller's environment, so the setting goes through env.
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${packages[@]}" </dev/null

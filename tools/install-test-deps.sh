#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12. Run as root, or
# with sudo available.
set -euo pipefail
packages=(
    build-essential cmake ninja-build pkg-config
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libvterm-dev faketime libfaketime libfuse3-dev fuse3
    clang libclang-rt-dev clang-format
    man-db tzdata
)
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}" </dev/null

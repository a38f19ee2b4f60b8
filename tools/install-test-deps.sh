#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12: the build tools and
# the test libraries, clang for the fuzzers, clang-format for the format check,
# tzdata for the daylight saving time tests.
# Run as root, or as a user who may use sudo.
set -euo pipefail
exec bash "$(dirname "$0")/install-build-deps.sh" \
    build-essential pkg-config \
    googletest libgtest-dev libgmock-dev libbenchmark-dev \
    libvterm-dev faketime libfaketime libfuse3-dev fuse3 \
    clang libclang-rt-dev clang-format \
    tzdata

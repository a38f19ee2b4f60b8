#!/usr/bin/env bash
# Runs a command as root: as it is when already root, otherwise through sudo.
# A bare Debian has no sudo; as root nothing more is needed.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then exec "$@"; fi
if ! command -v sudo >/dev/null; then
    echo "this step needs root: run it as root (sudo is not installed)" >&2
    exit 1
fi
exec sudo "$@"

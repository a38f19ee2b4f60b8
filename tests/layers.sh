#!/usr/bin/env bash
# The layers point one way: the console services include nothing of the
# platform or the program, and the program's logic (all of app/ but the
# session that wires it to Linux) includes nothing of the platform.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
check() {
    local what=$1 pattern=$2
    shift 2
    local found
    found=$(grep -nE "^#include \"($pattern)/" "$@" || true)
    if [ -n "$found" ]; then
        echo "$what:"
        echo "$found"
        status=1
    fi
}
check "console/ reaches above itself" 'platform|app' console/*.h console/*.cpp
check "the logic reaches the platform" 'platform' app/program.* app/text.*
exit $status

#!/usr/bin/env bash
# The layers point one way: the console services include nothing of the
# platform or the program, the platform nothing of the program, and the
# program's logic (all of app/ but the session that wires it to Linux)
# includes nothing of the platform. Within the platform the units (a header
# and its source) include downward only: no unit reaches one that reaches it.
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
check "platform/ reaches the program" 'app' platform/*.h platform/*.cpp
check "the logic reaches the platform" 'platform' app/program.* app/text.*

# Each unit's includes of other units as pairs for tsort, which names a loop.
edges=$(for file in platform/*.h platform/*.cpp; do
    unit=$(basename "${file%.*}")
    echo "$unit $unit"
    sed -nE 's|^#include "platform/([a-z0-9_]+)\.h".*|\1|p' "$file" |
        while read -r included; do
            [ "$included" = "$unit" ] || echo "$unit $included"
        done
done)
if ! loops=$(tsort <<<"$edges" 2>&1 >/dev/null) || [ -n "$loops" ]; then
    echo "platform/ units include each other:"
    echo "$loops"
    status=1
fi
exit $status

#!/usr/bin/env bash
# Configures a preset: `bash tools/configure.sh NAME` does what
# `cmake --preset NAME` does, from scratch when the tree holds a cache that no
# complete configure left. A first configure that fails keeps a cache with
# half its answers: after one that found no clang++, every later configure of
# the fuzz tree fails with an "RPATH" error that has nothing to do with the
# cause. Only the generate step that ends a complete configure writes
# build.ninja.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=$1
dir=build/$preset
fresh=()
if [ -f "$dir/CMakeCache.txt" ] && [ ! -f "$dir/build.ninja" ]; then
    echo "configure.sh: $dir holds an unfinished configure: configuring afresh" >&2
    fresh=(--fresh)
fi
cmake --preset "$preset" "${fresh[@]}"

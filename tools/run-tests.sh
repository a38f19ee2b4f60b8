#!/usr/bin/env bash
# Checks the formatting, runs a short round of each fuzz target and the
# listener tests under TSan, then builds the test configuration (ASan and
# UBSan) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Every source file is as clang-format leaves it.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target thread_tests
ctest --preset tsan

if [ -f fuzz/CMakeLists.txt ]; then
    cmake --preset fuzz
    cmake --build --preset fuzz -j "$jobs"
    for target in build/fuzz/fuzz/*_fuzz; do
        name=$(basename "$target" _fuzz)
        corpus=fuzz/corpus/$name
        mkdir -p "$corpus"
        work=$(mktemp -d)
        if ! "$target" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 "$work" "$corpus" \
                >"$work.log" 2>&1; then
            tail -n 60 "$work.log"
            exit 1
        fi
        echo "fuzz $name: $(grep -E '^stat::number_of_executed_units' "$work.log" || echo 'no stats')"
        rm -rf "$work" "$work.log"
    done
fi

cmake --preset test
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"

# The Debian package builds, and lintian finds no error or warning in it.
bash tools/build-package.sh

#!/usr/bin/env bash
# Checks the formatting, runs the writer threads' tests under TSan and a short round of
# each fuzz target, then builds the test configuration (ASan and
# UBSan) and runs every test. FUZZ_SECONDS sets the length of a round.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Every source file is as clang-format leaves it. The tree is kept stable under the
# clang-format versions Debian 12 ships (14, 15, 16, 19); CLANG_FORMAT picks one. The
# files are found without git, so the check also runs in an unpacked source tarball.
find app console platform tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 "${CLANG_FORMAT:-clang-format}" --dry-run --Werror

bash tools/configure.sh tsan
cmake --build --preset tsan -j "$jobs" --target thread_tests
ctest --preset tsan

if [ -f fuzz/CMakeLists.txt ]; then
    # A short round of each target under ASan and UBSan, four at a time.
    bash tools/configure.sh fuzz
    cmake --build --preset fuzz -j "$jobs"
    rounds=$(mktemp -d)
    fuzz_round() {
        local target=$1 name corpus work
        name=$(basename "$target" _fuzz)
        corpus=fuzz/corpus/$name
        mkdir -p "$corpus"
        work=$(mktemp -d)
        if "$target" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 "$work" "$corpus" \
                >"$rounds/$name.log" 2>&1; then
            echo "fuzz $name: $(grep -E '^stat::number_of_executed_units' "$rounds/$name.log" ||
                echo 'no stats')"
        else
            mv "$rounds/$name.log" "$rounds/$name.failed"
        fi
        rm -rf "$work"
    }
    for target in build/fuzz/fuzz/*_fuzz; do
        while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n || true; done
        fuzz_round "$target" &
    done
    wait
    for failed in "$rounds"/*.failed; do
        [ -e "$failed" ] || continue
        tail -n 60 "$failed"
        exit 1
    done
    rm -rf "$rounds"

    # The build without sanitizers only has to build and take each corpus.
    bash tools/configure.sh fuzz-fast
    cmake --build --preset fuzz-fast -j "$jobs"
    log=$(mktemp)
    for target in build/fuzz-fast/fuzz/*_fuzz; do
        if ! "$target" -runs=0 "fuzz/corpus/$(basename "$target" _fuzz)" >"$log" 2>&1; then
            tail -n 60 "$log"
            exit 1
        fi
    done
    rm -f "$log"
fi

bash tools/configure.sh test
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"

# The Debian package builds, and lintian finds no error or warning in it.
bash tools/build-package.sh

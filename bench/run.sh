#!/usr/bin/env bash
# Builds the bench preset (Release, no sanitizers) and prints every figure as
# markdown: the micro benchmarks, then the whole-process figures.
set -euo pipefail

cd "$(dirname "$0")/.."
cmake --preset bench >&2
cmake --build --preset bench -j 8 >&2

bench=build/bench/bench
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)

echo "# torvanel benchmarks"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores (${cpu:-unknown processor}), Linux $(uname -r)."
echo
echo "## Micro benchmarks"
echo
echo "| Benchmark | Time | Bytes to the terminal per pass |"
echo "|---|---|---|"
# The console format; its CSV reporter rejects a counter that only one
# benchmark sets. For the manual-time benchmark the CPU column covers a whole
# run of passes, so only the time per pass is shown.
"$bench/micro_bench" --benchmark_color=false 2>/dev/null |
    awk '$3 ~ /^(ns|us|ms)$/ {
        bytes = "";
        for (i = 7; i <= NF; ++i)
            if ($i ~ /^bytes_per_pass=/) { bytes = $i; sub(/^bytes_per_pass=/, "", bytes) }
        printf "| %s | %s %s | %s |\n", $1, $2, $3, bytes
    }'
echo
echo "## Whole process"
echo
"$bench/process_bench"

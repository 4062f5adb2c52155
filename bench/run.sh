#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark binaries found in a build directory configured
# with -DKORVALIN_BENCH=ON, then the whole-process load scripts.
#
# Usage: bench/run.sh [build dir]   (default: build-bench; relative to the repository root)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build-bench}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

found=0
while IFS= read -r b; do
  found=1
  echo "== $(basename "$b")"
  "$b"
done < <(find "$build" -type f -name '*_bench' -perm -u+x 2>/dev/null | sort)
[ "$found" = 1 ] || echo "no Google Benchmark binaries under $build (configure with -DKORVALIN_BENCH=ON)"

bash "$root/bench/proxy/run_all.sh" "$build"

#!/usr/bin/env bash
# Runs every libFuzzer target of a build directory configured with -DKORVALIN_FUZZ=ON (see
# `make fuzz`) for a fixed time each. A target fuzzes a working corpus under the build directory,
# seeded from its fuzz/<folder>/seeds/<name>/ and kept between runs, so the source tree stays
# clean; crash, leak and timeout inputs land in <build>/artifacts/<name>/ and libFuzzer's output
# in <build>/logs/<name>.log (its end is shown). Every target runs even when an earlier one
# fails; the script then fails and names them.
#
# Usage: fuzz/run.sh [build dir] [seconds per target]   (default: build-fuzz 60; the build dir
# is relative to the repository root)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build-fuzz}"
secs="${2:-60}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

failed=()
ran=0
for source in "$root"/fuzz/*/*_fuzz.cpp; do
  [ -e "$source" ] || continue
  dir="$(dirname "$source")"
  name="$(basename "$source" _fuzz.cpp)"
  bin="$build/fuzz/${name}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing (configure $build with -DKORVALIN_FUZZ=ON and build it)" >&2
    failed+=("$name")
    continue
  fi
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  if [ -d "$dir/seeds/$name" ]; then cp -r "$dir/seeds/$name/." "$corpus/"; fi
  args=(-max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$artifacts/")
  if [ -f "$dir/$name.dict" ]; then args+=(-dict="$dir/$name.dict"); fi

  echo "== $name: ${secs}s on $(find "$corpus" -type f | wc -l) inputs"
  ran=$((ran + 1))
  if "$bin" "${args[@]}" "$corpus" >"$log" 2>&1; then
    grep -E '^(#[0-9]+ +DONE|Done [0-9]+ runs)' "$log" || tail -n 3 "$log"
  else
    tail -n 60 "$log"
    failed+=("$name")
  fi
done

[ "$ran" -gt 0 ] || { echo "fuzz: no target under $root/fuzz" >&2; exit 1; }
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz: $ran targets ran ${secs}s each without a finding"

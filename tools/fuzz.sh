#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: builds the libFuzzer targets with clang in
# build-fuzz/ and runs each (all of them when none is named) for SECONDS
# (default 60), starting from its seeds in fuzz/corpus/<target>. What a run
# finds is kept in build-fuzz/findings/<target>/; the status is 1 when any
# target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
dir=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)

CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DSUITE_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target fuzzers -j "$jobs"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

failed=()
for t in "${targets[@]}"; do
  exe=$dir/fuzz/fuzz_$t
  [ -x "$exe" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
  # The corpus grows in the build tree; the seeds in the source tree stay as they are.
  work=$dir/corpus/$t
  found=$dir/findings/$t
  mkdir -p "$work" "$found"
  opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$found/")
  [ -f "fuzz/dict/$t.dict" ] && opts+=(-dict="fuzz/dict/$t.dict")
  echo "== $t (${seconds}s)"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$exe" "${opts[@]}" "$work" "fuzz/corpus/$t" 2>"$dir/$t.log"; then
    failed+=("$t")
    tail -n 40 "$dir/$t.log" >&2
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$dir/$t.log" | sed "s/^/   /" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]} (see $dir/findings/)" >&2
  exit 1
fi

#!/usr/bin/env bash
# Writes the seed corpora, then runs the three fuzz targets side by side for
# SECONDS each (60 by default) and fails if any of them reports a crash, a
# failed check, a leak, a timeout or running out of memory. Inputs that add
# coverage collect in BUILD_DIR/corpus, so a later run goes on from there;
# an input that failed is kept in BUILD_DIR/artifacts.
#
#   fuzz/run_fuzzers.sh [SECONDS [BUILD_DIR]]     # BUILD_DIR: build/fuzz
set -euo pipefail

seconds=${1:-60}
build=${2:-build/fuzz}
targets=(extract rebuild round_trip)

"$build/make_seed_corpus" "$build/seeds"
mkdir -p "$build/artifacts"

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target"
  # A single input may take 10 s and 2 GiB at most; anything more is a fault.
  "$build/${target}_fuzzer" "$build/corpus/$target" "$build/seeds/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 \
    >"$build/$target.log" 2>&1 &
  pids+=($!)
done

passed=0
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log="$build/$target.log"
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$log")
    echo "${target}_fuzzer: ${runs:-no run count}, no fault"
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "${target}_fuzzer: FAILED; the end of $log:"
    tail -n 60 "$log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

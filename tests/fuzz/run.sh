#!/usr/bin/env bash
# A bounded fuzzing run: the seeds, then RUNS new inputs, from a fixed
# random seed so that a run can be repeated. New inputs go to WORK, never
# into the committed seeds. LEAKS 1 has LeakSanitizer check every input,
# whatever ASAN_OPTIONS the rest of the suite runs with.
#   run.sh FUZZER SEEDS WORK RUNS LEAKS
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 runs=$4 leaks=$5
mkdir -p "$work"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=$leaks"
exec "$fuzzer" -runs="$runs" -seed=1 -max_len=4096 -timeout=30 -print_final_stats=1 \
  -detect_leaks="$leaks" "$work" "$seeds"

#!/usr/bin/env bash
# A bounded fuzzing run: the seeds, then RUNS new inputs, from a fixed
# random seed so that a run can be repeated. New inputs go to WORK, never
# into the committed seeds. Leaks are valgrind's to find (Mesa's driver is
# gone before LeakSanitizer could tell its blocks from ours).
#   run.sh FUZZER SEEDS WORK RUNS
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 runs=$4
mkdir -p "$work"
exec "$fuzzer" -runs="$runs" -seed=1 -max_len=4096 -timeout=30 -detect_leaks=0 \
  -print_final_stats=1 "$work" "$seeds"

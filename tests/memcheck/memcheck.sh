#!/usr/bin/env bash
# Runs a program under valgrind memcheck: any memory error, or any block
# definitely lost, that the suppressions beside this script do not excuse
# makes it exit 99. Forked children (stream workers) are checked too.
set -euo pipefail
exec valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --keep-debuginfo=yes --num-callers=40 \
  --suppressions="$(dirname "$0")/valgrind.supp" "$@"

#!/usr/bin/env bash
# Compares a built libsepia.so with the committed description of its ABI:
# exported functions and variables, the types they reach (the table record,
# both classes and their virtual tables) and the ELF symbols and soname.
#
#   abi/check.sh BASELINE LIBRARY
#
# Any difference fails, with abidiff's own report: abidiff exits 4 for a
# changed type (a moved table field) and 12 for an incompatible one (swapped
# virtual functions), and both break hosts and filters built against the
# baseline.
set -uo pipefail
baseline=$1
library=$2
if ! command -v abidiff >/dev/null; then
  echo "abi: abidiff not found; install Debian's abigail-tools" >&2
  exit 1
fi
if [ ! -f "$baseline" ]; then
  echo "abi: no baseline $baseline for this architecture; write one with the abi-baseline target" >&2
  exit 1
fi
# Without DWARF abidw and abidiff see only symbol names, and a moved field or
# a reordered virtual function would pass unseen.
if ! readelf -S -W "$library" | grep -q '\.debug_info'; then
  echo "abi: $library has no debug information; build with -g (RelWithDebInfo or Debug)" >&2
  exit 1
fi
abidiff --no-show-locs "$baseline" "$library"
status=$?
if [ "$status" -ne 0 ]; then
  echo "abi: $library differs from $baseline (abidiff exit $status); if the change is meant, regenerate the baseline with the abi-baseline target" >&2
fi
exit "$status"

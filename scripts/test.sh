#!/usr/bin/env bash
# On a fresh Debian machine: installs what is missing, builds everything and
# runs every test on Mesa's software GL, twice: with g++, and with clang (the
# compiler of the Android NDK) under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# Mesa keeps caches alive until exit, which LeakSanitizer would report as
# leaks of the driver; valgrind covers leaks instead.
CC=clang CXX=clang++ cmake -S . -B build-clang-sanitize -DCMAKE_BUILD_TYPE=Debug \
  -DSEPIA_SANITIZE=address,undefined
cmake --build build-clang-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-clang-sanitize --output-on-failure -j"$jobs"

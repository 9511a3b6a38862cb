#!/usr/bin/env bash
# On a fresh Debian machine: installs what is missing, builds everything and
# runs every test on Mesa's software GL, four times:
#  - with g++; the library's tests and filter-host's render and stream also
#    under valgrind memcheck, which fails on a leak or memory error of ours;
#    then installed into a temporary prefix, against which examples/invert is
#    built and checked;
#  - with clang (the compiler of the Android NDK) under AddressSanitizer and
#    UBSan, with a bounded run of each libFuzzer target;
#  - with clang under ThreadSanitizer, threads and worker processes and all;
#  - cross-built for 64-bit ARM, run under qemu-user. The ARM build's render
#    of the test card is then held to the x86-64 one.
#
#   scripts/test.sh                   every stage
#   SEPIA_AARCH64=0 scripts/test.sh   without the 64-bit ARM stage
set -euo pipefail
cd "$(dirname "$0")/.."
aarch64=${SEPIA_AARCH64:-1}
if [ "$aarch64" = 1 ]; then
  scripts/install-deps.sh --aarch64
else
  scripts/install-deps.sh
fi
jobs=$(nproc)

echo "== g++, x86-64" >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# A filter author's path: the installed tree alone, found by find_package,
# never this source tree's headers or build files.
echo "== examples/invert against the installed tree" >&2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build --prefix "$prefix/install"
cmake -S examples/invert -B "$prefix/invert" -DCMAKE_PREFIX_PATH="$prefix/install"
cmake --build "$prefix/invert" -j"$jobs"
ctest --test-dir "$prefix/invert" --output-on-failure

# Leaks are valgrind's, in the stage above: Mesa's driver is unloaded before
# LeakSanitizer looks, so it cannot tell the driver's blocks from ours.
echo "== clang, AddressSanitizer and UBSan" >&2
# The fuzzers are built here too, and each runs its seeds and a fixed number
# of new inputs as a test.
CC=clang CXX=clang++ cmake -S . -B build-clang-sanitize -DCMAKE_BUILD_TYPE=Debug \
  -DSEPIA_SANITIZE=address,undefined -DSEPIA_FUZZ=ON
cmake --build build-clang-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-clang-sanitize --output-on-failure -j"$jobs"

echo "== clang, ThreadSanitizer" >&2
CC=clang CXX=clang++ cmake -S . -B build-clang-tsan -DCMAKE_BUILD_TYPE=Debug \
  -DSEPIA_SANITIZE=thread
cmake --build build-clang-tsan -j"$jobs"
TSAN_OPTIONS="suppressions=$PWD/tests/tsan/tsan.supp second_deadlock_stack=1 die_after_fork=0" \
  ctest --test-dir build-clang-tsan --output-on-failure -j"$jobs"

[ "$aarch64" = 1 ] || exit 0
echo "== g++, aarch64 under qemu-user" >&2
cmake -S . -B build-aarch64 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
cmake --build build-aarch64 -j"$jobs"
ctest --test-dir build-aarch64 --output-on-failure -j"$jobs"

# The same picture through the same filter on both architectures.
renders=build-aarch64/renders
mkdir -p "$renders"
build/host/filter-host testcard "$renders/card.png"
build/host/filter-host render build/libsepia.so "$renders/card.png" "$renders/x86_64.png" 2>/dev/null
qemu-aarch64 build-aarch64/host/filter-host render build-aarch64/libsepia.so \
  "$renders/card.png" "$renders/aarch64.png" 2>/dev/null
echo -n "aarch64 render against x86-64: " >&2
build/tests/image-diff "$renders/x86_64.png" "$renders/aarch64.png" 1 >&2

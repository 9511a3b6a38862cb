#!/usr/bin/env bash
# On a fresh Debian machine: installs what is missing, builds libsepia.so and
# filter-host, and turns a picture into sepia through the plug-in.
#
#   scripts/demo.sh [IMAGE]
#
# Without IMAGE it renders the test card. The input and the result land side
# by side in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target sepia filter-host >/dev/null
mkdir -p out
host=build/host/filter-host
plugin=build/libsepia.so
if [ $# -ge 1 ]; then
  name=$(basename -- "${1%.*}")
  input=out/$name-input.${1##*.}
  cp -- "$1" "$input"
else
  name=testcard
  input=out/testcard-input.png
  "$host" testcard "$input"
fi
"$host" info "$plugin"
"$host" render "$plugin" "$input" "out/$name-sepia.png"
echo "input:  $input"
echo "result: out/$name-sepia.png"

#!/usr/bin/env bash
# On a fresh Debian machine: installs what is missing, builds libsepia.so and
# filter-host, and turns a picture into sepia through the plug-in.
#
#   scripts/demo.sh [IMAGE]
#
# Without IMAGE it renders the test card. The input and the result land side
# by side in out/ of the repository. IMAGE may be given from any folder, with
# spaces in its name, and without an extension (the picture says what it is).
set -euo pipefail
if [ $# -ge 1 ]; then
  # Resolved before the script changes folder.
  image=$(realpath -- "$1")
  [ -f "$image" ] || { echo "demo: no picture at $1" >&2; exit 1; }
fi
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target sepia filter-host >/dev/null
mkdir -p out
host=build/host/filter-host
plugin=build/libsepia.so
if [ $# -ge 1 ]; then
  base=$(basename -- "$image")
  name=${base%.*}
  [ -n "$name" ] || name=$base
  # Keep the input's own extension for the copy, or the one its bytes call for.
  case "$base" in
    *.*) extension=${base##*.} ;;
    *) if [ "$(head -c 4 -- "$image" | od -An -tx1 | tr -d ' \n')" = 89504e47 ]; then
         extension=png
       else
         extension=jpg
       fi ;;
  esac
  input=out/$name-input.$extension
  cp -- "$image" "$input"
else
  name=testcard
  input=out/testcard-input.png
  "$host" testcard "$input"
fi
"$host" info "$plugin"
"$host" render "$plugin" "$input" "out/$name-sepia.png"
echo "input:  $input"
echo "result: out/$name-sepia.png"

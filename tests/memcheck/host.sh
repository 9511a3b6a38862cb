#!/usr/bin/env bash
# filter-host's render (both texture kinds, and a folder's worth through two
# workers) or stream under valgrind memcheck:
#   host.sh FILTER_HOST PLUGIN DIR render|stream
# The input is made outside valgrind; the outputs must come out whole.
set -euo pipefail
host=$1 plugin=$2 dir=$3 what=$4
memcheck="$(dirname "$0")/memcheck.sh"
rm -rf "$dir" && mkdir -p "$dir"
case "$what" in
render)
  "$host" testcard "$dir/card.png" 2>/dev/null
  "$memcheck" "$host" render "$plugin" "$dir/card.png" "$dir/2d.png"
  "$memcheck" "$host" render "$plugin" "$dir/card.png" "$dir/external.png" --external
  test -s "$dir/2d.png" && test -s "$dir/external.png"
  # WebP and TIFF through their codecs, each into the other.
  "$host" testcard "$dir/card.webp" 2>/dev/null
  "$host" testcard "$dir/card.tif" 2>/dev/null
  "$memcheck" "$host" render "$plugin" "$dir/card.webp" "$dir/from-webp.tif"
  "$memcheck" "$host" render "$plugin" "$dir/card.tif" "$dir/from-tiff.webp" --lossless
  test -s "$dir/from-webp.tif" && test -s "$dir/from-tiff.webp"
  # Several pictures through two workers, one of them not a picture at all.
  mkdir -p "$dir/in" "$dir/out"
  cp "$dir/card.png" "$dir/in/a.png" && cp "$dir/card.png" "$dir/in/b.png"
  echo "not a picture" >"$dir/in/c.png"
  status=0
  "$memcheck" "$host" render "$plugin" "$dir/in/a.png" "$dir/in/b.png" "$dir/in/c.png" \
    --out-dir "$dir/out" --jobs 2 || status=$?
  # 1: the broken picture, and nothing else, failed.
  test "$status" = 1 && test -s "$dir/out/a.png" && test -s "$dir/out/b.png"
  ;;
stream)
  # Twelve 64x48 frames through two worker processes.
  head -c $((64 * 48 * 4 * 12)) /dev/urandom >"$dir/in.rgba"
  "$memcheck" "$host" stream "$plugin" --size 64x48 --jobs 2 <"$dir/in.rgba" >"$dir/out.rgba"
  test "$(stat -c %s "$dir/out.rgba")" = $((64 * 48 * 4 * 12))
  ;;
*)
  echo "host.sh: render or stream, not $what" >&2
  exit 2
  ;;
esac

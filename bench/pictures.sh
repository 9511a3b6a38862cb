#!/usr/bin/env bash
# filter-host against ffmpeg on the same pictures, side by side and in turn
# in one run, so that both see the same machine:
#
#   bench/pictures.sh [ROUNDS]      (default 3; the medians are printed)
#
# - a 1920x1080 PNG to PNG, and an 8192x8192 PNG to PNG: time, peak memory
#   and the size of the output;
# - 100 1920x1080 JPEGs to JPEGs: filter-host render --out-dir against ffmpeg
#   turning the same numbered sequence in one process.
# ffmpeg applies the same sepia matrix with colorchannelmixer, and the script
# checks that both give the same pixels within 2 steps, so that the work
# compared is the same. The pictures are ffmpeg's testsrc2 pattern with
# noise, which compresses about as a photograph does.
set -euo pipefail
rounds=${1:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
scripts/install-deps.sh --bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target sepia filter-host image-diff >/dev/null
host=$repo/build/host/filter-host
plugin=$repo/build/libsepia.so
diff=$repo/build/tests/image-diff
mixer="colorchannelmixer=rr=0.393:rg=0.769:rb=0.189:gr=0.349:gg=0.686:gb=0.168:br=0.272:bg=0.536:bb=0.131"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "making the pictures in $work" >&2
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080,noise=alls=12:allf=t" -frames:v 1 hd.png
ffmpeg -v error -f lavfi -i "testsrc2=size=8192x8192,noise=alls=12:allf=t" -frames:v 1 big.png
mkdir -p seq ours-seq ffmpeg-seq
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t" \
  -frames:v 100 -q:v 2 seq/%03d.jpg

# Runs a command, appending "seconds peak-KB" to times/NAME.
mkdir -p times
measure() {
  local into=times/$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/.time" "$@" >/dev/null 2>"$work/.err" ||
    { cat "$work/.err" >&2; exit 1; }
  cat "$work/.time" >>"$into"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for picture in hd big; do
    measure "ours-$picture" "$host" render "$plugin" "$picture.png" "ours-$picture.png"
    measure "ffmpeg-$picture" ffmpeg -v error -y -i "$picture.png" -vf "$mixer" \
      "ffmpeg-$picture.png"
  done
  rm -f ours-seq/* ffmpeg-seq/*
  measure ours-seq "$host" render "$plugin" seq/*.jpg --out-dir ours-seq
  measure ffmpeg-seq ffmpeg -v error -y -i seq/%03d.jpg -vf "$mixer" -q:v 2 ffmpeg-seq/%03d.jpg
done

echo
echo "machine: $(nproc) cores; $rounds rounds, medians"
printf '%-22s %10s %10s %7s %10s %10s\n' case "ours s" "ffmpeg s" ratio "ours MB" "ffmpeg MB"
for case in hd big seq; do
  ours_s=$(cut -d' ' -f1 "times/ours-$case" | median)
  ffmpeg_s=$(cut -d' ' -f1 "times/ffmpeg-$case" | median)
  ours_mb=$(cut -d' ' -f2 "times/ours-$case" | median | awk '{ printf "%.0f", $1 / 1024 }')
  ffmpeg_mb=$(cut -d' ' -f2 "times/ffmpeg-$case" | median | awk '{ printf "%.0f", $1 / 1024 }')
  name=$(case $case in hd) echo "1920x1080 PNG";; big) echo "8192x8192 PNG";;
         seq) echo "100 1920x1080 JPEGs";; esac)
  printf '%-22s %10s %10s %7s %10s %10s\n' "$name" "$ours_s" "$ffmpeg_s" \
    "$(awk -v a="$ours_s" -v b="$ffmpeg_s" 'BEGIN { printf "%.2f", a / b }')" "$ours_mb" "$ffmpeg_mb"
done
echo
for picture in hd big; do
  ours=$(stat -c %s "ours-$picture.png")
  theirs=$(stat -c %s "ffmpeg-$picture.png")
  echo "$picture.png output: ours $ours bytes, ffmpeg $theirs bytes ($(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%+.1f%%", (a / b - 1) * 100 }'))"
  echo -n "$picture.png pixels, ours against ffmpeg: "
  "$diff" "ffmpeg-$picture.png" "ours-$picture.png" 2
done

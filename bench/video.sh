#!/usr/bin/env bash
# filter-host video against ffmpeg on a 1920x1080 clip of 10 seconds (25
# frames a second, H.264 yuv420p tagged BT.709, with AAC sound), in turn,
# medians (tagged: untagged, ffmpeg takes HD for BT.601, filter-host, as
# players do, for BT.709, and the sepia of the two differs):
#
#   bench/video.sh [ROUNDS]     (default 3; after a build into build/)
#
# 1. --codec libx264 --crf 23 against
#    ffmpeg -i IN -vf colorchannelmixer=... -c:v libx264 -crf 23 -c:a copy OUT
# 2. the same with --preset ultrafast, and where its time goes: filter-host
#    video with no encoder (rawvideo), decoding alone, decoding and turning
#    to RGBA, and encoding alone.
set -euo pipefail
rounds=${1:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$repo/build}
host=$build/host/filter-host
plugin=$build/libsepia.so
mixer="colorchannelmixer=rr=0.393:rg=0.769:rb=0.189:gr=0.349:gg=0.686:gb=0.168:br=0.272:bg=0.536:bb=0.131"

shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
work=$(mktemp -d "$shm/sepia-video.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "making a 10 s 1920x1080 clip in $work" >&2
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25" -f lavfi -i "sine=frequency=440" \
  -t 10 -c:v libx264 -crf 18 -pix_fmt yuv420p -c:a aac \
  -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv "$work/in.mp4"
echo "making a 20 s 1080x1920 portrait clip (rotated 90 degrees)" >&2
ffmpeg -v error -f lavfi -i "testsrc2=size=1080x1920:rate=30" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 20 -c:v libx264 -pix_fmt yuv420p \
  -c:a aac "$work/upright.mp4"
ffmpeg -v error -i "$work/upright.mp4" -c copy -metadata:s:v:0 rotate=90 "$work/portrait.mp4"
rm "$work/upright.mp4"

seconds() {  # seconds COMMAND...: how long it took
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/.err" || { cat "$work/.err" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ours() { "$host" video "$plugin" "$work/in.mp4" "$work/ours.mp4" --codec libx264 --crf 23 "$@"; }
theirs() {
  ffmpeg -v error -y -i "$work/in.mp4" -vf "$mixer" -c:v libx264 -crf 23 "$@" -c:a copy \
    "$work/theirs.mp4"
}
ours_fast() { ours --preset ultrafast; }
theirs_fast() { theirs -preset ultrafast; }
ours_raw() {  # everything but the encoder: decoding, rendering, converting back
  "$host" video "$plugin" "$work/in.mp4" "$work/raw.nut" --codec rawvideo
  rm -f "$work/raw.nut"
}
decode() { ffmpeg -v error -i "$work/in.mp4" -map 0:v -f null -; }
decode_rgba() { ffmpeg -v error -i "$work/in.mp4" -map 0:v -pix_fmt rgba -f null -; }
encode_fast() {
  ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 25 -i "$work/in.yuv" \
    -c:v libx264 -crf 23 -preset ultrafast "$work/encoded.mp4"
}
portrait() { "$host" video "$plugin" "$work/portrait.mp4" "$work/portrait-ours.mp4"; }
portrait_ffmpeg() {
  ffmpeg -v error -y -noautorotate -i "$work/portrait.mp4" -vf "$mixer" -c:v libx264 \
    -pix_fmt yuv420p -c:a copy "$work/portrait-theirs.mp4"
}
ffmpeg -v error -i "$work/in.mp4" -map 0:v -f rawvideo -pix_fmt yuv420p "$work/in.yuv"

names=(ours theirs ours_fast theirs_fast ours_raw decode decode_rgba encode_fast portrait
  portrait_ffmpeg)
for round in $(seq "$rounds"); do
  echo "video round $round of $rounds" >&2
  for name in "${names[@]}"; do
    seconds "$name" >>"$work/$name"
  done
done

m() { median <"$work/$1"; }
ratio() { awk -v a="$(m "$1")" -v b="$(m "$2")" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "== video: 250 frames of 1920x1080 H.264 with AAC, $(nproc) cores, medians of $rounds"
printf '%-52s %8s s\n' "filter-host video --codec libx264 --crf 23" "$(m ours)"
printf '%-52s %8s s\n' "ffmpeg -vf colorchannelmixer -c:v libx264 -crf 23" "$(m theirs)"
echo "ours against ffmpeg: $(ratio ours theirs) of its time"
printf '%-52s %8s s\n' "the same, --preset ultrafast: filter-host" "$(m ours_fast)"
printf '%-52s %8s s\n' "the same, -preset ultrafast: ffmpeg" "$(m theirs_fast)"
echo "ours against ffmpeg, ultrafast: $(ratio ours_fast theirs_fast) of its time"
echo "where ultrafast's time goes (each alone):"
printf '  %-50s %8s s\n' "filter-host video without an encoder (rawvideo)" "$(m ours_raw)"
printf '  %-50s %8s s\n' "decoding the H.264" "$(m decode)"
printf '  %-50s %8s s\n' "decoding and turning into RGBA" "$(m decode_rgba)"
printf '  %-50s %8s s\n' "encoding yuv420p with libx264 ultrafast" "$(m encode_fast)"
echo -n "the same frames, ours against ffmpeg's (PSNR of the luma): "
ffmpeg -v info -i "$work/ours.mp4" -i "$work/theirs.mp4" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
  sed -n 's/.*PSNR y:\([0-9.a-z]*\).*/\1 dB/p'
echo
echo "== video, portrait: 600 frames of 1080x1920 H.264 at 30 a second, rotated 90, with AAC"
echo "settings on both sides: libx264 defaults (preset medium, crf 23), yuv420p, sound copied,"
echo "frames kept as stored with their rotation, $(nproc) cores for both"
printf '%-52s %8s s\n' "filter-host video" "$(m portrait)"
printf '%-52s %8s s\n' "ffmpeg -noautorotate -vf colorchannelmixer (as above)" "$(m portrait_ffmpeg)"
echo "  (ffmpeg: -c:v libx264 -pix_fmt yuv420p -c:a copy)"
echo "ours against ffmpeg, portrait: $(ratio portrait portrait_ffmpeg) of its time"

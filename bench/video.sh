#!/usr/bin/env bash
# filter-host video against ffmpeg on a 1920x1080 clip of 10 seconds (25
# frames a second, H.264 yuv420p tagged BT.709, with AAC sound), in turn,
# medians (tagged: untagged, ffmpeg takes HD for BT.601, filter-host, as
# players do, for BT.709, and the sepia of the two differs):
#
#   bench/video.sh [ROUNDS]     (default 3; after a build into build/)
#   BUILD=DIR bench/video.sh    runs what DIR holds instead
#
# 1. --codec libx264 --crf 23 against
#    ffmpeg -i IN -vf colorchannelmixer=... -c:v libx264 -crf 23 -pix_fmt yuv420p -c:a copy OUT
#    (the mixer gives RGB, from which ffmpeg alone would pick 4:4:4: it is
#    held to the 4:2:0 that filter-host writes, and ffprobe checks both);
# 2. the same with --preset ultrafast, and where its time goes: filter-host
#    video with no encoder (rawvideo), decoding alone, decoding and turning
#    to RGBA, and encoding alone;
# 3. the first 2 s into libvpx-vp9 WebM at crf 31 (b:v 0), without sound;
# 4. a 1080x1920 portrait clip, rotated in its metadata, both sides keeping
#    the frames as stored.
# Each round runs the cases in turn, the next round in the reverse order;
# times are medians, ratios ours / ffmpeg's. The peak memory, from one more
# run of cases 1 and 3 under bench/tree-memory: the largest process's and
# the whole process tree's PSS.
set -euo pipefail
rounds=${1:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD:-$repo/build}")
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
  ffmpeg -v error -y -i "$work/in.mp4" -vf "$mixer" -c:v libx264 -crf 23 "$@" -pix_fmt yuv420p \
    -c:a copy "$work/theirs.mp4"
}
ours_fast() {
  "$host" video "$plugin" "$work/in.mp4" "$work/ours-fast.mp4" --codec libx264 --crf 23 \
    --preset ultrafast
}
theirs_fast() {
  ffmpeg -v error -y -i "$work/in.mp4" -vf "$mixer" -c:v libx264 -crf 23 -preset ultrafast \
    -pix_fmt yuv420p -c:a copy "$work/theirs-fast.mp4"
}
ours_vp9() {
  "$host" video "$plugin" "$work/in.mp4" "$work/ours.webm" --codec libvpx-vp9 --crf 31 \
    --duration 2 --no-audio
}
theirs_vp9() {
  ffmpeg -v error -y -i "$work/in.mp4" -t 2 -vf "$mixer" -c:v libvpx-vp9 -crf 31 -b:v 0 \
    -pix_fmt yuv420p -an "$work/theirs.webm"
}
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

names=(ours theirs ours_fast theirs_fast ours_raw decode decode_rgba encode_fast ours_vp9
  theirs_vp9 portrait portrait_ffmpeg)
order=("${names[@]}")
for round in $(seq "$rounds"); do
  echo "video round $round of $rounds" >&2
  for name in "${order[@]}"; do
    seconds "$name" >>"$work/$name"
  done
  reversed=()
  for ((i = ${#order[@]} - 1; i >= 0; i--)); do reversed+=("${order[i]}"); done
  order=("${reversed[@]}")
done
echo "memory round" >&2
export host plugin work mixer
for name in ours theirs ours_vp9 theirs_vp9; do
  "$repo/bench/tree-memory" --append "$work/memory-$name" -- \
    bash -c "$(declare -f "$name"); $name" >/dev/null 2>"$work/.err" ||
    { cat "$work/.err" >&2; exit 1; }
done

m() { median <"$work/$1"; }
ratio() { awk -v a="$(m "$1")" -v b="$(m "$2")" 'BEGIN { printf "%.2f", a / b }'; }
format_of() {  # format_of FILE: the video stream's codec and pixel format, from ffprobe
  # A rotated stream's side data adds empty fields and lines.
  ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,pix_fmt -of csv=p=0 "$1" |
    awk -F, 'NF { print $1, $2; exit }'
}
memory() { awk '{ printf "%.0f MB largest / %.0f MB tree PSS", $2 / 1024, $3 / 1024 }' \
  "$work/memory-$1"; }
echo
echo "== video: 250 frames of 1920x1080 H.264 with AAC, medians of $rounds in turn"
echo "settings:"
echo "  cores: $(nproc) (nproc), open to both sides"
echo "  filter-host: --jobs unset (a worker a core, at most 4), LP_NUM_THREADS=${LP_NUM_THREADS:-unset}" \
  "(unset: the host gives each worker ceil(cores / workers) + 1), the encoder's and decoder's threads at 0 (auto)"
echo "  ffmpeg: -threads and -filter_threads unset (auto)"
echo "  both: libx264 -crf 23, preset medium (libx264's default) or ultrafast, 4:2:0 (ffmpeg" \
  "-pix_fmt yuv420p), sound copied; libvpx-vp9 -crf 31 -b:v 0, no sound"
echo "  what ffprobe reads in the outputs:"
for file in ours.mp4 theirs.mp4 ours-fast.mp4 theirs-fast.mp4 ours.webm theirs.webm \
  portrait-ours.mp4 portrait-theirs.mp4; do
  printf '    %-20s %s\n' "$file" "$(format_of "$work/$file")"
  case $(format_of "$work/$file") in *" yuv420p") ;; *) unequal=1 ;; esac
done
if [ "${unequal:-0}" = 1 ]; then
  echo "video.sh: the outputs are not all yuv420p: the comparison is not of the same work" >&2
  exit 1
fi
echo "  every output is yuv420p"
printf '%-52s %8s s  %s\n' "filter-host video --codec libx264 --crf 23" "$(m ours)" "$(memory ours)"
printf '%-52s %8s s  %s\n' "ffmpeg -vf colorchannelmixer -c:v libx264 -crf 23" "$(m theirs)" \
  "$(memory theirs)"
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
printf '%-52s %8s s  %s\n' "the first 2 s into VP9 (crf 31): filter-host" "$(m ours_vp9)" \
  "$(memory ours_vp9)"
printf '%-52s %8s s  %s\n' "the same, ffmpeg -c:v libvpx-vp9 -crf 31 -b:v 0" "$(m theirs_vp9)" \
  "$(memory theirs_vp9)"
echo "ours against ffmpeg, VP9: $(ratio ours_vp9 theirs_vp9) of its time"
echo
echo "== video, portrait: 600 frames of 1080x1920 H.264 at 30 a second, rotated 90, with AAC"
echo "settings on both sides: libx264 defaults (preset medium, crf 23), yuv420p, sound copied,"
echo "frames kept as stored with their rotation, $(nproc) cores for both, threads as above"
printf '%-52s %8s s\n' "filter-host video" "$(m portrait)"
printf '%-52s %8s s\n' "ffmpeg -noautorotate -vf colorchannelmixer (as above)" "$(m portrait_ffmpeg)"
echo "  (ffmpeg: -c:v libx264 -pix_fmt yuv420p -c:a copy)"
echo "ours against ffmpeg, portrait: $(ratio portrait portrait_ffmpeg) of its time"

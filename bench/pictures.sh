#!/usr/bin/env bash
# filter-host against ffmpeg on the same pictures, side by side and in turn
# in one run, so that both see the same machine:
#
#   bench/pictures.sh [ROUNDS]      (default 3; the medians are printed)
#
# - a 1920x1080 PNG to PNG, an 8192x8192 PNG to PNG and a 4000x3000 JPEG to
#   JPEG: time, peak memory and the size of the output, against ffmpeg and
#   against libvips' `vips recomb` with the same matrix;
# - 100 1920x1080 JPEGs to JPEGs: filter-host render --out-dir against ffmpeg
#   turning the same numbered sequence in one process, and against one vips
#   a picture, as many at once as there are cores (xargs -P);
# - a 1920x1080 WebP to lossy WebP (quality 90) and to lossless WebP, and an
#   8-bit 1920x1080 TIFF to a deflate TIFF, against libvips' `vips recomb`
#   with the same matrix (for TIFF, recomb's float result is cast back to
#   8 bits in a second vips command, as a TIFF would otherwise be written
#   in floats); a 16-bit TIFF to an 8-bit one, ours alone;
# - the 8192x8192 PNG and the 4000x3000 JPEG through a filter that is not
#   pixel-local (the tests' vignette), which the probe sends whole: the
#   default against --whole, ours alone, and the two outputs held equal.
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
cmake --build build -j6 --target sepia filter-host image-diff shaped_vignette >/dev/null
host=$repo/build/host/filter-host
plugin=$repo/build/libsepia.so
diff=$repo/build/tests/image-diff
vignette=$repo/build/tests/libshaped_vignette.so
mixer="colorchannelmixer=rr=0.393:rg=0.769:rb=0.189:gr=0.349:gg=0.686:gb=0.168:br=0.272:bg=0.536:bb=0.131"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "making the pictures in $work" >&2
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080,noise=alls=12:allf=t" -frames:v 1 hd.png
ffmpeg -v error -f lavfi -i "testsrc2=size=8192x8192,noise=alls=12:allf=t" -frames:v 1 big.png
ffmpeg -v error -f lavfi -i "testsrc2=size=4000x3000,noise=alls=12:allf=t" -frames:v 1 -q:v 2 \
  photo.jpg
mkdir -p seq ours-seq ffmpeg-seq
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t" \
  -frames:v 100 -q:v 2 seq/%03d.jpg
vips copy hd.png "hd.webp[Q=90]"
vips copy hd.png "hd.tif[compression=deflate,predictor=horizontal]"
vips cast hd.png hd16.v ushort --shift
vips copy hd16.v "hd16.tif[compression=deflate,predictor=horizontal]"
printf '3 3\n0.393 0.769 0.189\n0.349 0.686 0.168\n0.272 0.536 0.131\n' >sepia.mat
vips_tiff() {
  vips recomb hd.tif vips-hd.v sepia.mat &&
    vips cast vips-hd.v "vips-hd.tif[compression=deflate,predictor=horizontal]" uchar
}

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

vips_seq() {
  ls seq | xargs -P "$(nproc)" -I{} vips recomb "seq/{}" "vips-seq/{}[Q=92]" sepia.mat
}
mkdir -p vips-seq

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for picture in hd.png big.png photo.jpg; do
    measure "ours-$picture" "$host" render "$plugin" "$picture" "ours-$picture"
    measure "ffmpeg-$picture" ffmpeg -v error -y -i "$picture" -vf "$mixer" -q:v 2 \
      "ffmpeg-$picture"
    vips_out="vips-$picture"
    [ "${picture##*.}" = jpg ] && vips_out="$vips_out[Q=92]"
    measure "vips-$picture" vips recomb "$picture" "$vips_out" sepia.mat
  done
  rm -f ours-seq/* ffmpeg-seq/* vips-seq/*
  measure ours-seq "$host" render "$plugin" seq/*.jpg --out-dir ours-seq
  measure ffmpeg-seq ffmpeg -v error -y -i seq/%03d.jpg -vf "$mixer" -q:v 2 ffmpeg-seq/%03d.jpg
  measure vips-seq bash -c "$(declare -f vips_seq); vips_seq"
  measure ours-webp "$host" render "$plugin" hd.webp ours-hd.webp --quality 90
  measure vips-webp vips recomb hd.webp "vips-hd.webp[Q=90]" sepia.mat
  measure ours-webpll "$host" render "$plugin" hd.webp ours-ll.webp --lossless
  measure vips-webpll vips recomb hd.webp "vips-ll.webp[lossless]" sepia.mat
  measure ours-tiff "$host" render "$plugin" hd.tif ours-hd.tif
  measure vips-tiff bash -c "$(declare -f vips_tiff); vips_tiff"
  measure ours-tiff16 "$host" render "$plugin" hd16.tif ours-hd16.tif
  for picture in big.png photo.jpg; do
    measure "vignette-$picture" "$host" render "$vignette" "$picture" "vignette-$picture"
    measure "vignette-whole-$picture" "$host" render --whole "$vignette" "$picture" \
      "vignette-whole-$picture"
  done
done

echo
echo "machine: $(nproc) cores; $rounds rounds, medians"
seconds_of() { cut -d' ' -f1 "times/$1" | median; }
mb_of() { cut -d' ' -f2 "times/$1" | median | awk '{ printf "%.0f", $1 / 1024 }'; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-22s %8s %8s %8s %7s %7s %7s %7s %7s\n' case "ours s" "ffmpeg s" "vips s" \
  "/ffmpeg" "/vips" "ours MB" "ff MB" "vips MB"
for case in hd.png big.png photo.jpg seq; do
  name=$(case $case in hd.png) echo "1920x1080 PNG";; big.png) echo "8192x8192 PNG";;
         photo.jpg) echo "4000x3000 JPEG";; seq) echo "100 1920x1080 JPEGs";; esac)
  ours_s=$(seconds_of "ours-$case")
  ffmpeg_s=$(seconds_of "ffmpeg-$case")
  vips_s=$(seconds_of "vips-$case")
  printf '%-22s %8s %8s %8s %7s %7s %7s %7s %7s\n' "$name" "$ours_s" "$ffmpeg_s" "$vips_s" \
    "$(ratio_of "$ours_s" "$ffmpeg_s")" "$(ratio_of "$ours_s" "$vips_s")" \
    "$(mb_of "ours-$case")" "$(mb_of "ffmpeg-$case")" "$(mb_of "vips-$case")"
done
for picture in hd.png big.png; do
  echo "$picture: ours $(stat -c %s "ours-$picture") bytes, ffmpeg's $(stat -c %s \
    "ffmpeg-$picture"), vips' $(stat -c %s "vips-$picture")"
done
printf '%-22s %10s %10s %7s %10s %10s\n' case "ours s" "vips s" ratio "ours MB" "vips MB"
for case in webp webpll tiff tiff16; do
  ours_s=$(cut -d' ' -f1 "times/ours-$case" | median)
  ours_mb=$(cut -d' ' -f2 "times/ours-$case" | median | awk '{ printf "%.0f", $1 / 1024 }')
  vips_s=-
  vips_mb=-
  ratio=-
  if [ -f "times/vips-$case" ]; then
    vips_s=$(cut -d' ' -f1 "times/vips-$case" | median)
    vips_mb=$(cut -d' ' -f2 "times/vips-$case" | median | awk '{ printf "%.0f", $1 / 1024 }')
    ratio=$(awk -v a="$ours_s" -v b="$vips_s" 'BEGIN { printf "%.2f", a / b }')
  fi
  name=$(case $case in webp) echo "WebP to lossy WebP";; webpll) echo "WebP to lossless WebP";;
         tiff) echo "TIFF 8-bit to TIFF";; tiff16) echo "TIFF 16-bit to 8-bit";; esac)
  printf '%-22s %10s %10s %7s %10s %10s\n' "$name" "$ours_s" "$vips_s" "$ratio" "$ours_mb" \
    "$vips_mb"
done
echo
for pair in "ours-hd.webp vips-hd.webp" "ours-ll.webp vips-ll.webp" "ours-hd.tif vips-hd.tif"; do
  set -- $pair
  echo "$1: $(stat -c %s "$1") bytes, $2: $(stat -c %s "$2") bytes"
  echo -n "$1 pixels against $2: "
  # Lossy outputs differ by what each encoding drops; the others must agree.
  case $1 in *hd.webp) "$diff" "$2" "$1" 255 ;; *) "$diff" "$2" "$1" 2 ;; esac
done
echo
for picture in hd big; do
  ours=$(stat -c %s "ours-$picture.png")
  theirs=$(stat -c %s "ffmpeg-$picture.png")
  echo "$picture.png output: ours $ours bytes, ffmpeg $theirs bytes ($(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%+.1f%%", (a / b - 1) * 100 }'))"
  echo -n "$picture.png pixels, ours against ffmpeg: "
  "$diff" "ffmpeg-$picture.png" "ours-$picture.png" 2
done
echo
printf '%-30s %10s %10s %7s %10s %10s\n' "not pixel-local (vignette)" "default s" "--whole s" \
  ratio "default MB" "--whole MB"
for picture in big.png photo.jpg; do
  name=$(case $picture in big.png) echo "8192x8192 PNG";; photo.jpg) echo "4000x3000 JPEG";; esac)
  ours_s=$(seconds_of "vignette-$picture")
  whole_s=$(seconds_of "vignette-whole-$picture")
  printf '%-30s %10s %10s %7s %10s %10s\n' "$name" "$ours_s" "$whole_s" \
    "$(ratio_of "$ours_s" "$whole_s")" "$(mb_of "vignette-$picture")" \
    "$(mb_of "vignette-whole-$picture")"
  echo -n "$picture through the vignette, default against --whole: "
  "$diff" "vignette-whole-$picture" "vignette-$picture" 0
done

#!/usr/bin/env bash
# filter-host against ffmpeg and libvips on the same pictures, at the same
# settings, in turn in one run, so that all see the same machine:
#
#   bench/pictures.sh [ROUNDS]      (default 3; the medians are printed)
#   BUILD=DIR bench/pictures.sh     builds into and runs from DIR (default build/)
#
# - a 1920x1080 PNG to PNG, an 8192x8192 PNG to PNG and a 4000x3000 JPEG to
#   JPEG against ffmpeg and against libvips' `vips recomb` with the same
#   matrix. PNG twice: each side at its default (ours zlib level 1 with no
#   filter, ffmpeg's and vips' level 6 with no filter), and every side at
#   ours (level 1, no filter). JPEG at quality 92 and 4:2:0 on every side (vips
#   would drop the chroma subsampling at 90 and above; ffmpeg would write
#   4:4:4 after the mixer's RGB, and has no libjpeg quality: its -q:v 2 is
#   the nearest, which the settings say);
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
# Every side may use every core. Each round runs the cases in turn, the next
# round in the reverse order; the time is the median, ratios are ours / the
# peer's. Memory, from one more run of each under bench/tree-memory: the
# largest single process's peak and the whole process tree's peak PSS.
# ffmpeg applies the same sepia matrix with colorchannelmixer, and the script
# checks that both give the same pixels within 2 steps, so that the work
# compared is the same. The pictures are ffmpeg's testsrc2 pattern with
# noise, which compresses about as a photograph does.
set -euo pipefail
rounds=${1:-3}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD:-$repo/build}")
cd "$repo"
scripts/install-deps.sh --bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${JOBS:-6}" --target sepia filter-host image-diff shaped_vignette \
  >/dev/null
host=$build/host/filter-host
plugin=$build/libsepia.so
diff=$build/tests/image-diff
vignette=$build/tests/libshaped_vignette.so
sampler=$repo/bench/tree-memory
settings_of=$repo/bench/image-settings
mixer="colorchannelmixer=rr=0.393:rg=0.769:rb=0.189:gr=0.349:gg=0.686:gb=0.168:br=0.272:bg=0.536:bb=0.131"
cores=$(nproc)
# vips' own default is a thread a core; named, so that it shows.
export VIPS_CONCURRENCY=${VIPS_CONCURRENCY:-$cores}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "making the pictures in $work" >&2
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080,noise=alls=12:allf=t" -frames:v 1 hd.png
ffmpeg -v error -f lavfi -i "testsrc2=size=8192x8192,noise=alls=12:allf=t" -frames:v 1 big.png
ffmpeg -v error -f lavfi -i "testsrc2=size=4000x3000,noise=alls=12:allf=t" -frames:v 1 -q:v 2 \
  photo.jpg
mkdir -p seq ours-seq ffmpeg-seq vips-seq times
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t" \
  -frames:v 100 -q:v 2 seq/%03d.jpg
vips copy hd.png "hd.webp[Q=90]"
vips copy hd.png "hd.tif[compression=deflate,predictor=horizontal]"
vips cast hd.png hd16.v ushort --shift
vips copy hd16.v "hd16.tif[compression=deflate,predictor=horizontal]"
printf '3 3\n0.393 0.769 0.189\n0.349 0.686 0.168\n0.272 0.536 0.131\n' >sepia.mat

# The settings of each side, said once here and printed before the tables.
ours_jpeg="--quality 92 (its default)"
ffmpeg_png1=(-compression_level 1 -pred none)
vips_png1="[compression=1,filter=none]"
ffmpeg_jpeg=(-q:v 2 -pix_fmt yuvj420p)
vips_jpeg="[Q=92,subsample-mode=on]"

command_of() {  # command_of CASE: sets cmd to one case's command
  local name=$1 picture=${1#*-}
  case $name in
    ours-seq) cmd=("$host" render "$plugin" seq/*.jpg --out-dir ours-seq) ;;
    ffmpeg-seq) cmd=(ffmpeg -v error -y -i seq/%03d.jpg -vf "$mixer" "${ffmpeg_jpeg[@]}"
      ffmpeg-seq/%03d.jpg) ;;
    vips-seq) cmd=(bash -c 'ls seq | xargs -P "$1" -I{} vips recomb "seq/{}" "vips-seq/{}$2" sepia.mat'
      - "$cores" "$vips_jpeg") ;;
    ours-webp) cmd=("$host" render "$plugin" hd.webp ours-hd.webp --quality 90) ;;
    vips-webp) cmd=(vips recomb hd.webp "vips-hd.webp[Q=90]" sepia.mat) ;;
    ours-webpll) cmd=("$host" render "$plugin" hd.webp ours-ll.webp --lossless) ;;
    vips-webpll) cmd=(vips recomb hd.webp "vips-ll.webp[lossless]" sepia.mat) ;;
    ours-tiff) cmd=("$host" render "$plugin" hd.tif ours-hd.tif) ;;
    vips-tiff) cmd=(bash -c 'vips recomb hd.tif vips-hd.v sepia.mat &&
      vips cast vips-hd.v "vips-hd.tif[compression=deflate,predictor=horizontal]" uchar') ;;
    ours-tiff16) cmd=("$host" render "$plugin" hd16.tif ours-hd16.tif) ;;
    vignette-whole-*) cmd=("$host" render --whole "$vignette" "${name#vignette-whole-}" "$name") ;;
    vignette-*) cmd=("$host" render "$vignette" "$picture" "$name") ;;
    ours-*) cmd=("$host" render "$plugin" "$picture" "$name") ;;
    ffmpeg-*.png) cmd=(ffmpeg -v error -y -i "$picture" -vf "$mixer" "$name") ;;
    ffmpeg1-*.png) cmd=(ffmpeg -v error -y -i "$picture" -vf "$mixer" "${ffmpeg_png1[@]}" "$name") ;;
    ffmpeg-*.jpg) cmd=(ffmpeg -v error -y -i "$picture" -vf "$mixer" "${ffmpeg_jpeg[@]}" "$name") ;;
    vips-*.png) cmd=(vips recomb "$picture" "$name" sepia.mat) ;;
    vips1-*.png) cmd=(vips recomb "$picture" "$name$vips_png1" sepia.mat) ;;
    vips-*.jpg) cmd=(vips recomb "$picture" "$name$vips_jpeg" sepia.mat) ;;
    *) echo "pictures.sh: no case $name" >&2; exit 1 ;;
  esac
  case $name in *-seq) rm -f "$name"/* ;; esac
}
cases=()
for picture in hd.png big.png; do
  cases+=("ours-$picture" "ffmpeg-$picture" "vips-$picture" "ffmpeg1-$picture" "vips1-$picture")
done
cases+=(ours-photo.jpg ffmpeg-photo.jpg vips-photo.jpg ours-seq ffmpeg-seq vips-seq
  ours-webp vips-webp ours-webpll vips-webpll ours-tiff vips-tiff ours-tiff16)
for picture in big.png photo.jpg; do
  cases+=("vignette-$picture" "vignette-whole-$picture")
done

# Runs a case, appending "seconds peak-KB" to times/CASE.
mkdir -p memory
measure() {
  local cmd
  command_of "$1"
  /usr/bin/time -f "%e %M" -o "$work/.time" "${cmd[@]}" >/dev/null 2>"$work/.err" ||
    { cat "$work/.err" >&2; exit 1; }
  cat "$work/.time" >>"times/$1"
}
# Once more under the sampler: "seconds largest-KB tree-PSS-KB" to memory/CASE.
sample() {
  local cmd
  command_of "$1"
  "$sampler" --append "memory/$1" -- "${cmd[@]}" >/dev/null 2>"$work/.err" ||
    { cat "$work/.err" >&2; exit 1; }
}

order=("${cases[@]}")
for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for name in "${order[@]}"; do measure "$name"; done
  reversed=()
  for ((i = ${#order[@]} - 1; i >= 0; i--)); do reversed+=("${order[i]}"); done
  order=("${reversed[@]}")
done
echo "memory round" >&2
for name in "${cases[@]}"; do sample "$name"; done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
seconds_of() { cut -d' ' -f1 "times/$1" | median; }
mb_of() { cut -d' ' -f2 "times/$1" | median | awk '{ printf "%.0f", $1 / 1024 }'; }
tree_of() { awk '{ printf "%.0f", $3 / 1024 }' "memory/$1"; }
largest_of() { awk '{ printf "%.0f", $2 / 1024 }' "memory/$1"; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo
echo "== pictures: $rounds rounds in turn (each the reverse of the one before), medians"
echo "settings:"
echo "  cores: $cores (nproc), open to every side"
echo "  filter-host render: one GL worker a picture, LP_NUM_THREADS=${LP_NUM_THREADS:-unset}" \
  "(unset: a thread a core for one picture); --out-dir: --jobs unset (a worker for every" \
  "three cores, each ceil(cores / workers) llvmpipe threads, two host threads a worker)"
echo "  ffmpeg: -threads and -filter_threads unset (auto: a thread a core)"
echo "  vips: VIPS_CONCURRENCY=$VIPS_CONCURRENCY; the 100 JPEGs: xargs -P $cores, one vips a picture"
echo "  PNG, each its default: ours --compression 1 (zlib 1, no filter);" \
  "ffmpeg png (zlib 6, -pred none); vips pngsave (compression=6, no filter)"
echo "  PNG, equal: zlib 1 and no filter everywhere: ours --compression 1;" \
  "ffmpeg ${ffmpeg_png1[*]}; vips $vips_png1"
echo "  JPEG: ours $ours_jpeg, libjpeg 4:2:0; ffmpeg ${ffmpeg_jpeg[*]}" \
  "(its own tables); vips $vips_jpeg"
echo "  WebP: quality 90 or lossless on both; TIFF: deflate, horizontal predictor on both"
echo "what the outputs say (bench/image-settings):"
"$settings_of" ours-hd.png ffmpeg-hd.png vips-hd.png ffmpeg1-hd.png vips1-hd.png \
  ours-photo.jpg ffmpeg-photo.jpg vips-photo.jpg ours-seq/001.jpg ffmpeg-seq/001.jpg \
  vips-seq/001.jpg | sed 's/^/  /'
echo
printf '%-26s %8s %8s %8s %7s %7s\n' case "ours s" "ffmpeg s" "vips s" "/ffmpeg" "/vips"
row() {  # row NAME OURS FFMPEG VIPS: a line of times and ratios
  local ours_s ffmpeg_s vips_s
  ours_s=$(seconds_of "$2")
  ffmpeg_s=$(seconds_of "$3")
  vips_s=$(seconds_of "$4")
  printf '%-26s %8s %8s %8s %7s %7s\n' "$1" "$ours_s" "$ffmpeg_s" "$vips_s" \
    "$(ratio_of "$ours_s" "$ffmpeg_s")" "$(ratio_of "$ours_s" "$vips_s")"
}
row "1920x1080 PNG, defaults" ours-hd.png ffmpeg-hd.png vips-hd.png
row "1920x1080 PNG, all z1 none" ours-hd.png ffmpeg1-hd.png vips1-hd.png
row "8192x8192 PNG, defaults" ours-big.png ffmpeg-big.png vips-big.png
row "8192x8192 PNG, all z1 none" ours-big.png ffmpeg1-big.png vips1-big.png
row "4000x3000 JPEG, Q92 4:2:0" ours-photo.jpg ffmpeg-photo.jpg vips-photo.jpg
row "100 1920x1080 JPEGs" ours-seq ffmpeg-seq vips-seq
echo "(ours' default is zlib 1 with no filter: one set of runs serves both of its PNG rows)"
printf '%-26s %8s %8s %7s\n' case "ours s" "vips s" "/vips"
for case in webp webpll tiff tiff16; do
  name=$(case $case in webp) echo "WebP to lossy WebP" ;; webpll) echo "WebP to lossless WebP" ;;
    tiff) echo "TIFF 8-bit to TIFF" ;; tiff16) echo "TIFF 16-bit to 8-bit" ;; esac)
  ours_s=$(seconds_of "ours-$case")
  vips_s=- ratio=-
  if [ -f "times/vips-$case" ]; then
    vips_s=$(seconds_of "vips-$case")
    ratio=$(ratio_of "$ours_s" "$vips_s")
  fi
  printf '%-26s %8s %8s %7s\n' "$name" "$ours_s" "$vips_s" "$ratio"
done
echo
echo "memory, MB: the largest process's peak (median of the rounds) / the whole tree's peak PSS"
echo "(one sampled run, every 20 ms)"
printf '%-26s %13s %13s %13s\n' case ours ffmpeg vips
mem() { [ -f "times/$1" ] && echo "$(mb_of "$1") / $(tree_of "$1")" || echo -; }
while read -r ours ffmpeg vips name; do
  printf '%-26s %13s %13s %13s\n' "$name" "$(mem "$ours")" "$(mem "$ffmpeg")" "$(mem "$vips")"
done <<'EOF'
ours-hd.png ffmpeg-hd.png vips-hd.png 1920x1080 PNG, defaults
ours-hd.png ffmpeg1-hd.png vips1-hd.png 1920x1080 PNG, all z1 none
ours-big.png ffmpeg-big.png vips-big.png 8192x8192 PNG, defaults
ours-big.png ffmpeg1-big.png vips1-big.png 8192x8192 PNG, all z1 none
ours-photo.jpg ffmpeg-photo.jpg vips-photo.jpg 4000x3000 JPEG, Q92 4:2:0
ours-seq ffmpeg-seq vips-seq 100 1920x1080 JPEGs
ours-webp - vips-webp WebP to lossy WebP
ours-webpll - vips-webpll WebP to lossless WebP
ours-tiff - vips-tiff TIFF 8-bit to TIFF
ours-tiff16 - - TIFF 16-bit to 8-bit
EOF
echo
for picture in hd.png big.png; do
  echo "$picture output bytes: ours $(stat -c %s "ours-$picture"); ffmpeg's $(stat -c %s \
    "ffmpeg-$picture") (z6), $(stat -c %s "ffmpeg1-$picture") (z1 none); vips'" \
    "$(stat -c %s "vips-$picture") (z6), $(stat -c %s "vips1-$picture") (z1 none)"
done
echo "photo.jpg output bytes: ours $(stat -c %s ours-photo.jpg), ffmpeg's" \
  "$(stat -c %s ffmpeg-photo.jpg), vips' $(stat -c %s vips-photo.jpg)"
for pair in "ours-hd.webp vips-hd.webp" "ours-ll.webp vips-ll.webp" "ours-hd.tif vips-hd.tif"; do
  set -- $pair
  echo "$1: $(stat -c %s "$1") bytes, $2: $(stat -c %s "$2") bytes"
  echo -n "$1 pixels against $2: "
  # Lossy outputs differ by what each encoding drops; the others must agree.
  case $1 in *hd.webp) "$diff" "$2" "$1" 255 ;; *) "$diff" "$2" "$1" 2 ;; esac
done
for picture in hd big; do
  echo -n "$picture.png pixels, ours against ffmpeg: "
  "$diff" "ffmpeg-$picture.png" "ours-$picture.png" 2
done
echo
printf '%-30s %10s %10s %7s %10s %10s\n' "not pixel-local (vignette)" "default s" "--whole s" \
  ratio "default MB" "--whole MB"
for picture in big.png photo.jpg; do
  name=$(case $picture in big.png) echo "8192x8192 PNG" ;; photo.jpg) echo "4000x3000 JPEG" ;; esac)
  ours_s=$(seconds_of "vignette-$picture")
  whole_s=$(seconds_of "vignette-whole-$picture")
  printf '%-30s %10s %10s %7s %10s %10s\n' "$name" "$ours_s" "$whole_s" \
    "$(ratio_of "$ours_s" "$whole_s")" "$(mb_of "vignette-$picture")" \
    "$(mb_of "vignette-whole-$picture")"
  echo -n "$picture through the vignette, default against --whole: "
  "$diff" "vignette-whole-$picture" "vignette-$picture" 0
done

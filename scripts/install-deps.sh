#!/usr/bin/env bash
# Installs, with apt-get, whatever of the build and test dependencies this
# Debian machine lacks. Run as root or as a user who may use sudo.
#
#   scripts/install-deps.sh            what the build and the native tests need
#   scripts/install-deps.sh --aarch64  also the 64-bit ARM cross build: the
#                                      cross compiler, qemu-user and the
#                                      :arm64 libraries (adds the architecture)
#   scripts/install-deps.sh --bench    also ffmpeg and libvips' tools, the
#                                      peers the benchmarks measure against,
#                                      and Google Benchmark
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake make pkg-config binutils
  libgles-dev libegl-dev libegl-mesa0 libgl1-mesa-dri
  android-liblog-dev
  libpng-dev libjpeg62-turbo-dev libexif-dev libwebp-dev libtiff-dev libheif-dev libcli11-dev
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev
  googletest libgtest-dev
  # The workers' sandbox (seccomp), and check's JSON and JUnit reports.
  libseccomp-dev nlohmann-json3-dev libtinyxml2-dev
  abigail-tools valgrind
  # check 'portability' reads plug-ins' shaders with glslang. Not in the
  # --aarch64 list: glslang-dev:arm64 needs spirv-tools:arm64, which cannot
  # be installed beside the native spirv-tools, so apt would take the native
  # glslang-dev away; the cross build goes without it and the check says so.
  glslang-dev
  # Real photos carrying HP's sRGB profile, the most common there is.
  plasma-workspace-wallpapers
  # The GStreamer element and its tests, on the native build only: an X
  # server of their own, since GStreamer's GL wants a window system here.
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-gl
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-tools xvfb xauth
)

aarch64=0
for arg in "$@"; do
  case "$arg" in
    --aarch64) aarch64=1 ;;
    --bench) packages+=(ffmpeg libvips-tools time libbenchmark-dev) ;;
    *) echo "install-deps: unknown option $arg (known: --aarch64, --bench)" >&2; exit 2 ;;
  esac
done
if [ "$aarch64" -eq 1 ]; then
  packages+=(
    g++-aarch64-linux-gnu qemu-user
    libgles-dev:arm64 libegl-dev:arm64 libegl-mesa0:arm64 libgl1-mesa-dri:arm64
    android-liblog-dev:arm64 libgtest-dev:arm64
    libpng-dev:arm64 libjpeg62-turbo-dev:arm64 libexif-dev:arm64
    libwebp-dev:arm64 libtiff-dev:arm64 libheif-dev:arm64
    libavformat-dev:arm64 libavcodec-dev:arm64 libswscale-dev:arm64 libswresample-dev:arm64
    libavutil-dev:arm64
    libseccomp-dev:arm64 libtinyxml2-dev:arm64
  )
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
if [ "$aarch64" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "install-deps: adding the arm64 architecture to dpkg" >&2
  "${sudo[@]}" dpkg --add-architecture arm64
fi
echo "install-deps: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs, with apt-get, whatever of the build and test dependencies this
# Debian machine lacks. Run as root or as a user who may use sudo.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake make pkg-config binutils
  libgles-dev libegl-dev libegl-mesa0 libgl1-mesa-dri
  android-liblog-dev
  libstb-dev
  googletest libgtest-dev
)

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
echo "install-deps: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

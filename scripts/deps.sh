#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Idempotent: does nothing (and prints nothing) when everything is present.
set -euo pipefail

packages=(
  # build tools
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev python3
  # connection library
  libsodium-dev
  # file-security checks and privileges (POSIX ACLs, capabilities)
  libacl1-dev libcap-dev
  # tests, benchmarks and the erasure-code oracle
  googletest libgtest-dev libgmock-dev libbenchmark-dev libisal-dev
  # constant-time check of the Elligator map
  valgrind
  # end-to-end tests inside a network namespace (ip, unshare)
  iproute2 util-linux
  # media pipeline: FFmpeg (decoding; the test host encodes), ALSA, Opus
  libavcodec-dev libavutil-dev ffmpeg libasound2-dev libopus-dev
  # windows and OpenGL: Qt 6 on xcb, Mesa, X11 extensions, fonts
  qt6-base-dev libqt6opengl6-dev libgl-dev libegl-dev libgl1-mesa-dri libglx-mesa0
  libx11-dev libxfixes-dev libxi-dev libxss-dev libxkbcommon-dev fonts-dejavu-core
  # display tests: a private X server, a window manager, input and clipboard tools
  xvfb xauth openbox xdotool xclip x11-utils x11-xserver-utils
)

# One query for every package (a query per package costs seconds at each start);
# a package it does not know is simply absent from the answer.
declare -A installed=()
while IFS=$'\t' read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

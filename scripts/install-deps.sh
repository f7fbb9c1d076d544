#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need; only missing ones.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libbrotli-dev nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev webkit2gtk-driver
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libx264-dev libdrm-dev
  libxcb1-dev libxcb-composite0-dev libxcb-damage0-dev libxcb-shm0-dev libxcb-xinput-dev
  libxcb-xtest0-dev libxcb-ewmh-dev libxcb-icccm4-dev
  openssl ffmpeg mediainfo xvfb xauth dbus dbus-x11 xdotool x11-utils imagemagick gstreamer1.0-libav
  nodejs npm chromium
  fonts-noto-cjk fonts-noto-color-emoji
  desktop-file-utils clang-19 libclang-rt-19-dev clang-format-19
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from elsewhere than Debian on a developer machine; do not fight it.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done

if [ ${#filtered[@]} -gt 0 ]; then
  echo "installing: ${filtered[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi

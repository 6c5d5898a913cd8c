#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, if any is missing. Sourced or run as root.
set -euo pipefail

QRC_PACKAGES=(
  g++ cmake ninja-build pkg-config clang-tidy
  # The fuzzers: clang, and libFuzzer with the sanitizer runtimes, which Debian 12 ships in
  # libclang-rt-14-dev (only recommended by clang, so named here).
  clang libclang-rt-14-dev
  libboost1.81-dev nlohmann-json3-dev libssl-dev libopus-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-websockets python3-cryptography
  ffmpeg xvfb x11-xserver-utils xserver-xorg-core xserver-xorg-video-dummy sway
  x11-apps xdotool xinput pipewire pipewire-bin pipewire-pulse wireplumber pulseaudio-utils dbus
  wrk
  gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  python3-gi gir1.2-glib-2.0 libglib2.0-bin python3-dbusmock gir1.2-gtk-3.0 x11-utils
  gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0
  mutter xdg-desktop-portal xdg-desktop-portal-gnome libsystemd-dev dpkg-dev chromium
)

missing=()
for p in "${QRC_PACKAGES[@]}" "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs every Debian package the project needs. Skips apt when all are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-thread-dev libboost-chrono-dev libboost-system-dev libboost-date-time-dev libboost-locale-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpugixml-dev
  adb usbmuxd python3
  clang libclang-rt-14-dev
  procps binutils iproute2
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxrandr-dev libxtst-dev libxi-dev libudev-dev
  libavcodec-dev libavutil-dev libyuv-dev libpng-dev zlib1g-dev
  xvfb xauth xfonts-base x11-xserver-utils x11-utils x11-xkb-utils ffmpeg
  libminizip-dev unzip qt6-base-dev openssl dpkg-dev python3-pil
  qt6-svg-dev qt6-qpa-plugins libqt6svg6 qt6-wayland dbus trayer xdotool imagemagick fonts-nanum lintian
  libsystemd-dev libpipewire-0.3-dev libwayland-dev libwayland-bin wayland-protocols
  mutter pipewire pipewire-bin wireplumber dbus-daemon libglib2.0-bin
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -q || echo "apt-get update failed; trying the cached package lists"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs every Debian package Quendrix needs to build, run and test, and nothing
# else. Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  # core and engine
  libicu-dev uuid-dev nlohmann-json3-dev libopenblas-dev zlib1g-dev
  # platform adapters
  libpulse-dev libcurl4-openssl-dev libssl-dev libsystemd-dev
  libx11-dev libxtst-dev libxi-dev libatspi2.0-dev libsecret-1-dev libglib2.0-dev
  libexpat1-dev
  libxres-dev
  # user interface
  qt6-base-dev qt6-svg-dev libgl-dev libxcb1-dev fonts-inter fonts-jetbrains-mono
  # test harness: real daemons, displays and peers started by the tests
  libgtk-3-dev python3-gi gir1.2-gtk-3.0 gir1.2-atspi-2.0
  xvfb xdotool x11-utils dbus at-spi2-core gnome-keyring trayer openbox
  pulseaudio pulseaudio-utils espeak-ng sox python3-numpy
  libcpp-httplib-dev openssl
  # real applications the typing tests drive (keyboard layouts, terminals,
  # GTK 3, GTK 4, KDE Frameworks and Scintilla text editors, browsers, word
  # processors)
  x11-xkb-utils xterm gir1.2-gtk-4.0 chromium firefox-esr libreoffice-writer libreoffice-gtk3
  mousepad kwrite geany abiword xfce4-terminal konsole gnome-text-editor
  # Wayland sessions: the keystroke routes (portal keysyms need xkbcommon;
  # wtype for wlroots), and the headless compositors, portals and Wayland
  # toolkit plugins the Wayland tests start
  libxkbcommon-dev wtype
  # a terminal off the accessibility bus, typed into through Sway's focus
  foot
  sway mutter kwin-wayland xdg-desktop-portal xdg-desktop-portal-gnome xdg-desktop-portal-kde
  gsettings-desktop-schemas gnome-settings-daemon-common qt6-wayland qtwayland5
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"

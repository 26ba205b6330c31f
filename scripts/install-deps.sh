#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local demo need.
# Idempotent and quick when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  qt6-base-dev qt6-base-private-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools qt6-l10n-tools
  qt6-multimedia-dev qt6-svg-dev qt6-lottie-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtquick-shapes
  qml6-module-qtqml-workerscript qml6-module-qt-labs-lottieqt qml6-module-qtmultimedia
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  libgl-dev libvulkan-dev
  libzxing-dev nlohmann-json3-dev qcoro-qt6-dev
  v2ray openssl curl xvfb xauth
  libglib2.0-dev libglib2.0-bin gsettings-desktop-schemas dconf-gsettings-backend
  iproute2 nftables libnftables-dev libnetfilter-conntrack-dev pkexec polkitd python3 libxml2-utils libcap2-bin
  desktop-file-utils appstream libkf5config-bin
  fonts-noto-color-emoji
  qml6-module-qt-labs-platform dbus-daemon dbus-session-bus-common
  # The proxy mode's check with a real browser (tst_e2e_browser_split; it skips where this is missing).
  chromium
)

exec "$(dirname "$0")/apt-install-missing.sh" "${packages[@]}"

#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Lumbrel needs.
# Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  # tool chain (clang for the parsers' fuzzing targets)
  cmake ninja-build g++ pkg-config clang-format clang libclang-rt-14-dev
  # Qt 6 with QML, Quick, WebEngine and WebChannel, and their QML runtime modules
  qt6-base-dev qt6-declarative-dev qt6-webengine-dev qt6-webchannel-dev qt6-qpa-plugins
  # Qt WebSockets for the remote page (HTTP and the web channel's WebSocket on one port)
  qt6-websockets-dev
  qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtquick qml6-module-qtquick-window
  qml6-module-qtwebengine qml6-module-qtwebchannel
  libgl-dev
  # audio devices through JUCE (ALSA and JACK back ends)
  juce-modules-source libasound2-dev libjack-jackd2-dev
  # mapping file
  nlohmann-json3-dev
  # network runtime: sample-rate conversion
  libsoxr-dev
  # page font
  fonts-lato
  # tests: unit tests, benchmarks, a real JACK server, a virtual display
  googletest libgtest-dev libgmock-dev libbenchmark-dev jackd2 xvfb xauth xdotool
  iproute2 util-linux python3 python3-zeroconf openssl
  # page tests: headless Chromium driven from Node (and npm, below)
  chromium nodejs
)
# Some builds of nodejs carry npm themselves and conflict with Debian's npm package.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Builds everything and runs the whole test suite. The tests start the daemons
# they need (Xvfb, D-Bus, AT-SPI, PulseAudio, gnome-keyring, loopback servers)
# and stop them by PID.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j "$(nproc)"

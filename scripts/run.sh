#!/usr/bin/env bash
# Builds Quendrix and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
exec ./build/src/Main/quendrix "$@"

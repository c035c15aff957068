#!/usr/bin/env bash
# Installs what is missing, builds Lumbrel and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${LUMBREL_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --target lumbrel

exec "$build_dir/lumbrel" "$@"

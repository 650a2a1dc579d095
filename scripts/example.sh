#!/usr/bin/env bash
# Builds pagestress and runs it on the shipped example script.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target pagestress
exec build/pagestress "${@:-examples/quickstart.txt}"

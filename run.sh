#!/usr/bin/env bash
# Installs what is missing, builds the viewer (Release) and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZZ_TESTS=OFF -DZZ_BENCH=OFF >/dev/null
cmake --build build/release --target zavizuviru >/dev/null
exec build/release/app/zavizuviru "$@"

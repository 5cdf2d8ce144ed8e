#!/usr/bin/env bash
# Installs what is missing, builds the viewer (Release) and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZZ_TESTS=OFF -DZZ_BENCH=OFF >/dev/null
# The build's progress shows (the first build takes minutes); an up-to-date
# build says nothing.
cmake --build build/release --target zavizuviru | { grep -v '^ninja: no work to do' || true; }
exec build/release/app/zavizuviru "$@"

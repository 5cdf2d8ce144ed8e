#!/usr/bin/env bash
# Installs what is missing, builds the viewer (Release) and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZZ_TESTS=OFF -DZZ_BENCH=OFF >/dev/null
# The build's progress shows (the first build takes minutes); an up-to-date
# build says nothing. Ninja re-checks the source globs (CONFIGURE_DEPENDS) on
# every build and announces it even when nothing changed.
cmake --build build/release --target zavizuviru |
  { grep -Ev '^ninja: no work to do|^\[0/[0-9]+\] Re-checking globbed directories' || true; }
exec build/release/app/zavizuviru "$@"

#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the unit tests, the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests
# under ThreadSanitizer, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh

jobs=$(nproc)
fuzz_seconds=${ZZ_FUZZ_SECONDS:-20}

step() { printf '\n== %s\n' "$*"; }
# Configures a build tree afresh on every run, so each step's options always
# hold: when the compiler found on PATH has changed, CMake deletes the old cache
# and drops the options given with it, and a sanitizer step would build without
# its sanitizer. Objects whose commands are unchanged are not rebuilt.
configure() { cmake --fresh -S . -G Ninja "$@" >/dev/null; }
passed=0
failed=0
# Runs ctest and adds its counts to the totals printed at the end.
run_ctest() {
  local log
  log=$(mktemp)
  set +e
  ctest "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  rm -f "$log"
  if [ -n "$line" ]; then
    local total fails
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    fails=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  fi
  return "$rc"
}

step "unit tests"
configure -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test -j "$jobs"
run_ctest --test-dir build/test -j "$jobs" --output-on-failure

step "unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
# With the C++ library's own checks too: an index past a container's end
# stops the test even where the memory behind it is still allocated.
configure -B build/asan -DCMAKE_BUILD_TYPE=Debug -DZZ_BENCH=OFF -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZZ_SANITIZE=address,undefined
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest --test-dir build/asan -j "$jobs" --output-on-failure

step "threaded tests under ThreadSanitizer"
configure -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DZZ_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZZ_SANITIZE=thread
# Only the test programs that hold threaded suites (GUI and GL code is not instrumented).
tsan_targets=$(ninja -C build/tsan -t targets all | sed -n 's/^\(test_[a-z]*\): .*/\1/p' | grep -v '_gui$' | sort -u)
cmake --build build/tsan -j "$jobs" --target $tsan_targets
TSAN_OPTIONS=halt_on_error=1 run_ctest --test-dir build/tsan -j "$jobs" --output-on-failure -R 'Threads' \
  --no-tests=ignore

step "fuzz targets, ${fuzz_seconds} s each"
configure -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZZ_TESTS=OFF -DZZ_BENCH=OFF -DZZ_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZZ_SANITIZE=address,undefined
cmake --build build/fuzz -j "$jobs" --target $(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*\): .*/\1/p' | sort -u)
targets=$(find build/fuzz/fuzz -maxdepth 1 -type f -executable -name 'fuzz_*' | sort)
if [ -n "$targets" ]; then
  # Run the targets side by side, a few at a time, each with its own corpus folder
  # and, when the build made some, its seeds beside it (read, never written).
  printf '%s\n' $targets | xargs -P "$(( jobs > 1 ? jobs / 2 : 1 ))" -I{} sh -c '
    t={}; name=$(basename "$t"); corpus=build/fuzz/corpus/$name; mkdir -p "$corpus"
    seeds=build/fuzz/seeds/$name; [ -d "$seeds" ] || seeds=
    if "$t" -max_total_time='"$fuzz_seconds"' -print_final_stats=0 "$corpus" $seeds >build/fuzz/$name.log 2>&1; then
      echo "fuzz $name: ok"
    else
      echo "fuzz $name: FAILED"; tail -n 40 build/fuzz/$name.log; exit 255
    fi'
fi
echo
echo "tests: $passed passed, $failed failed"
# The acceptance suite's figures close the run (the sanitizer build's are marked as not judged).
for f in build/test/acceptance-figures/*.txt build/asan/acceptance-figures/*.txt; do
  if [ -f "$f" ]; then cat "$f"; fi
done

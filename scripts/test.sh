#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs the whole test suite:
# the optimised build, the Release build under memory limits
# (tests/memory/limits_test.py), the Debian package (tests/package/), the
# builds for arm64, armhf and riscv64 under qemu and the load-balanced
# deployment (deploy/scale-out.sh), the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the integration tests under ThreadSanitizer,
# every fuzz target for a bounded time, and the suites on Debian 13.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j 2
  ctest --test-dir "$dir" --output-on-failure -j 2
}

echo "== optimised build"
run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERV_TESTS=OFF >/dev/null; cmake --build build/release --target serv -j 2; python3 tests/memory/limits_test.py --serv build/release/serv
echo "== the Debian packages, the portable archives, the image, arm64, armhf and riscv64 under qemu, and three instances behind HAProxy"
tests/package/package_test.sh
tests/package/image_test.sh
tests/package/cross_test.sh
unshare --net bash -c 'ip link set lo up && SERV_BINARY=build/package/serv exec deploy/scale-out.sh 3'
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DSERV_SANITIZE=ON
echo "== ThreadSanitizer build"
scripts/tsan.sh
echo "== fuzzing, 60 s per target"
scripts/fuzz.sh 60
echo "== the unit, shell, integration and platform suites and the package on Debian 13"
tests/release/debian13_test.sh

#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs the whole test suite:
# the optimised build, the Release build under memory limits
# (tests/memory/limits_test.py), the Debian packages, the portable archives,
# the image and the Kubernetes manifest (tests/package/), the unit under
# systemd, the
# builds for arm64, armhf and riscv64 under qemu and the load-balanced
# deployment (deploy/scale-out.sh), the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the integration tests under ThreadSanitizer,
# every fuzz target for a bounded time, and the suites on fresh Debian 12 and
# Debian 13 roots.
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything the whole run needs, first: the tests run in network namespaces
# of their own, from which apt cannot reach Debian's archive.
SERV_SETUP_FUZZ=1 SERV_SETUP_DEPLOY=1 SERV_SETUP_PLATFORMS=1 scripts/setup.sh

# Port 8081 of this machine's own network namespace is held for the whole run:
# every server the tests start runs in a namespace of its own, and one that
# did not would find the port taken and fail.
python3 -c '
import signal, socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
try:
    s.bind(("::", 8081))
    s.listen(16)
except OSError as e:
    print("== port 8081 is taken here already (%s), and stays so while the tests run" % e.strerror, flush=True)
    sys.exit(0)
print("== port 8081 held here while the tests run", flush=True)
signal.pause()
' &
holder=$!
trap 'kill "$holder" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [[ -z "$(ss -Hltn 'sport = :8081')" ]] || break
  sleep 0.1
done

jobs=$(nproc)
((jobs <= 6)) || jobs=6
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  unshare --net sh -c 'ip link set lo up && exec ctest --test-dir "$1" --output-on-failure -j 2' _ "$dir"
}

echo "== optimised build"
run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== the Release build under memory limits of 64 and 256 MiB"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERV_TESTS=OFF >/dev/null
cmake --build build/release --target serv -j "$jobs"
python3 tests/memory/limits_test.py --serv build/release/serv
echo "== the Debian packages, the portable archives, the image, the Kubernetes manifest, the unit under systemd, arm64, armhf and riscv64 under qemu, and three instances behind HAProxy"
tests/package/package_test.sh
tests/package/image_test.sh
tests/package/kube_test.sh
tests/package/unit_test.sh
tests/package/cross_test.sh
unshare --net bash -c 'ip link set lo up && SERV_BINARY=build/package/serv exec deploy/scale-out.sh 3'
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DSERV_SANITIZE=ON
echo "== ThreadSanitizer build"
scripts/tsan.sh
echo "== fuzzing, 60 s per target"
scripts/fuzz.sh 60
echo "== the unit, shell, integration and platform suites and the packages on fresh Debian 12 and Debian 13 roots"
tests/release/debian12_test.sh
tests/release/debian13_test.sh

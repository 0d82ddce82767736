#!/usr/bin/env bash
# Builds the shell's tests and the integration tests under ThreadSanitizer
# and runs each suite in one process: the loops woken from other threads, and
# every test's servers, clients and output threads side by side. The first
# data race reported fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERV_TSAN=ON >/dev/null
cmake --build build/tsan -j 2 --target shell_tests integration_tests

# ThreadSanitizer needs the fixed memory layout it was built for; kernels with
# more address-space randomisation than it expects make it abort at start-up,
# so run without randomisation where setarch can switch it off.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
# The tests' servers run in a network namespace of their own.
run=(unshare --net sh -c 'ip link set lo up && exec "$@"' _ "${run[@]}")
# Reports go to files: some tests capture the process's standard error, and
# a report written there while they do would be lost with it.
rm -f build/tsan/report.*
status=0
for suite in shell_tests integration_tests; do
  echo "== $suite under ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=build/tsan/report ${TSAN_OPTIONS:-}" \
    "${run[@]}" "build/tsan/$suite" || status=$?
done
for report in build/tsan/report.*; do
  [ -e "$report" ] || continue
  cat "$report" >&2
  [ "$status" -ne 0 ] || status=1
done
exit "$status"

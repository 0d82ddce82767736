#!/usr/bin/env bash
# Builds the integration tests under ThreadSanitizer and runs them in one
# process: every test's servers, clients and output threads side by side.
# The first data race reported fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERV_TSAN=ON >/dev/null
cmake --build build/tsan -j 2 --target integration_tests

# ThreadSanitizer needs the fixed memory layout it was built for; kernels with
# more address-space randomisation than it expects make it abort at start-up,
# so run without randomisation where setarch can switch it off.
run=(build/tsan/integration_tests)
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R "${run[@]}")
fi
# The tests' servers run in a network namespace of their own.
run=(unshare --net sh -c 'ip link set lo up && exec "$@"' _ "${run[@]}")
echo "== integration tests under ThreadSanitizer"
# Reports go to files: some tests capture the process's standard error, and
# a report written there while they do would be lost with it.
rm -f build/tsan/report.*
status=0
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=build/tsan/report ${TSAN_OPTIONS:-}" \
  "${run[@]}" || status=$?
for report in build/tsan/report.*; do
  [ -e "$report" ] || continue
  cat "$report" >&2
  [ "$status" -ne 0 ] || status=1
done
exit "$status"

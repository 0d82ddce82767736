#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz and runs each one for
# the given number of seconds (default 60), two at a time, each on a scratch
# copy of its seed corpus so that fuzz/corpus stays as committed. Exits
# non-zero if any target finds a crash, a leak, a timeout or a broken
# invariant; the inputs that did it are kept in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: scripts/fuzz.sh [seconds]" >&2
  exit 2
fi

SERV_SETUP_FUZZ=1 scripts/setup.sh

targets=(fuzz_connection fuzz_request_head fuzz_chunked fuzz_sniff fuzz_path)
# Long enough to cross the read buffer (4096), the response buffer (2048),
# the chunked windows (4096) and the 512 sniffed bytes; short enough to stay fast.
declare -A maxLen=(
  [fuzz_connection]=16384
  [fuzz_request_head]=8192
  [fuzz_chunked]=12288
  [fuzz_sniff]=1024
  [fuzz_path]=1024
)

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSERV_FUZZ=ON -DSERV_TESTS=OFF >/dev/null
cmake --build build/fuzz -j 2 --target "${targets[@]}"

scratch=$(mktemp -d)
# Fuzzers still running when the script stops (interrupted) stop with it.
trap 'for pid in "${!pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT
declare -A pids=()
findings=build/fuzz/findings
mkdir -p "$findings"

runTarget() {
  local target=$1 dir="$scratch/$1"
  mkdir -p "$dir/corpus"
  cp fuzz/corpus/"$target"/* "$dir/corpus/"
  # The per-input timeout is far above any input's cost: one that takes it
  # is a hang. exec: the job's pid is the fuzzer's own.
  exec build/fuzz/fuzz/"$target" "$dir/corpus" \
    -dict=fuzz/http.dict \
    -max_total_time="$seconds" \
    -max_len="${maxLen[$target]}" \
    -timeout=30 \
    -print_final_stats=1 \
    -artifact_prefix="$findings/$target-" \
    >"$dir/log" 2>&1
}

# Two at a time: the machine has two cores.
status=0
report() {
  local target=$1 rc=$2 log="$scratch/$1/log"
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if ((rc == 0)); then
    echo "$target: ok, ${execs:-?} executions in $seconds s"
  else
    status=1
    echo "$target: FAILED (exit $rc) after ${execs:-?} executions; log tail:"
    tail -n 40 "$log" | sed 's/^/    /'
    cp "$log" "$findings/$target.log"
  fi
}
waitOne() {
  local finished
  local rc=0
  wait -n -p finished "${!pids[@]}" || rc=$?
  report "${pids[$finished]}" "$rc"
  unset "pids[$finished]"
}
for target in "${targets[@]}"; do
  while ((${#pids[@]} >= 2)); do waitOne; done
  runTarget "$target" &
  pids[$!]=$target
done
while ((${#pids[@]} > 0)); do waitOne; done

if ((status != 0)); then
  echo "fuzzing found faults; inputs in $findings/" >&2
fi
exit "$status"

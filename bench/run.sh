#!/usr/bin/env bash
# The benchmark: serv against nginx (echo module) and a Node.js http echo
# server, on loopback, then the micro-benchmarks of the pure core.
#
#   bench/run.sh           3 repetitions, 5 s per measured run (about 20 min)
#   bench/run.sh --quick   1 repetition, 2 s runs (about 5 min)
#   --also NAME='COMMAND {port}'   another server measured beside them
#   --stdout KINDS         serv's standard output: null,pipe,socket (the default,
#                          a column each; pipe and socket are drained by cat)
#   --also-stdout KINDS    the same for the --also servers (default null)
#   --only a,f             only these scenarios;  --modes pinned  only this mode
#   --reps N               N repetitions of each run (default 3, 1 with --quick)
#   --seed N               the seed of the order the servers run in (printed
#                          in the report), to repeat that order
#   bench/run.sh --scaling [ARGS]   the scaling benchmark instead: serv on 1, 2,
#                          4 and 8 CPUs beside nginx (bench/scaling.py, which
#                          takes ARGS; see its --help), no chart, no micro-benchmarks
#
# Installs what is missing from Debian's packages, builds serv Release in
# build/bench and prints one Markdown table, also written to
# build/bench/results.md. The servers and clients run in a network namespace
# of their own where the system allows one, so port 8081 may be in use
# outside; elsewhere the ports 8081, 18081 and 28081 must be free.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
scaling=0
args=()
while (($#)); do
  case "$1" in
    # Everything after --scaling is the scaling benchmark's.
    --scaling) scaling=1; shift; args=("$@"); break ;;
    --quick) quick=1; args+=(--quick) ;;
    # Another server measured the same way, e.g. a measuring stick kept
    # outside the project: --also NAME='COMMAND {port}'.
    --also) args+=(--also "$2"); shift ;;
    --stdout | --also-stdout | --only | --modes | --reps | --seed) args+=("$1" "$2"); shift ;;
    *) echo "usage: bench/run.sh [--quick] [--also NAME='COMMAND {port}']... [--stdout KINDS]" \
         "[--also-stdout KINDS] [--only SCENARIOS] [--modes MODES] [--reps N] [--seed N]" \
         "| bench/run.sh --scaling [SCALING ARGS]" >&2; exit 2 ;;
  esac
  shift
done

scripts/setup.sh

# linux-perf counts the scaling benchmark's futex calls; strace where it cannot.
packages=(wrk nginx-light libnginx-mod-http-echo libbenchmark-dev iproute2 util-linux gnuplot-nox linux-perf strace)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # Installing nginx would start the system's web server; this benchmark
  # never uses it, so service starts are refused for the install's duration.
  policy=/usr/sbin/policy-rc.d
  added_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && added_policy=1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  if ((added_policy)); then rm -f "$policy"; fi
  if ((${status:-0})); then exit "$status"; fi
fi

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERV_TESTS=OFF -DSERV_BENCH=ON >/dev/null
cmake --build build/bench -j 2

if ((scaling)); then
  driver=(python3 bench/scaling.py "${args[@]}" --out build/bench/scaling.md)
else
  driver=(python3 bench/bench.py "${args[@]}" --out build/bench/results.md)
fi
if unshare --net true 2>/dev/null; then
  # A private loopback: nothing else on this machine sees these ports.
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "${driver[@]}"
else
  echo "note: no private network namespace here; using the machine's loopback" >&2
  "${driver[@]}"
fi
if ((scaling)); then exit 0; fi
# The table drawn beside it; bench/chart.py redraws a recorded table too.
python3 bench/chart.py build/bench/results.md build/bench/results.svg
echo "chart: build/bench/results.svg"

echo
echo "Micro-benchmarks of the pure core:"
if ((quick)); then min_time=0.05; else min_time=0.5; fi
build/bench/bench/core_bench --benchmark_min_time="$min_time"

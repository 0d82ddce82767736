#!/usr/bin/env bash
# The soak: serv (Release) under exact echo clients of every size, hostile
# clients and a few thousand idle connections, all at once, for MINUTES
# minutes (default 10, and at least that: in a shorter run resident memory is
# still approaching its plateau, which the trend rule takes for growth).
# Samples serv's memory, descriptors and threads every few seconds and fails
# if they trend upward after the warm-up, or if any echo comes back wrong.
# See bench/soak.py.
#
#   bench/soak.sh [minutes]
#
# Builds serv Release in build/soak. Runs in a network namespace of its own,
# so port 8081 may be in use outside; the summary is also written to
# build/soak/summary.md.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-10}
if ! [[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]] || ((${minutes%.*} < 10)); then
  echo "usage: bench/soak.sh [minutes], at least 10: a shorter soak ends before memory reaches its plateau" >&2
  exit 2
fi

scripts/setup.sh
cmake -S . -B build/soak -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERV_TESTS=OFF >/dev/null
cmake --build build/soak -j 2 --target serv

driver=(python3 bench/soak.py --serv build/soak/serv --minutes "$minutes" --markdown build/soak/summary.md)
if unshare --net true 2>/dev/null; then
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "${driver[@]}"
else
  echo "note: no private network namespace here; using the machine's loopback" >&2
  "${driver[@]}"
fi

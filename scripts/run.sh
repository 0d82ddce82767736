#!/usr/bin/env bash
# Sets up what is missing, builds serv and runs it on port 8081.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERV_TESTS=OFF >/dev/null
cmake --build build/release --target serv -j 2
exec build/release/serv

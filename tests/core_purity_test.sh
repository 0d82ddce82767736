#!/usr/bin/env bash
# The core (http_service/core/) must stay free of I/O: it includes only
# standard headers and other core headers, never the shell or system
# headers. Prints each include that breaks that and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=$(grep -Hn '^[[:space:]]*#[[:space:]]*include' http_service/core/*.{hpp,cpp} |
  grep -Ev '#[[:space:]]*include[[:space:]]+(<[a-z_0-9]+>|"http_service/core/[a-z_0-9]+\.hpp")' || true)
if [[ -n "$bad" ]]; then
  echo "core files include what is not pure:"
  echo "$bad"
  exit 1
fi
echo "core: $(ls http_service/core/*.{hpp,cpp} | wc -l) files, standard and core headers only"

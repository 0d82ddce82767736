#!/usr/bin/env bash
# Prints serv's version, as the packages, the archives and the image carry it:
# the project's (CMakeLists.txt) for a clean checkout of its tag v<version>,
# and otherwise a snapshot's, which sorts where it belongs among releases
# (dpkg --compare-versions):
#   1.0.0~git200.g8797f50  commit 200, before the tag v1.0.0 exists: lower
#                          than the release 1.0.0 it leads to;
#   1.0.0+git3.gabc1234    three commits after the tag v1.0.0: higher than
#                          that release, lower than the next;
# with ".dirty" added when tracked files have uncommitted changes. Outside a
# git checkout, the project's version.
#
#   scripts/version.sh [DIR]   DIR: the checkout (default: this one)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

project=$(sed -n 's/^project(serv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "$project"
  exit 0
fi
commit=$(git rev-parse --short HEAD)
dirty=""
if [[ -n "$(git status --porcelain --untracked-files=no)" ]]; then dirty=.dirty; fi
if described=$(git describe --tags --long --match "v$project" 2>/dev/null); then
  # v1.0.0-3-gabc1234: three commits after the tag.
  count=${described%-g*}
  count=${count##*-}
  if [[ $count == 0 && -z $dirty ]]; then
    echo "$project"
  else
    echo "$project+git$count.g$commit$dirty"
  fi
else
  echo "$project~git$(git rev-list --count HEAD).g$commit$dirty"
fi

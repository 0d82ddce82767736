#!/usr/bin/env bash
# Builds and tests serv on a fresh Debian 12 (bookworm), in a root made from
# nothing with debootstrap (tests/release/fresh_root.sh), so that an install
# step that only a used machine has cannot pass unseen:
#   - scripts/setup.sh installs what the build, the tests, the packages and
#     their tests need, from Debian 12's packages;
#   - the unit, shell, integration and platform suites build there and pass (each
#     in a network namespace of its own);
#   - scripts/package.sh builds serv_<version>-1+deb12_amd64.deb there, whose
#     changelog names bookworm and which depends on Debian 12's C++ library;
#     it is copied out to build/debian12/.
# Needs root (debootstrap, chroot, namespaces); the root is removed at the
# end.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
source tests/package/checks.sh
source tests/release/fresh_root.sh

freshRoot 12 bookworm
buildInRoot
checkRoot 12 bookworm 12
summary debian12

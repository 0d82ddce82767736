#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Safe to run again: it installs nothing already there.
set -euo pipefail

# Every name below exists on Debian 12 and 13 alike.
packages=(g++ cmake ninja-build libgtest-dev curl python3 nodejs iproute2)
# The clang runtime (libFuzzer, the sanitizers) for the release's own clang.
if [[ "${SERV_SETUP_FUZZ:-0}" == 1 ]]; then packages+=(clang libclang-rt-dev); fi
# The package and the deployment: CPack's tools, lintian, systemd-analyze, a
# roff checker for the man page, strace, the load balancer and namespaces,
# and podman with runc for the container image (podman 5's network backend
# runs nft, which --no-install-recommends would leave out).
if [[ "${SERV_SETUP_DEPLOY:-0}" == 1 ]]; then
  packages+=(dpkg-dev fakeroot file lintian systemd groff-base man-db strace haproxy iproute2 util-linux
    podman runc nftables)
fi
# The other architectures and releases: Debian's cross compilers for arm64,
# armhf and riscv64, user-mode emulators that run their programs here, and
# debootstrap for a root of another Debian release.
if [[ "${SERV_SETUP_PLATFORMS:-0}" == 1 ]]; then
  packages+=(crossbuild-essential-arm64 crossbuild-essential-armhf g++-riscv64-linux-gnu qemu-user-static
    debootstrap debian-archive-keyring)
fi

missing=()
for p in "${packages[@]}"; do
  # nodejs may come from elsewhere on a developer's machine; any node will do.
  if [[ "$p" == nodejs ]] && command -v node >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # Installing HAProxy would start the system's balancer; the project runs
  # its own, so service starts are refused for the install's duration.
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

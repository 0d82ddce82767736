#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Safe to run again: it installs nothing already there.
# Without any setting it installs what the build and the suites need; each
# setting adds a group:
#   SERV_SETUP_FUZZ=1       clang and its runtime, for the fuzz targets;
#   SERV_SETUP_PACKAGE=1    what building the Debian packages needs;
#   SERV_SETUP_CROSS=1      Debian's cross compilers for arm64, armhf, riscv64;
#   SERV_SETUP_IMAGE=1      podman, to build the container image;
#   SERV_SETUP_DEPLOY=1     the package's and the image's groups, and what
#                           testing the packages, the image, the unit and
#                           the balancer needs;
#   SERV_SETUP_PLATFORMS=1  the cross compilers, qemu's user-mode emulators
#                           and debootstrap, for other architectures and
#                           other Debian releases.
# apt needs the network: where it cannot reach Debian's archive (in a network
# namespace of its own, say), it says what it could not install and why, and
# fails.
set -euo pipefail

on() { [[ "${!1:-0}" == 1 ]]; }
if on SERV_SETUP_DEPLOY; then SERV_SETUP_PACKAGE=1 SERV_SETUP_IMAGE=1; fi
if on SERV_SETUP_PLATFORMS; then SERV_SETUP_CROSS=1; fi

# Every name below exists on Debian 12 and 13 alike.
packages=(g++ cmake ninja-build libgtest-dev curl python3 nodejs iproute2 util-linux)
# The clang runtime (libFuzzer, the sanitizers) for the release's own clang.
if on SERV_SETUP_FUZZ; then packages+=(clang libclang-rt-dev); fi
# CPack's Debian generator: dpkg-shlibdeps for the dependencies, and file,
# with which it finds the programs among the package's files.
if on SERV_SETUP_PACKAGE; then packages+=(dpkg-dev file); fi
if on SERV_SETUP_CROSS; then
  packages+=(crossbuild-essential-arm64 crossbuild-essential-armhf g++-riscv64-linux-gnu)
fi
# podman builds the image with runc as its runtime.
if on SERV_SETUP_IMAGE; then packages+=(podman runc); fi
# Testing what is deployed: lintian, systemd-analyze, a roff checker for the
# man page, strace, the load balancer, and for running containers and pods,
# podman's network backend (podman 5's runs nft, which
# --no-install-recommends would leave out) and the init process of a pod's
# infra container.
if on SERV_SETUP_DEPLOY; then
  packages+=(lintian systemd groff-base man-db strace haproxy nftables catatonit)
fi
# User-mode emulators that run other architectures' programs here, and
# debootstrap for a root of another Debian release.
if on SERV_SETUP_PLATFORMS; then packages+=(qemu-user-static debootstrap debian-archive-keyring); fi

missing=()
for p in "${packages[@]}"; do
  # nodejs may come from elsewhere on a developer's machine; any node will do.
  if [[ "$p" == nodejs ]] && command -v node >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

# Why apt found no archive, when this process has no way out.
whyOffline() {
  if ! ip -o link show 2>/dev/null | grep -qv ': lo:'; then
    echo "this process runs in a network namespace with no interface but loopback"
  elif [[ -z "$(ip route show default 2>/dev/null)$(ip -6 route show default 2>/dev/null)" ]]; then
    echo "this machine has no default route"
  fi
}

export DEBIAN_FRONTEND=noninteractive
# Installing HAProxy would start the system's balancer; the project runs its
# own, so service starts are refused for the install's duration.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy"
  trap 'rm -f "$policy"' EXIT
fi
log=$(mktemp)
status=0
{ apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1 || status=$?
if ((status != 0)); then
  cat "$log" >&2
  echo "setup.sh: could not install ${missing[*]}" >&2
  if grep -qE '^(W|E): Failed to fetch|Temporary failure resolving|Could not resolve|Unable to connect' "$log"; then
    reason=$(whyOffline)
    echo "setup.sh: apt cannot reach Debian's archive${reason:+: $reason}; run scripts/setup.sh" \
      "with the same SERV_SETUP_* settings where the network is reachable, then run this again" >&2
  fi
  rm -f "$log"
  exit "$status"
fi
rm -f "$log"
echo "setup.sh: installed ${missing[*]}"
# HAProxy is a tool here, not a service of this machine: installed now, its
# unit is not left enabled for the next boot either.
if [[ " ${missing[*]} " == *" haproxy "* ]] && command -v systemctl >/dev/null; then
  systemctl disable --quiet haproxy.service 2>/dev/null || true
fi

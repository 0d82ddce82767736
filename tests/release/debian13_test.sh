#!/usr/bin/env bash
# Builds and tests serv on a fresh Debian 13 (trixie), in a root made from
# nothing with debootstrap (tests/release/fresh_root.sh), as on Debian 12
# (debian12_test.sh), and for every architecture:
#   - scripts/setup.sh installs what the build, the tests, the packages and
#     their tests and the other architectures need, from Debian 13's
#     packages;
#   - the unit, shell, integration and platform suites build there and pass (each
#     in a network namespace of its own);
#   - scripts/package.sh builds the packages for amd64, arm64, armhf and
#     riscv64 there (serv_<version>-1+deb13_<arch>.deb), whose changelog
#     names trixie; amd64's depends on Debian 13's C++ library; they are
#     copied out to build/debian13/;
#   - each architecture's build has the same hardening as this machine's
#     (scripts/package.sh here, on Debian 12 in the test command), and
#     arm64's programs carry the notes of branch protection (BTI, PAC),
#     which Debian 13's start files allow; each archive's serv is static-pie
#     where Debian 13's C library has the start file for it (riscv64 too);
#   - the foreign packages' serv, run under qemu with Debian 13's libraries
#     for that architecture, answers an echo and ends with status 2 on
#     SIGINT;
#   - the amd64 package's unit, under Debian 13's systemd as the first
#     process, restarts serv while port 8081 is taken, backing off, and
#     serv is up again once the port is free (tests/package/unit_test.sh).
# Needs root (debootstrap, chroot, namespaces, podman); the root is removed
# at the end.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
source tests/package/checks.sh
source tests/release/fresh_root.sh

arches=(arm64 armhf riscv64)
declare -A triplet=([amd64]=x86_64-linux-gnu [arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf
  [riscv64]=riscv64-linux-gnu)
declare -A qemu=([arm64]=qemu-aarch64-static [armhf]=qemu-arm-static [riscv64]=qemu-riscv64-static)

freshRoot 13 trixie
buildInRoot "${arches[@]}"
checkRoot 13 trixie 13

here=$(. /etc/os-release && echo "Debian $VERSION_ID")
scripts/package.sh amd64 "${arches[@]}" >/dev/null
for arch in amd64 "${arches[@]}"; do
  tree=build/package
  [[ $arch == amd64 ]] || tree=build/package/$arch
  hardeningReport "$tree" "$arch" >"$out/hardening-$arch.here"
  report=$root/src/build/hardening-$arch
  check "$arch: the Debian 13 build is hardened ($(paste -sd ';' "$report" 2>/dev/null))" \
    hardeningAsExpected "$report" "$arch"
  check "$arch: with the same flags as this machine's ($here) build" cmp -s "$report" "$out/hardening-$arch.here"

  name=$(basename "$(grep -E "linux-$arch\\.tar\\.gz\$" "$out/run.log" | tail -n 1)" .tar.gz)
  mkdir -p "$out/$arch"
  tar -xzf "$root/src/build/package/$name.tar.gz" -C "$out/$arch" 2>/dev/null || true
  type=EXEC
  [[ ! -e $root/usr/${triplet[$arch]}/lib/rcrt1.o && $arch != amd64 ]] || type=DYN
  check "$arch: the archive's serv is an ELF $type program, as Debian 13's C library allows" \
    bash -c 'readelf -hW "$1" | grep -qE "^ +Type: +$2 "' _ "$out/$arch/$name/serv" "$type"

  [[ $arch != amd64 ]] || continue
  deb=$(ls "$out"/serv_*-1+deb13_"$arch".deb 2>/dev/null || true)
  check "$arch: package.sh builds ${deb##*/}" test -n "$deb"
  [[ -n $deb ]] || continue
  dpkg-deb -x "$deb" "$out/$arch/root"
  if [[ $arch == arm64 ]]; then
    for program in "$out/$arch/root/usr/bin/serv" "$out/$arch/$name/serv"; do
      check "arm64: ${program#"$out/$arch/"} carries the branch protection notes ($(readelf -nW "$program" |
        sed -n 's/.*Properties: *//p' | paste -sd ' '))" \
        bash -c 'readelf -nW "$1" | grep -q "AArch64 feature: BTI, PAC"' _ "$program"
    done
  fi
  emulatePackagedServ "$(command -v "${qemu[$arch]}")" "$root/usr/${triplet[$arch]}" "$out/$arch/root/usr/bin/serv" \
    "$out/$arch/deb"
  checkPackagedServ "$arch: the Debian 13 package's serv, under ${qemu[$arch]} with Debian 13's libraries" \
    "$out/$arch/deb"
done

# The unit, under Debian 13's systemd.
amdDeb=$(ls "$out"/serv_*-1+deb13_amd64.deb 2>/dev/null || true)
if [[ -n $amdDeb ]]; then
  tests/package/unit_test.sh "$root" "$amdDeb" | tee "$out/unit.log" || true
  passed=$((passed + $(grep -c '^ok: ' "$out/unit.log" || true)))
  failed=$((failed + $(grep -c '^FAILED: ' "$out/unit.log" || true)))
  grep -q '^unit: ' "$out/unit.log" || fail "on Debian 13, the unit test ran to its end"
else
  fail "on Debian 13, no amd64 package for the unit test"
fi
summary debian13

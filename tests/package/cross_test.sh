#!/usr/bin/env bash
# Tests serv's builds for arm64, armhf and riscv64 on this amd64 machine, where
# they cannot run natively: each runs under qemu's user-mode emulator
# qemu-<arch>-static, called explicitly (no binfmt handler is registered: that
# would change the whole machine).
#   - Each portable archive (scripts/package.sh ARCH) holds its five files;
#     its serv is a stripped ELF program for that machine with no loader and
#     no shared library, static-pie where the C library has the start file
#     for it (arm64; riscv64 from Debian 13 on), plain static otherwise.
#   - Run in an empty root that holds only it and the emulator, it prints the
#     start-up line, answers GET / and every exact echo of the package test
#     (0 B to 1 MiB, declared and chunked, with and without
#     Expect: 100-continue), logs the bodies, writes nothing on standard
#     error and ends with status 2 on SIGINT.
#   - The end-to-end tests (tests/e2e/, built for this machine) pass against
#     it, run through the emulator.
#   - The core's unit tests and the platform tests (tests/platform/: the Date
#     past 2038), built with the same cross compiler, pass under the emulator.
#   - Each one's Debian package holds the amd64 package's files, is for its
#     architecture, depends on the same packages (and libatomic1 where serv
#     needs it), passes lintian, and its serv, linked against the target's
#     shared libraries (found in the cross C library's directory), answers an
#     echo and ends with status 2 on SIGINT.
#   - Every architecture's build, amd64's too, has the hardening flags of the
#     build (tests/package/checks.sh: hardeningReport).
# Needs root (namespaces, chroot). The architectures are tested side by side,
# each in a network namespace of its own, so port 8081 may be in use outside.
# SERV_CROSS_ARCHES narrows the run (default: "arm64 armhf riscv64").
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/package/checks.sh

read -r -a arches <<<"${SERV_CROSS_ARCHES:-arm64 armhf riscv64}"
SERV_SETUP_DEPLOY=1 SERV_SETUP_PLATFORMS=1 scripts/setup.sh
declare -A qemu=([arm64]=qemu-aarch64-static [armhf]=qemu-arm-static [riscv64]=qemu-riscv64-static)
declare -A triplet=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf [riscv64]=riscv64-linux-gnu)
declare -A machine=([arm64]=AArch64 [armhf]=ARM [riscv64]=RISC-V)
# static-pie, a position-independent executable (DYN), where the cross C
# library has its start file; plain static (EXEC) otherwise.
declare -A elfType=()
for arch in "${arches[@]}"; do
  elfType[$arch]=EXEC
  [[ ! -e /usr/${triplet[$arch]}/lib/rcrt1.o ]] || elfType[$arch]=DYN
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
jobs=$(nproc)
((jobs <= 6)) || jobs=6

# The programs under test: the archives and packages, the cross-built unit
# and platform tests, and this machine's end-to-end tests. The builds run
# side by side, sharing the machine's cores.
built=$(scripts/package.sh amd64 "${arches[@]}")
buildTests() {
  local arch=$1 tree=build/cross/$1
  local toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/linux-$arch.cmake")
  # GoogleTest for the target, from the sources Debian's libgtest-dev ships.
  cmake -S /usr/src/googletest -B "$tree/googletest" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$PWD/$tree/gtest" >/dev/null
  cmake --build "$tree/googletest" -j "$jobs" >/dev/null
  cmake --install "$tree/googletest" >/dev/null
  cmake -S . -B "$tree/tests" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DGTest_DIR="$PWD/$tree/gtest/lib/cmake/GTest" >/dev/null
  cmake --build "$tree/tests" --target unit_tests platform_tests -j "$jobs" >/dev/null
}
declare -A builds=()
for arch in "${arches[@]}"; do
  buildTests "$arch" >"$scratch/build-$arch.log" 2>&1 &
  builds[$arch]=$!
done
if [[ ! -x build/test/e2e_tests ]]; then
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build/test --target e2e_tests -j "$jobs" >/dev/null
for arch in "${arches[@]}"; do
  wait "${builds[$arch]}" || { cat "$scratch/build-$arch.log"; echo "cross_test: the $arch test build failed" >&2; exit 1; }
done

amdDeb=$(grep '_amd64\.deb$' <<<"$built")
version=$(grep 'linux-amd64\.tar\.gz$' <<<"$built")
version=${version##*/serv-}
version=${version%-linux-amd64.tar.gz}

# The tests of one architecture; their results go to standard output.
testArch() {
  local arch=$1 emulator
  emulator=$(command -v "${qemu[$1]}")
  local dir=$scratch/$arch name=serv-$version-linux-$arch
  local archive=build/package/$name.tar.gz
  mkdir -p "$dir"
  check "$arch: the archive is $archive" test -f "$archive"
  check "$arch: the archive holds serv, its man page, its unit, the README and the LICENSE" \
    cmp -s <(tar -tzf "$archive" | sort) \
    <(printf '%s\n' "$name/" "$name/"{LICENSE,README.md,serv,serv.1.gz,serv.service} | sort)
  tar -xzf "$archive" -C "$dir"
  local serv=$dir/$name/serv
  readelf -hlSdW "$serv" >"$dir/elf" 2>&1 || true
  check "$arch: its serv is for ${machine[$arch]}" grep -qE "^ +Machine: +${machine[$arch]}" "$dir/elf"
  check "$arch: its serv is an ELF ${elfType[$arch]} program" grep -qE "^ +Type: +${elfType[$arch]} " "$dir/elf"
  check "$arch: its serv names no program interpreter and needs no shared library" \
    bash -c '! grep -qE "INTERP|NEEDED" "$1"' _ "$dir/elf"
  check "$arch: its serv is stripped" bash -c '! grep -q "\.symtab" "$1"' _ "$dir/elf"

  # In an empty root: only the emulator (itself static) and serv.
  local empty=$dir/empty
  mkdir -p "$empty" "$dir/out"
  cp "$emulator" "$empty/qemu"
  cp "$serv" "$empty/serv"
  export empty dir
  export -f awaitServ exerciseServ
  unshare --net bash -c '
    ip link set lo up
    chroot "$empty" /qemu /serv >"$dir/log" 2>"$dir/err" &
    pid=$!
    awaitServ && exerciseServ "$dir/out"
    kill -INT "$pid"
    wait "$pid"
    echo $? >"$dir/status"
  ' || true
  checkExercise "$arch: serv under ${qemu[$arch]} in an empty root" "$dir/out" "$dir/log"
  check "$arch: it writes nothing on standard error" test ! -s "$dir/err"
  check "$arch: SIGINT ends it with status 2" grep -qx 2 "$dir/status"

  # The end-to-end tests, each start of serv going through the emulator.
  printf '#!/bin/sh\nexec %s %s\n' "$emulator" "$serv" >"$dir/serv-emulated"
  chmod +x "$dir/serv-emulated"
  SERV_E2E_BINARY=$dir/serv-emulated unshare --net bash -c \
    'ip link set lo up && exec timeout 600 build/test/e2e_tests --gtest_brief=1' >"$dir/e2e" 2>&1 && e2e=0 || e2e=$?
  check "$arch: the end-to-end tests pass against it ($(grep -E '^\[  (PASSED|FAILED) +\]' "$dir/e2e" | paste -sd ' '))" \
    test "$e2e" = 0
  ((e2e == 0)) || tail -n 40 "$dir/e2e"

  # The cross-built suites, their shared libraries from the cross C library.
  local suite
  for suite in unit_tests tests/platform/platform_tests; do
    timeout 600 "$emulator" -L "/usr/${triplet[$arch]}" "build/cross/$arch/tests/$suite" --gtest_brief=1 \
      >"$dir/suite" 2>&1 && rc=0 || rc=$?
    check "$arch: ${suite##*/} pass under ${qemu[$arch]} ($(grep -E '^\[  (PASSED|FAILED) +\]' "$dir/suite" | paste -sd ' '))" \
      test "$rc" = 0
    ((rc == 0)) || tail -n 40 "$dir/suite"
  done

  hardeningReport "build/package/$arch" "$arch" >"$dir/hardening"
  check "$arch: its build is hardened ($(paste -sd ';' "$dir/hardening"))" hardeningAsExpected "$dir/hardening" "$arch"

  # The package, beside the amd64 one.
  local deb=${amdDeb%_amd64.deb}_$arch.deb
  check "$arch: the package is $deb" test -f "$deb"
  check "$arch: it holds the same files as the amd64 package" \
    cmp -s <(dpkg-deb -c "$deb" | awk '{ print $1, $6 }') <(dpkg-deb -c "$amdDeb" | awk '{ print $1, $6 }')
  check "$arch: its architecture is $arch" test "$(dpkg-deb -f "$deb" Architecture)" = "$arch"
  dpkg-deb -x "$deb" "$dir/root"
  # Package names alone, and libatomic1 only where serv needs its library.
  local names='s/ *([^)]*)//g; s/, /\n/g' atomic=""
  readelf -dW "$dir/root/usr/bin/serv" | grep -q 'NEEDED.*\[libatomic\.so\.1\]' && atomic=libatomic1
  check "$arch: it depends on the packages the amd64 one does${atomic:+ and $atomic} ($(dpkg-deb -f "$deb" Depends))" \
    test "$(dpkg-deb -f "$deb" Depends | sed "$names" | sort)" = \
    "$( (dpkg-deb -f "$amdDeb" Depends | sed "$names"; [[ -z $atomic ]] || echo "$atomic") | sort)"
  lintian --fail-on error "$deb" >"$dir/lintian" 2>&1 && linted=1 || linted=0
  check "$arch: lintian reports no errors" bash -c '[[ $1 == 1 ]] && ! grep -q "^E:" "$2"' _ "$linted" "$dir/lintian"
  emulatePackagedServ "$emulator" "/usr/${triplet[$arch]}" "$dir/root/usr/bin/serv" "$dir/deb"
  checkPackagedServ "$arch: the package's serv" "$dir/deb"
}

hardeningReport build/package amd64 >"$scratch/hardening"
check "amd64: its build is hardened ($(paste -sd ';' "$scratch/hardening"))" hardeningAsExpected "$scratch/hardening" amd64

declare -A runs=()
for arch in "${arches[@]}"; do
  testArch "$arch" >"$scratch/results-$arch" 2>&1 &
  runs[$arch]=$!
done
for arch in "${arches[@]}"; do
  wait "${runs[$arch]}" || true
  cat "$scratch/results-$arch"
  passed=$((passed + $(grep -c '^ok: ' "$scratch/results-$arch" || true)))
  failed=$((failed + $(grep -c '^FAILED: ' "$scratch/results-$arch" || true)))
done
summary cross

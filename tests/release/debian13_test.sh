#!/usr/bin/env bash
# Builds and tests serv on Debian 13 (trixie) from this machine, as a
# newcomer with a fresh Debian 13 and a clone of the repository would:
#   - a minimal Debian 13 root is made with debootstrap from Debian's own
#     archive (nothing else is downloaded), holding git besides the base;
#   - the repository is cloned into it at this commit, with this working
#     tree's changes on top;
#   - in it, scripts/setup.sh installs what the build and the tests need
#     from Debian 13's packages;
#   - the unit, shell, integration and platform suites build there and pass
#     (in a network namespace of their own);
#   - scripts/package.sh builds the Debian package there, whose version
#     names Debian 13 (+deb13) and whose changelog names trixie; it is
#     copied out to build/debian13/.
# Needs root (debootstrap, chroot, namespaces). Everything happens in a
# private mount namespace, so the root's mounts go with it; the root itself
# (build/debian13/root) is removed at the end.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."

SERV_SETUP_PLATFORMS=1 scripts/setup.sh
source tests/package/checks.sh
mirror=http://deb.debian.org/debian
out=build/debian13
root=$out/root
# The root's mounts live only in the namespace below; should one be seen
# here all the same, nothing is removed under it.
removeRoot() {
  [[ -d $root ]] || return 0
  if grep -qF " $(realpath "$root")/" /proc/self/mountinfo; then
    echo "debian13: something is mounted under $root; not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}
removeRoot
mkdir -p "$out"
rm -f "$out"/serv_*.deb
trap removeRoot EXIT

echo "== debootstrap trixie"
debootstrap --variant=minbase --include=git trixie "$root" "$mirror" >"$out/debootstrap.log" 2>&1 ||
  { tail -n 20 "$out/debootstrap.log"; echo "debian13: debootstrap failed" >&2; exit 1; }
check "the root is Debian 13" grep -qx 'VERSION_ID="13"' "$root/etc/os-release"

# The repository at this commit, then the working tree's changes: the files
# git tracks (as they are now, or gone) and those it does not ignore.
git clone -q --no-checkout "$PWD" "$root/src"
git -C "$root/src" checkout -q --detach "$(git rev-parse HEAD)"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do
    if [[ -e $f || -L $f ]]; then printf '%s\0' "$f"; else rm -f "$root/src/$f"; fi
  done |
  tar --null -T - -cf - | tar -xf - -C "$root/src"

inside=$(cat <<'EOF'
set -euo pipefail
cd /src
echo "== setup.sh on $(. /etc/os-release && echo "$PRETTY_NAME")"
mkdir -p build
# What the suites need, then what package.sh needs: every name must exist here.
scripts/setup.sh >build/setup.log 2>&1 && SERV_SETUP_DEPLOY=1 scripts/setup.sh >>build/setup.log 2>&1 ||
  { tail -n 30 build/setup.log; exit 1; }
echo "setup.sh: ok"
echo "== the unit, shell, integration and platform suites"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j "$(nproc)" --target unit_tests shell_tests integration_tests platform_tests
for suite in unit_tests shell_tests integration_tests tests/platform/platform_tests; do
  unshare --net sh -c 'ip link set lo up && exec "$1" --gtest_brief=1' _ "build/test/$suite" \
    >"build/${suite##*/}.log" 2>&1 && echo "${suite##*/}: ok" || echo "${suite##*/}: failed"
  tail -n 3 "build/${suite##*/}.log"
done
echo "== package.sh"
scripts/package.sh
EOF
)
unshare --mount --fork bash -c '
  root=$1
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 bash -c "$2"
' _ "$root" "$inside" 2>&1 | tee "$out/run.log" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true

check "on Debian 13, setup.sh installs what the build, the tests and package.sh need" \
  grep -qx 'setup.sh: ok' "$out/run.log"
for suite in unit_tests shell_tests integration_tests platform_tests; do
  check "on Debian 13, $suite pass ($(grep -aoE '\[  (PASSED|FAILED) +\] [0-9]+ tests?' "$root/src/build/$suite.log" 2>/dev/null |
    paste -sd ' '))" grep -qx "$suite: ok" "$out/run.log"
done
deb=$(tail -n 1 "$out/run.log")
check "on Debian 13, package.sh builds a package named for Debian 13 (${deb##*/})" \
  bash -c '[[ $1 =~ ^build/package/serv_[^_]+\+deb13_amd64\.deb$ && -f $2/src/$1 ]]' _ "$deb" "$root"
if [[ -f $root/src/$deb ]]; then
  cp "$root/src/$deb" "$out/"
  check "its changelog names trixie" \
    bash -c 'dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/share/doc/serv/changelog.gz | zcat | head -n 1 | grep -q ") trixie;"' \
    _ "$out/${deb##*/}"
  check "it depends on Debian 13's libraries ($(dpkg-deb -f "$out/${deb##*/}" Depends))" \
    bash -c 'dpkg-deb -f "$1" Depends | grep -qE "libstdc\+\+6 \(>= 1[3-9]"' _ "$out/${deb##*/}"
fi
summary debian13

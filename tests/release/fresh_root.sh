# Sourced by the release tests (debian12_test.sh, debian13_test.sh), after
# tests/package/checks.sh: a Debian release from nothing, as a newcomer with
# a fresh machine of it and a clone of the repository would meet it.
#   - freshRoot VERSION CODENAME makes a minimal root of that release with
#     debootstrap from Debian's own archive (nothing else is downloaded),
#     holding git besides the base, in build/debian<VERSION>/root, and
#     clones the repository into it at this commit, with this working
#     tree's changes on top;
#   - buildInRoot [ARCH...] runs there, as root with no other settings:
#     scripts/setup.sh for the suites, then for the packages and their tests
#     (and for other architectures, when any are named), the unit, shell,
#     integration and platform suites, built there and run each in a network
#     namespace of its own, and scripts/package.sh for amd64 and the
#     architectures named, with each build's hardening report;
#   - checkRoot VERSION CODENAME CXX checks what that did: setup.sh installed
#     everything, the suites passed, the amd64 package was built, named for
#     the release, and depends on its C++ library (of g++ CXX at least, which
#     an earlier release lacks); the packages are copied out to
#     build/debian<VERSION>/.
# Needs root (debootstrap, chroot, namespaces). The root's mounts live in a
# private mount namespace, so they go with it; the root itself is removed
# when the test ends.

mirror=http://deb.debian.org/debian

# The root's mounts live only in the namespace of buildInRoot; should one be
# seen here all the same, nothing is removed under it.
removeRoot() {
  [[ -d $root ]] || return 0
  if grep -qF " $(realpath "$root")/" /proc/self/mountinfo; then
    echo "release test: something is mounted under $root; not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}

freshRoot() {
  local version=$1 codename=$2
  # debootstrap and the archive's keys, before anything else.
  SERV_SETUP_PLATFORMS=1 scripts/setup.sh
  out=build/debian$version
  root=$out/root
  removeRoot
  mkdir -p "$out"
  rm -f "$out"/serv_*.deb
  trap removeRoot EXIT

  echo "== debootstrap $codename"
  debootstrap --variant=minbase --include=git "$codename" "$root" "$mirror" >"$out/debootstrap.log" 2>&1 ||
    { tail -n 20 "$out/debootstrap.log"; echo "release test: debootstrap $codename failed" >&2; exit 1; }
  check "the root is Debian $version" grep -qx "VERSION_ID=\"$version\"" "$root/etc/os-release"

  # The repository at this commit, then the working tree's changes: the files
  # git tracks (as they are now, or gone) and those it does not ignore.
  git clone -q --no-checkout "$PWD" "$root/src"
  git -C "$root/src" checkout -q --detach "$(git rev-parse HEAD)"
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      if [[ -e $f || -L $f ]]; then printf '%s\0' "$f"; else rm -f "$root/src/$f"; fi
    done |
    tar --null -T - -cf - | tar -xf - -C "$root/src"
}

buildInRoot() {
  local arches="$*" inside
  inside=$(cat <<'EOF'
set -euo pipefail
cd /src
echo "== setup.sh on $(. /etc/os-release && echo "$PRETTY_NAME")"
mkdir -p build
platforms=0
[[ -z $ARCHES ]] || platforms=1
# What the suites need, then what the packages and their tests need (and the
# other architectures): every name must exist here.
scripts/setup.sh >build/setup.log 2>&1 &&
  SERV_SETUP_DEPLOY=1 SERV_SETUP_PLATFORMS=$platforms scripts/setup.sh >>build/setup.log 2>&1 ||
  { tail -n 30 build/setup.log; exit 1; }
echo "setup.sh: ok"
echo "== the unit, shell, integration and platform suites"
jobs=$(nproc)
((jobs <= 6)) || jobs=6
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j "$jobs" --target unit_tests shell_tests integration_tests platform_tests
for suite in unit_tests shell_tests integration_tests tests/platform/platform_tests; do
  unshare --net sh -c 'ip link set lo up && exec "$1" --gtest_brief=1' _ "build/test/$suite" \
    >"build/${suite##*/}.log" 2>&1 && echo "${suite##*/}: ok" || echo "${suite##*/}: failed"
  tail -n 3 "build/${suite##*/}.log"
done
echo "== package.sh amd64 $ARCHES"
scripts/package.sh amd64 $ARCHES
source tests/package/checks.sh
for arch in amd64 $ARCHES; do
  tree=build/package
  [[ $arch == amd64 ]] || tree=build/package/$arch
  hardeningReport "$tree" "$arch" >"build/hardening-$arch"
done
EOF
)
  unshare --mount --fork bash -c '
    root=$1
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 ARCHES="$3" bash -c "$2"
  ' _ "$root" "$inside" "$arches" 2>&1 | tee "$out/run.log" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
}

checkRoot() {
  local version=$1 codename=$2 cxx=$3 suite
  check "on Debian $version, setup.sh installs what the build, the tests, the packages and their tests need" \
    grep -qx 'setup.sh: ok' "$out/run.log"
  for suite in unit_tests shell_tests integration_tests platform_tests; do
    check "on Debian $version, $suite pass ($(grep -aoE '\[  (PASSED|FAILED) +\] [0-9]+ tests?' \
      "$root/src/build/$suite.log" 2>/dev/null | paste -sd ' '))" grep -qx "$suite: ok" "$out/run.log"
  done
  deb=$(grep -E '_amd64\.deb$' "$out/run.log" | tail -n 1)
  check "on Debian $version, package.sh builds a package named for it (${deb##*/})" \
    bash -c '[[ $1 =~ ^build/package/serv_[^_]+-1\+deb$3_amd64\.deb$ && -f $2/src/$1 ]]' _ "$deb" "$root" "$version"
  [[ -f $root/src/$deb ]] || return 0
  cp "$root/src/build/package/"serv_*.deb "$out/"
  check "its changelog names $codename" bash -c \
    'dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/share/doc/serv/changelog.Debian.gz | zcat | head -n 1 | grep -q ") $2;"' \
    _ "$out/${deb##*/}" "$codename"
  local cxxDepends
  cxxDepends=$(dpkg-deb -f "$out/${deb##*/}" Depends | grep -oE 'libstdc\+\+6 \(>= [0-9]+' || true)
  check "it depends on Debian $version's C++ library, of g++ $cxx or later ($(dpkg-deb -f "$out/${deb##*/}" Depends))" \
    bash -c '[[ -n $1 ]] && ((${1##* } >= $2))' _ "$cxxDepends" "$cxx"
}

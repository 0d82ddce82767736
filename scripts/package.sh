#!/usr/bin/env bash
# scripts/package.sh [ARCH...]: for each Debian architecture named (amd64,
# arm64, armhf, riscv64; default: this machine's), builds from serv built
# Release, with the build's own hardening flags (CMakeLists.txt):
#   - the portable archive build/package/serv-<version>-linux-<arch>.tar.gz:
#     serv linked statically (no shared library, no loader: it runs on any
#     Linux of that architecture), its man page, a systemd unit for
#     /usr/local/bin/serv, the README and the LICENSE;
#   - the Debian package build/package/serv_<version>-1+deb<release>_<arch>.deb
#     with CPack: serv, its systemd unit, the man page serv(1) and the
#     documentation. It is linked against this Debian release's libraries,
#     so its Debian revision names the release (1+deb12 on Debian 12,
#     1+deb13 on Debian 13).
# For each architecture it prints the archive's path, then the package's. The
# version is scripts/version.sh's: the project's at its tag, a snapshot's
# that sorts before or after it otherwise.
#
# Other architectures than this machine's are built with Debian's cross
# compilers and the toolchain files in cmake/toolchains/, into
# build/package/<arch>/. It installs only what building needs.
set -euo pipefail
cd "$(dirname "$0")/.."

native=$(dpkg --print-architecture)
arches=("$@")
((${#arches[@]})) || arches=("$native")
cross=0
for arch in "${arches[@]}"; do
  case $arch in
    amd64 | arm64 | armhf | riscv64) [[ $arch == "$native" ]] || cross=1 ;;
    *) echo "usage: scripts/package.sh [amd64|arm64|armhf|riscv64]..." >&2; exit 2 ;;
  esac
done
SERV_SETUP_PACKAGE=1 SERV_SETUP_CROSS=$cross scripts/setup.sh

dir=build/package
version=$(scripts/version.sh)
source="serv $version"
if git rev-parse --git-dir >/dev/null 2>&1; then
  source="commit $(git rev-parse --short HEAD)"
  [[ $version != *.dirty ]] || source+=" with uncommitted changes"
  # The package's dates are the commit's, so a rebuild of it is the same.
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
fi
# The release the package's libraries come from: the Debian revision
# 1+deb12, and the changelog's distribution, bookworm.
revision=1 codename=unstable
if [[ -r /etc/os-release ]]; then
  # shellcheck disable=SC1091
  revision+=$(. /etc/os-release && [[ ${ID:-} == debian && -n ${VERSION_ID:-} ]] && echo "+deb$VERSION_ID" || true)
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-unstable}")
fi
# The systemd the unit is for: this release's, installed or not.
# (A missing command must not end the script through pipefail.)
systemd=$({ systemctl --version 2>/dev/null || true; } | sed -n '1s/^systemd \([0-9]*\).*/\1/p')
[[ -n $systemd ]] ||
  systemd=$({ apt-cache show --no-all-versions systemd 2>/dev/null || true; } |
    sed -n 's/^Version: \([0-9]*\).*/\1/p' | head -n 1)

# Builds share the machine: six jobs at most.
jobs=$(nproc)
((jobs <= 6)) || jobs=6

# The target's directory of Debian's cross C library, for each architecture.
declare -A triplets=([amd64]=x86_64-linux-gnu [arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf
  [riscv64]=riscv64-linux-gnu)
for arch in "${arches[@]}"; do
  tree=$dir
  configure=()
  if [[ $arch != "$native" ]]; then
    tree=$dir/$arch
    configure=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/linux-$arch.cmake")
  fi
  rm -f "$dir"/serv_*_"$arch".deb "$dir"/serv-*-linux-"$arch".tar.gz
  # No flags from outside: the build's own hardening is the same everywhere.
  # The compile commands stay beside the build: the package tests read the
  # hardening flags there.
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERV_TESTS=OFF -DSERV_HARDENING=ON "${configure[@]}" \
    -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS= -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_INSTALL_PREFIX=/usr \
    -DSERV_SYSTEMD_VERSION="${systemd:-0}" \
    -DSERV_PACKAGE_VERSION="$version" -DSERV_PACKAGE_REVISION="$revision" -DSERV_PACKAGE_SOURCE="$source" \
    -DSERV_PACKAGE_DISTRIBUTION="$codename" >/dev/null
  cmake --build "$tree" --target all serv-static serv-healthcheck -j "$jobs"
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$tree/CMakeCache.txt")

  # The archive: one directory of plain files, owned by root, dated like the
  # package, so that rebuilding a commit yields the same bytes. serv is
  # stripped with the target's own strip.
  name=serv-$version-linux-$arch
  stage=$dir/$name
  rm -rf "$stage"
  mkdir "$stage"
  install -m 0755 -s --strip-program="$strip" "$tree/packaging/serv-static" "$stage/serv"
  install -m 0644 "$tree/packaging/serv.1.gz" "$tree/packaging/portable/serv.service" README.md LICENSE "$stage"
  tar --sort=name --mtime="@${SOURCE_DATE_EPOCH:-$(date +%s)}" --owner=0 --group=0 --numeric-owner \
    -C "$dir" -cf - "$name" | gzip -9 -n >"$stage.tar.gz"
  rm -rf "$stage"
  echo "$stage.tar.gz"

  cpack=()
  if [[ $arch != "$native" ]]; then
    # dpkg-shlibdeps finds a cross build's libraries in the target's
    # directory, whose packages (libc6-arm64-cross, say) repackage the
    # target's own: the dependencies are named for those, without the
    # architecture qualifier or the -<arch>-cross suffix.
    binary=$(realpath "$tree/serv")
    shlibs=$(mktemp -d)
    mkdir "$shlibs/debian"
    printf 'Source: serv\n\nPackage: serv\nArchitecture: %s\n' "$arch" >"$shlibs/debian/control"
    depends=$(cd "$shlibs" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O -l"/usr/${triplets[$arch]}/lib" \
      -e"$binary" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
    rm -rf "$shlibs"
    depends=$(sed "s/:$arch\\b//g; s/-$arch-cross\\b//g" <<<"$depends")
    # The cross libstdc++'s shlibs name no version: serv needs at least the
    # one it was compiled against, that of the cross compiler.
    gcc=$("${triplets[$arch]}-g++" -dumpversion)
    depends=$(sed -E "s/(^|, )libstdc\+\+6(,|$)/\1libstdc++6 (>= ${gcc%%.*})\2/" <<<"$depends")
    [[ -n $depends ]] || { echo "package.sh: no dependencies found for $tree/serv" >&2; exit 1; }
    cpack=(-D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF -D "CPACK_DEBIAN_PACKAGE_DEPENDS=$depends")
  fi
  (cd "$tree" && cpack -G DEB "${cpack[@]}" >/dev/null)
  deb="$dir/serv_$version-${revision}_$arch.deb"
  [[ $tree == "$dir" ]] || mv "$tree/serv_$version-${revision}_$arch.deb" "$deb"
  [[ -f "$deb" ]] || { echo "package.sh: CPack made no $deb" >&2; exit 1; }
  echo "$deb"
done

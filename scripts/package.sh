#!/usr/bin/env bash
# scripts/package.sh [ARCH...]: for each Debian architecture named (amd64,
# arm64, armhf, riscv64; default: this machine's), builds from serv built
# Release with Debian's hardening flags:
#   - the portable archive build/package/serv-<version>-linux-<arch>.tar.gz:
#     serv linked statically (no shared library, no loader: it runs on any
#     Linux of that architecture), its man page, a systemd unit for
#     /usr/local/bin/serv, the README and the LICENSE;
#   - for amd64 and arm64, the Debian package
#     build/package/serv_<version>+deb<release>_<arch>.deb with CPack: serv,
#     its systemd unit, the man page serv(1) and the documentation. It is
#     linked against this Debian release's libraries, so its version names
#     the release (+deb12 on Debian 12, +deb13 on Debian 13).
# For each architecture it prints the archive's path, then the package's. The
# version is the project's; a build that is not exactly at the tag
# v<version> adds the commit count and hash from git describe (and ".dirty"
# for uncommitted changes).
#
# Other architectures than this machine's are built with Debian's cross
# compilers and the toolchain files in cmake/toolchains/, into
# build/package/<arch>/.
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
SERV_SETUP_DEPLOY=1 SERV_SETUP_PLATFORMS=$cross scripts/setup.sh

dir=build/package
project_version=$(sed -n 's/^project(serv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
version=$project_version
source="serv $project_version"
if git rev-parse --git-dir >/dev/null 2>&1; then
  commit=$(git rev-parse --short HEAD)
  dirty=""
  if [[ -n "$(git status --porcelain --untracked-files=no)" ]]; then dirty=.dirty; fi
  if described=$(git describe --tags --long --match "v$project_version" 2>/dev/null); then
    # v1.0.0-3-gabc1234: three commits after the tag.
    count=${described%-g*}
    count=${count##*-}
  else
    count=$(git rev-list --count HEAD)
  fi
  if [[ "$count" != 0 || -n "$dirty" ]]; then version="$project_version+git$count.g$commit$dirty"; fi
  source="commit $commit$dirty"
  # The package's dates are the commit's, so a rebuild of it is the same.
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
fi
# The release the package's libraries come from: +deb12, and the
# changelog's distribution, bookworm.
release="" codename=unstable
if [[ -r /etc/os-release ]]; then
  # shellcheck disable=SC1091
  release=$(. /etc/os-release && [[ ${ID:-} == debian && -n ${VERSION_ID:-} ]] && echo "+deb$VERSION_ID" || true)
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-unstable}")
fi

# Debian's build flags: optimisation plus the hardening a packaged binary is
# expected to have (stack protector, fortified calls, read-only relocations),
# as dpkg-buildflags gives them for the target architecture.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all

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
  cxxflags="$(DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS) $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CXXFLAGS)"
  ldflags=$(DEB_HOST_ARCH=$arch dpkg-buildflags --get LDFLAGS)
  rm -f "$dir"/serv_*_"$arch".deb "$dir"/serv-*-linux-"$arch".tar.gz
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERV_TESTS=OFF "${configure[@]}" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DSERV_PACKAGE_VERSION="$version$release" -DSERV_PACKAGE_SOURCE="$source" \
    -DSERV_PACKAGE_DISTRIBUTION="$codename" >/dev/null
  cmake --build "$tree" --target all serv-static serv-healthcheck -j "$(nproc)"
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

  [[ $arch == amd64 || $arch == arm64 ]] || continue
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
  deb="$dir/serv_${version}${release}_$arch.deb"
  [[ $tree == "$dir" ]] || mv "$tree/serv_${version}${release}_$arch.deb" "$deb"
  [[ -f "$deb" ]] || { echo "package.sh: CPack made no $deb" >&2; exit 1; }
  echo "$deb"
done

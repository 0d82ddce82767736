#!/usr/bin/env bash
# Builds, from serv built Release with Debian's hardening flags:
#   - the portable archive build/package/serv-<version>-linux-amd64.tar.gz:
#     serv linked statically (no shared library, no loader: it runs on any
#     x86-64 Linux), its man page, a systemd unit for /usr/local/bin/serv,
#     the README and the LICENSE;
#   - the Debian package build/package/serv_<version>_amd64.deb with CPack:
#     serv, its systemd unit, the man page serv(1) and the documentation.
# It prints the archive's path, then the package's on the last line. The
# version is the project's; a build that is not exactly at the tag
# v<version> adds the commit count and hash from git describe (and ".dirty"
# for uncommitted changes).
set -euo pipefail
cd "$(dirname "$0")/.."
SERV_SETUP_DEPLOY=1 scripts/setup.sh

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

# Debian's build flags: optimisation plus the hardening a packaged binary is
# expected to have (stack protector, fortified calls, read-only relocations).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

rm -f "$dir"/serv_*.deb "$dir"/serv-*-linux-*.tar.gz
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERV_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DSERV_PACKAGE_VERSION="$version" -DSERV_PACKAGE_SOURCE="$source" >/dev/null
cmake --build "$dir" --target all serv-static serv-healthcheck -j 2

# The archive: one directory of plain files, owned by root, dated like the
# package, so that rebuilding a commit yields the same bytes.
name=serv-$version-linux-amd64
stage=$dir/$name
rm -rf "$stage"
mkdir "$stage"
install -m 0755 -s "$dir/packaging/serv-static" "$stage/serv"
install -m 0644 "$dir/packaging/serv.1.gz" "$dir/packaging/portable/serv.service" README.md LICENSE "$stage"
tar --sort=name --mtime="@${SOURCE_DATE_EPOCH:-$(date +%s)}" --owner=0 --group=0 --numeric-owner \
  -C "$dir" -cf - "$name" | gzip -9 -n >"$stage.tar.gz"
rm -rf "$stage"
echo "$stage.tar.gz"

(cd "$dir" && cpack -G DEB >/dev/null)
deb="$dir/serv_${version}_$(dpkg --print-architecture).deb"
[[ -f "$deb" ]] || { echo "package.sh: CPack made no $deb" >&2; exit 1; }
echo "$deb"

#!/usr/bin/env bash
# Builds serv's container image with podman from packaging/Containerfile, for
# linux/amd64, linux/arm64, linux/arm/v7 and linux/riscv64: FROM scratch
# (nothing is pulled, nothing runs, so no emulator is needed), each holding
# the statically linked serv of that architecture's portable archive and the
# health check. Each is built in Docker's image format, as the OCI format
# has no HEALTHCHECK, and saved:
#   - build/package/serv-<version>-oci.tar: one OCI image layout (as an OCI
#     archive) whose index lists the four platforms, each its own image with
#     its own health check and settings; podman load takes this machine's
#     platform, podman pull --platform any of them;
#   - build/package/serv-<version>-docker.tar: this machine's platform alone
#     as a Docker archive, which holds one image, for docker load.
# This machine's image is tagged serv:<version> and serv:latest. Prints the
# two archives' paths, then the image's name.
#
# Each image, and the OCI archive's index, carries the OCI annotations of its
# version, source, revision (the commit) and creation time (the commit's, so
# that a rebuild of a commit is the same), and no build tool's label. The
# source is SERV_IMAGE_SOURCE, by default the URL of the checkout's origin
# remote (or, without one, the checkout's own directory as a file: URL).
#
# SERV_PODMAN is the podman command with whatever global options this
# machine needs (default: podman).
set -euo pipefail
cd "$(dirname "$0")/.."
SERV_SETUP_IMAGE=1 scripts/setup.sh
read -r -a podman <<<"${SERV_PODMAN:-podman}"

native=$(dpkg --print-architecture)
arches=(amd64 arm64 armhf riscv64)
declare -A platforms=([amd64]=linux/amd64 [arm64]=linux/arm64 [armhf]=linux/arm/v7 [riscv64]=linux/riscv64)
built=$(scripts/package.sh "${arches[@]}")
archive=$(grep "linux-$native\\.tar\\.gz\$" <<<"$built")
version=$(basename "$archive" .tar.gz)
version=${version#serv-}
version=${version%-linux-"$native"}
# A tag may not hold "+" or "~": 1.0.0~git5.gabc1234 is tagged 1.0.0-git5.gabc1234.
tag=${version//[+~]/-}
image=localhost/serv:$tag
# The image's dates are the commit's, like the archive's.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
revision=$(git rev-parse HEAD 2>/dev/null || echo unknown)
source=${SERV_IMAGE_SOURCE:-$(git remote get-url origin 2>/dev/null || echo "file://$PWD")}

list=localhost/serv-platforms:$tag
"${podman[@]}" manifest rm "$list" >/dev/null 2>&1 || true
"${podman[@]}" manifest create "$list" >/dev/null
for arch in "${arches[@]}"; do
  tree=build/package
  [[ $arch == "$native" ]] || tree=build/package/$arch
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$tree/CMakeCache.txt")
  context=build/package/image-$arch
  rm -rf "$context"
  mkdir "$context"
  name=serv-$version-linux-$arch
  tar -xzf "build/package/$name.tar.gz" -C "$context" --strip-components=1 "$name/serv"
  install -m 0755 -s --strip-program="$strip" "$tree/packaging/serv-healthcheck" "$context/healthcheck"
  tags=(-t "$image-$arch")
  [[ $arch != "$native" ]] || tags+=(-t "$image" -t localhost/serv:latest)
  "${podman[@]}" build --quiet --layers=false --format docker --platform "${platforms[$arch]}" \
    --timestamp "$epoch" --identity-label=false --build-arg "VERSION=$version" --build-arg "REVISION=$revision" \
    --build-arg "CREATED=$created" --build-arg "SOURCE=$source" "${tags[@]}" -f packaging/Containerfile "$context" \
    >/dev/null
  "${podman[@]}" manifest add "$list" "containers-storage:$image-$arch" >/dev/null
done

rm -f build/package/serv-*-oci.tar build/package/serv-*-docker.tar
oci=build/package/serv-$version-oci.tar
# The list of Docker-format images is pushed as it is (converting it to the
# OCI format would drop the health checks) into an OCI layout, whose own
# index names the image; the list itself is then given the OCI index's media
# type, which has the same fields, and the images' annotations, which the
# Docker format keeps as labels only.
layout=build/package/image-layout
rm -rf "$layout"
"${podman[@]}" manifest push --quiet --all --format v2s2 "$list" "oci:$layout:$image"
python3 - "$layout" "$version" "$source" "$revision" "$created" <<'EOF'
import hashlib, json, os, sys
layout, version, source, revision, created = sys.argv[1:]
with open(f"{layout}/index.json") as f:
    index = json.load(f)
(entry,) = index["manifests"]
old = f"{layout}/blobs/sha256/{entry['digest'].split(':')[1]}"
with open(old) as f:
    platforms = json.load(f)
platforms["mediaType"] = "application/vnd.oci.image.index.v1+json"
platforms["annotations"] = {
    "org.opencontainers.image.title": "serv",
    "org.opencontainers.image.version": version,
    "org.opencontainers.image.source": source,
    "org.opencontainers.image.revision": revision,
    "org.opencontainers.image.created": created,
}
data = json.dumps(platforms, indent=3).encode()
digest = hashlib.sha256(data).hexdigest()
with open(f"{layout}/blobs/sha256/{digest}", "wb") as f:
    f.write(data)
os.remove(old)
entry.update(mediaType=platforms["mediaType"], digest=f"sha256:{digest}", size=len(data))
with open(f"{layout}/index.json", "w") as f:
    json.dump(index, f)
EOF
# An OCI archive is a tar of the layout; this one is dated like the image.
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner -C "$layout" -cf "$oci" .
rm -rf "$layout"
"${podman[@]}" manifest rm "$list" >/dev/null
for arch in "${arches[@]}"; do
  [[ $arch == "$native" ]] || "${podman[@]}" rmi "$image-$arch" >/dev/null
done
"${podman[@]}" untag "$image" "$image-$native"
echo "$oci"

"${podman[@]}" save --quiet --format docker-archive -o "build/package/serv-$version-docker.tar" "$image"
echo "build/package/serv-$version-docker.tar"
echo "$image"

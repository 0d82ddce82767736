#!/usr/bin/env bash
# Builds serv's container image with podman from packaging/Containerfile:
# FROM scratch (nothing is pulled), holding the statically linked serv of the
# portable archive and the health check. It is built in Docker's image
# format, as the OCI format has no HEALTHCHECK, tagged serv:<version> and
# serv:latest, and saved twice for podman load or docker load: as the OCI
# archive build/package/serv-<version>-oci.tar, which drops the health check
# (an OCI image's configuration has no such field), and as the Docker archive
# build/package/serv-<version>-docker.tar, which keeps it. Prints the two
# archives' paths, then the image's name.
#
# SERV_PODMAN is the podman command with whatever global options this
# machine needs (default: podman).
set -euo pipefail
cd "$(dirname "$0")/.."
SERV_SETUP_DEPLOY=1 scripts/setup.sh
read -r -a podman <<<"${SERV_PODMAN:-podman}"

archive=$(scripts/package.sh | grep '\.tar\.gz$')
name=$(basename "$archive" .tar.gz)
version=${name#serv-}
version=${version%-linux-amd64}
context=build/package/image
rm -rf "$context"
mkdir "$context"
tar -xzf "$archive" -C "$context" --strip-components=1 "$name/serv"
install -m 0755 -s build/package/packaging/serv-healthcheck "$context/healthcheck"

# A tag may not hold "+": 1.0.0+git5.gabc1234 is tagged 1.0.0-git5.gabc1234.
image=localhost/serv:${version//+/-}
# The image's dates are the commit's, like the archive's.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
"${podman[@]}" build --quiet --layers=false --format docker --timestamp "$epoch" --build-arg "VERSION=$version" \
  -t "$image" -t localhost/serv:latest -f packaging/Containerfile "$context" >/dev/null
rm -f build/package/serv-*-oci.tar build/package/serv-*-docker.tar
for format in oci docker; do
  "${podman[@]}" save --quiet --format "$format-archive" -o "build/package/serv-$version-$format.tar" "$image"
  echo "build/package/serv-$version-$format.tar"
done
echo "$image"

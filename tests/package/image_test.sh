#!/usr/bin/env bash
# Tests serv's container image, as scripts/image.sh builds and saves it:
#   - it holds serv and the health check and nothing else (no shell), is at
#     most 5 MB, runs as user 65532, exposes 8081, is stopped with SIGINT and
#     checks its health with /healthcheck; its labels are the OCI
#     annotations of the commit, the commit's time and the source, and no
#     build tool's label;
#   - its archives load into an empty store, each as this image with the
#     same layer, user, entry point, stop signal and health check: the Docker
#     archive and the OCI archive, whose index lists linux/amd64,
#     linux/arm64, linux/arm/v7 and linux/riscv64 and carries the same
#     annotations;
#   - each platform of the OCI archive, pulled on its own, is for its
#     architecture, has this image's settings and health check, and holds
#     only serv and the health check, for that machine; the foreign ones run
#     under qemu-<arch>-static (called explicitly) in a root holding only the
#     layer's files and the emulator, as user 65532: serv prints the
#     start-up line, answers every exact echo, logs the bodies, and ends with
#     status 2 on SIGINT; its health check passes while it serves and fails
#     once it is gone;
#   - a container of it, with a read-only root, answers GET / with an empty
#     200 and every exact echo (0 B to 1 MiB, declared and chunked, with and
#     without Expect: 100-continue), logs the bodies (podman logs), runs as
#     65532, is healthy by its own check and ends with status 2 on SIGINT,
#     as it does when podman stops it; where nothing listens, the health
#     check fails;
#   - run as the README shows, with port 8081 published from podman's own
#     network, it echoes 1 MiB.
# Needs root. It runs in a network namespace of its own (the containers
# share it), so port 8081 may be in use outside, and keeps podman's images
# and containers in a store of its own, removed at the end. It skips itself
# only where podman cannot run at all.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."

source tests/package/checks.sh
inOwnNetworkNamespace SERV_IMAGE_TEST_NETNS "$self" "$@"
usePodmanStore image
# Within this process's hard limits: podman's own default would exceed them.
limit=$(ulimit -Hn)
((limit > 4096)) && limit=4096
run=("${podman[@]}" run --ulimit "nofile=$limit:$limit" --ulimit "nproc=$limit:$limit")

built=$(scripts/image.sh)
oci=$(sed -n 1p <<<"$built")
docker=$(sed -n 2p <<<"$built")
image=$(sed -n 3p <<<"$built")
inspect() { "${podman[@]}" image inspect --format "$1" "$image"; }
# Everything but the health check, which only the Docker format carries.
settings='{{.Config.User}} {{.Config.ExposedPorts}} {{.Config.Entrypoint}} {{.Config.StopSignal}} {{.Labels}} {{.RootFS.Layers}}'

size=$(inspect '{{.Size}}')
check "the image is at most 5 MB ($size bytes)" test "$size" -le 5000000
"${podman[@]}" create --name files "$image" >/dev/null
check "it holds /serv and /healthcheck and nothing else" \
  cmp -s <("${podman[@]}" export files | tar -t | sort) <(printf '%s\n' healthcheck serv)
"${podman[@]}" rm files >/dev/null 2>&1
built_settings=$(inspect "$settings")
check "it runs as user 65532, exposes 8081 and is stopped with SIGINT" \
  bash -c '[[ $1 == "65532:65532 map[8081/tcp:{}] [/serv] SIGINT "* ]]' _ "$built_settings"
healthcheck=$(inspect '{{.Config.Healthcheck.Test}}')
check "its health check is [CMD /healthcheck]" test "$healthcheck" = "[CMD /healthcheck]"
# The OCI annotations: the commit and its time, and where the source is,
# each as scripts/image.sh takes it from the environment when it is set.
revision=$(git rev-parse HEAD)
created=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}" +%Y-%m-%dT%H:%M:%SZ)
source=${SERV_IMAGE_SOURCE:-$(git remote get-url origin 2>/dev/null || echo "file://$PWD")}
annotated() {
  python3 -c '
import json, sys
found, revision, created, source = json.loads(sys.argv[1]), *sys.argv[2:]
want = {"revision": revision, "created": created, "source": source, "title": "serv"}
sys.exit(any(found.get("org.opencontainers.image." + k) != v for k, v in want.items()) or
         any(k.startswith("io.buildah") for k in found))
' "$1" "$revision" "$created" "$source"
}
labels=$(inspect '{{json .Labels}}')
check "its labels are the OCI annotations of revision $revision, created $created and source $source, and no build tool's ($labels)" \
  annotated "$labels"

# Each archive into an empty store.
"${podman[@]}" rmi -af >/dev/null
"${podman[@]}" load -q -i "$oci" >/dev/null
check "the OCI archive loads as $image with the same layer, settings and health check" \
  test "$(inspect "$settings") $(inspect '{{.Config.Healthcheck.Test}}')" = "$built_settings $healthcheck"
"${podman[@]}" rmi -af >/dev/null
"${podman[@]}" load -q -i "$docker" >/dev/null
check "the Docker archive loads as $image with the same layer, settings and health check" \
  test "$(inspect "$settings") $(inspect '{{.Config.Healthcheck.Test}}')" = "$built_settings $healthcheck"

# The platforms of the OCI archive's index: os/architecture[/variant].
mkdir "$scratch/layout"
tar -xf "$oci" -C "$scratch/layout"
platforms=$(python3 - "$scratch/layout" <<'EOF'
import json, sys
layout = sys.argv[1]
def blob(digest):
    with open(f"{layout}/blobs/sha256/{digest.split(':')[1]}") as f:
        return json.load(f)
with open(f"{layout}/index.json") as f:
    (entry,) = json.load(f)["manifests"]
assert entry["mediaType"] == "application/vnd.oci.image.index.v1+json", entry["mediaType"]
index = blob(entry["digest"])
with open(f"{layout}/annotations.json", "w") as f:
    json.dump(index.get("annotations", {}), f)
for m in index["manifests"]:
    p = m["platform"]
    print("/".join([p["os"], p["architecture"]] + ([p["variant"]] if "variant" in p else [])))
EOF
) || true
check "the OCI archive is an index of linux/amd64, linux/arm64, linux/arm/v7 and linux/riscv64 ($(paste -sd ' ' <<<"$platforms"))" \
  test "$(sort <<<"$platforms" | paste -sd ' ')" = "linux/amd64 linux/arm/v7 linux/arm64 linux/riscv64"
check "its index carries the same annotations ($(cat "$scratch/layout/annotations.json" 2>/dev/null))" \
  annotated "$(cat "$scratch/layout/annotations.json" 2>/dev/null || echo '{}')"

# Each platform on its own, its binaries taken from its layer.
declare -A qemu=([linux/arm64]=qemu-aarch64-static [linux/arm/v7]=qemu-arm-static [linux/riscv64]=qemu-riscv64-static)
declare -A machine=([linux/amd64]=X86-64 [linux/arm64]=AArch64 [linux/arm/v7]=ARM [linux/riscv64]=RISC-V)
nativeLayers=$(inspect '{{.RootFS.Layers}}')
for platform in linux/amd64 linux/arm64 linux/arm/v7 linux/riscv64; do
  "${podman[@]}" rmi -af >/dev/null
  "${podman[@]}" pull -q --platform "$platform" "oci-archive:$oci" >/dev/null 2>"$scratch/pull.err" || cat "$scratch/pull.err"
  arch=${platform#linux/}
  arch=${arch%/v7}
  check "$platform: it is for linux/$arch with this image's settings and health check" \
    test "$(inspect '{{.Os}}/{{.Architecture}} {{.Config.User}} {{.Config.ExposedPorts}} {{.Config.Entrypoint}} {{.Config.StopSignal}} {{.Labels}} {{.Config.Healthcheck.Test}}')" \
    = "linux/$arch ${built_settings%% \[sha256:*} $healthcheck"
  size=$(inspect '{{.Size}}')
  check "$platform: it is at most 5 MB ($size bytes)" test "$size" -le 5000000
  files=$scratch/$arch-root
  mkdir "$files" "$files.out"
  "${podman[@]}" create --name files "$image" >/dev/null 2>&1
  "${podman[@]}" export files | tar -x -C "$files"
  "${podman[@]}" rm files >/dev/null 2>&1
  check "$platform: it holds only serv and the health check" \
    test "$(ls -A "$files" | paste -sd ' ')" = "healthcheck serv"
  check "$platform: both are for ${machine[$platform]}" bash -c \
    'for f in serv healthcheck; do readelf -hW "$1/$f" | grep -qE "^ +Machine: .*$2" || exit 1; done' _ "$files" "${machine[$platform]}"
  if [[ $platform == linux/amd64 ]]; then
    # This machine's runs as a container below; it is the built image's layer.
    check "$platform: its layer is the built image's" test "$(inspect '{{.RootFS.Layers}}')" = "$nativeLayers"
    continue
  fi
  cp "$(command -v "${qemu[$platform]}")" "$files/qemu"
  export files
  export -f awaitServ exerciseServ
  # As the container would run it: its own user, nothing but the layer.
  unshare --net bash -c '
    ip link set lo up
    chroot --userspec=65532:65532 "$files" /qemu /serv >"$files.log" 2>"$files.err" &
    pid=$!
    awaitServ && exerciseServ "$files.out" && chroot --userspec=65532:65532 "$files" /qemu /healthcheck
    echo $? >"$files.healthy"
    kill -INT "$pid"
    wait "$pid"
    echo $? >"$files.status"
    chroot --userspec=65532:65532 "$files" /qemu /healthcheck
    echo $? >"$files.gone"
  ' || true
  checkExercise "$platform: its serv under ${qemu[$platform]}" "$files.out" "$files.log"
  check "$platform: its serv writes nothing on standard error" test ! -s "$files.err"
  check "$platform: SIGINT ends its serv with status 2" grep -qx 2 "$files.status"
  check "$platform: its health check passes while serv serves" grep -qx 0 "$files.healthy"
  check "$platform: its health check fails once serv is gone" grep -qx 1 "$files.gone"
done
"${podman[@]}" rmi -af >/dev/null
"${podman[@]}" load -q -i "$docker" >/dev/null

# A container of the image loaded from the Docker archive. podman's timer for
# periodic health checks needs systemd, which may be absent: the test runs
# the check itself.
"${run[@]}" -d --name echo --network host --read-only "$image" >/dev/null 2>"$scratch/podman.err" || cat "$scratch/podman.err"
mkdir "$scratch/out"
awaitServ && exerciseServ "$scratch/out"
"${podman[@]}" healthcheck run echo >/dev/null 2>&1 && healthy=1 || healthy=0
pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' echo)
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
root=$(awk '$5 == "/" { print $6 }' "/proc/$pid/mountinfo")
"${podman[@]}" kill --signal INT echo >/dev/null
status=$("${podman[@]}" wait echo)
"${podman[@]}" logs echo >"$scratch/log" 2>"$scratch/log.err"
checkExercise "the container" "$scratch/out" "$scratch/log"
check "the container writes nothing on standard error" test ! -s "$scratch/log.err"
check "the container runs serv as user 65532 (uid $uid)" test "$uid" = 65532
check "the container's root is read-only ($root)" bash -c '[[ ,$1, == *,ro,* ]]' _ "$root"
check "the container is healthy by its own check" test "$healthy" = 1
check "SIGINT ends the container with status 2 (status $status)" test "$status" = 2

"${run[@]}" -d --name stopped --network host "$image" >/dev/null 2>"$scratch/podman.err" || cat "$scratch/podman.err"
awaitServ || true
"${podman[@]}" stop stopped >/dev/null 2>&1
status=$("${podman[@]}" inspect --format '{{.State.ExitCode}}' stopped)
check "podman stop ends the container with status 2 (status $status)" test "$status" = 2
"${run[@]}" --rm --network host --entrypoint /healthcheck "$image" 2>/dev/null && status=0 || status=$?
check "the health check fails where nothing listens on 8081 (status $status)" test "$status" = 1

# As the README runs it: on podman's own network, with port 8081 published.
"${run[@]}" -d --name published -p 8081:8081 "$image" >/dev/null 2>"$scratch/podman.err" || cat "$scratch/podman.err"
head -c 1048576 /dev/urandom >"$scratch/body"
awaitServ && curl -s --data-binary @"$scratch/body" http://127.0.0.1:8081/ >"$scratch/echoed" || true
check "published with -p 8081:8081, it echoes 1 MiB" cmp -s "$scratch/body" "$scratch/echoed"

summary image

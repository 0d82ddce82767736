#!/usr/bin/env bash
# Tests deploy/kubernetes.yaml with podman kube play, on the image that
# scripts/image.sh builds here:
#   - kube play starts the Deployment's pod, which becomes ready: its serv
#     answers GET /, the readiness probe's request, with an empty 200 through
#     the port the pod publishes (8081);
#   - through that port it answers every exact echo (0 B to 1 MiB, declared
#     and chunked, with and without Expect: 100-continue) and logs the bodies;
#   - it runs as the manifest says: as user 65532, with no capabilities, no
#     new privileges, a system-call filter and a read-only root, and under
#     the manifest's memory limit, which its cgroup has; podman takes the
#     liveness probe as GET / on port 8081;
#   - kube down removes the pod and every container of it, and the port is
#     free again.
# podman runs a container with as many open files as its defaults say
# (1,048,576), which fails where this process's hard limit is lower ("error
# setting rlimit type 7"), and kube play has no --ulimit: the test gives it
# a containers.conf of its own whose default_ulimits stay within the limit.
# Needs root. It runs in a network namespace of its own (podman's network
# and the published port with it), so port 8081 may be in use outside, and
# keeps podman's images, containers and pods in a store of its own, removed
# at the end. It skips itself only where podman cannot run at all.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."

source tests/package/checks.sh
inOwnNetworkNamespace SERV_KUBE_TEST_NETNS "$self" "$@"
usePodmanStore kube
manifest=deploy/kubernetes.yaml
limit=$(ulimit -Hn)
((limit > 16384)) && limit=16384
printf '[containers]\ndefault_ulimits = ["nofile=%d:%d", "nproc=4096:4096"]\n' "$limit" "$limit" >"$scratch/containers.conf"
export CONTAINERS_CONF=$scratch/containers.conf

scripts/image.sh >"$scratch/built"
image=$(sed -n 3p "$scratch/built")
check "scripts/image.sh tagged $image as localhost/serv:latest, the manifest's image" \
  "${podman[@]}" image exists localhost/serv:latest

# podman's health-check timers need systemd, which may be absent: what it
# says about that goes to the log.
"${podman[@]}" kube play "$manifest" >"$scratch/play" 2>&1 && played=0 || played=$?
check "podman kube play $manifest succeeds (status $played)" test "$played" = 0
((played == 0)) || cat "$scratch/play"
selector=label=app.kubernetes.io/name=serv
pod=$("${podman[@]}" pod ps --filter "$selector" --format '{{.Name}}')
check "it makes one pod of the Deployment (${pod:-none})" test "$(wc -w <<<"$pod")" = 1
container=$("${podman[@]}" ps -a --filter "pod=${pod:-none}" --format '{{.Names}} {{.IsInfra}}' |
  awk '$2 == "false" { print $1 }')

awaitServ && ready=1 || ready=0
check "the pod becomes ready: GET / through port 8081 is a 200" test "$ready" = 1
check "the pod runs ($("${podman[@]}" pod inspect --format '{{.State}}' "$pod" 2>&1))" \
  test "$("${podman[@]}" pod inspect --format '{{.State}}' "$pod" 2>/dev/null)" = Running
# hello over IPv4: the published port is not bound on IPv6.
exerciseServ "$scratch" 127.0.0.1
"${podman[@]}" logs "$container" >"$scratch/log" 2>&1 || true
checkExercise "the pod's serv" "$scratch" "$scratch/log" IPv4

# As the manifest says.
pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$container" 2>/dev/null || echo 0)
status=/proc/$pid/status
check "serv runs as user 65532 ($(awk '/^Uid:/ { print $2 }' "$status"))" \
  test "$(awk '/^Uid:/ { print $2 }' "$status")" = 65532
# Every capability dropped: none is left even to the bounding set.
capabilities=$(awk '/^Cap(Eff|Prm|Bnd):/ { print $2 }' "$status" | sort -u | paste -sd ' ')
check "with no capabilities, none left to gain either ($capabilities)" test "$capabilities" = 0000000000000000
check "with no new privileges and a system-call filter" \
  bash -c 'grep -qx "NoNewPrivs:[[:space:]]1" "$1" && grep -qx "Seccomp:[[:space:]]2" "$1"' _ "$status"
root=$(awk '$5 == "/" { print $6 }' "/proc/$pid/mountinfo")
check "on a read-only root ($root)" bash -c '[[ ,$1, == *,ro,* ]]' _ "$root"
wanted=$(sed -n '/limits:/,/securityContext:/s/^ *memory: *\([0-9]*\)Mi$/\1/p' "$manifest")
wanted=$((${wanted:-0} * 1048576))
# The memory controller's limit of serv's cgroup, in cgroup v2 or v1.
cgroup=$(sed -n 's/^0:://p' "/proc/$pid/cgroup")
if [[ -n $cgroup && -e /sys/fs/cgroup$cgroup/memory.max ]]; then
  limitFile=/sys/fs/cgroup$cgroup/memory.max
else
  limitFile=/sys/fs/cgroup/memory$(sed -n 's/^[0-9]*:memory://p' "/proc/$pid/cgroup")/memory.limit_in_bytes
fi
inForce=$(cat "$limitFile" 2>/dev/null || echo none)
check "under the manifest's memory limit, $wanted bytes, as its cgroup has it ($inForce)" \
  bash -c '(($1 > 0)) && [[ $2 == "$1" ]]' _ "$wanted" "$inForce"
probe=$("${podman[@]}" inspect --format '{{json .Config.Healthcheck.Test}}' "$container" 2>/dev/null || true)
check "podman takes the liveness probe as GET / on port 8081 ($probe)" grep -q 'http://localhost:8081/"' <<<"$probe"

"${podman[@]}" kube down "$manifest" >"$scratch/down" 2>&1 && down=0 || down=$?
check "podman kube down $manifest succeeds (status $down)" test "$down" = 0
((down == 0)) || cat "$scratch/down"
check "it leaves no pod and no container" \
  test -z "$("${podman[@]}" pod ps -q)$("${podman[@]}" ps -aq)"
curl -s -o /dev/null -m 2 http://127.0.0.1:8081/ && free=0 || free=1
check "port 8081 is free again" test "$free" = 1

summary kube

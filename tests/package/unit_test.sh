#!/usr/bin/env bash
# Tests the package's unit under systemd as the first process, as on a
# machine that boots it: a Debian root with systemd and the package
# installed (dpkg -i, which enables the unit) is booted by podman
# (--systemd=always) while another process holds port 8081:
#   - for the 30 s the port is held, serv fails to listen and systemd keeps
#     restarting it: the unit never gives up (no start limit), and restarts
#     it still in the last 5 s, more often in all than a start limit allows;
#   - once the port is free, serv is up again by itself, without
#     systemctl reset-failed: it answers an echo, and the journal holds its
#     start-up line and the echoed body; the time it took is printed;
#   - the unit restarts serv 1 s after a failure and, where systemd has a
#     back-off (systemd 254 and later), waits at most 4 s between restarts.
#
#   tests/package/unit_test.sh [ROOT DEB]
#
# ROOT is a Debian root that has systemd, DEB the package for its release;
# by default a minimal root of this machine's release, made with debootstrap
# from Debian's archive (and removed at the end), and the package
# scripts/package.sh builds here. Needs root. The container shares a network
# namespace of the test's own, where the port is held, so port 8081 may be
# in use outside; podman keeps its container in a store of its own. It runs
# privileged, as systemd on a machine does: the unit's sandbox needs mount
# and user namespaces that systemd cannot make in a confined container
# (Debian 13's fails at the mount namespace, status 226/NAMESPACE).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/../.."
source tests/package/checks.sh

if [[ -z "${SERV_UNIT_TEST_NETNS:-}" ]]; then
  # Everything this test needs, before the network goes.
  SERV_SETUP_DEPLOY=1 SERV_SETUP_PLATFORMS=1 scripts/setup.sh
  root=${1:-} deb=${2:-}
  made=""
  if [[ -z $root ]]; then
    deb=$(scripts/package.sh | tail -n 1)
    root=build/unit/root
    made=$root
    # The root made here goes at the end, whatever fails on the way.
    trap 'rm -rf --one-file-system "$made"' EXIT
    rm -rf --one-file-system "$root"
    mkdir -p build/unit
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    echo "== debootstrap $codename with systemd"
    debootstrap --variant=minbase --include=systemd "$codename" "$root" http://deb.debian.org/debian \
      >build/unit/debootstrap.log 2>&1 ||
      { tail -n 20 build/unit/debootstrap.log; echo "unit: debootstrap failed" >&2; exit 1; }
  fi
  cp "$deb" "$root/tmp/serv.deb"
  mkdir -p build/unit
  chroot "$root" dpkg -i /tmp/serv.deb >build/unit/dpkg.log 2>&1 ||
    { cat build/unit/dpkg.log; echo "unit: dpkg could not install ${deb##*/} in $root" >&2; exit 1; }
  rm -f "$root/tmp/serv.deb"
  status=0
  unshare --net env SERV_UNIT_TEST_NETNS=1 "$self" "$(realpath "$root")" || status=$?
  exit "$status"
fi

root=$1
ip link set lo up
usePodmanStore unit
holder=""
cleanup() {
  [[ -z $holder ]] || kill "$holder" 2>/dev/null || true
  "${podman[@]}" rm -f -t 10 boot >/dev/null 2>&1 || true
  cleanupPodmanStore
}
trap cleanup EXIT

# Another process holds port 8081, on every address, before systemd starts.
python3 -c '
import signal, socket
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 8081))
s.listen(16)
print("held", flush=True)
signal.pause()
' >"$scratch/holder" &
holder=$!
for _ in $(seq 50); do grep -q held "$scratch/holder" && break; sleep 0.1; done
held=$(date +%s.%N)

limit=$(ulimit -Hn)
((limit > 16384)) && limit=16384
"${podman[@]}" run -d --name boot --systemd=always --privileged --network host --ulimit "nofile=$limit:$limit" \
  --ulimit nproc=4096:4096 --rootfs "$root" /lib/systemd/systemd >/dev/null 2>"$scratch/podman.err" ||
  cat "$scratch/podman.err"
inside() { "${podman[@]}" exec boot "$@"; }
# Until systemd answers on its socket, then until it has booted.
for _ in $(seq 300); do
  booted=$(timeout 120 "${podman[@]}" exec boot systemctl is-system-running --wait 2>&1 || true)
  [[ $booted == *"Failed to connect"* ]] || break
  sleep 0.2
done
check "systemd boots the root as the first process ($booted)" bash -c '[[ $1 == running || $1 == degraded ]]' _ "$booted"
release=$(. "$root/etc/os-release" && echo "$PRETTY_NAME")
systemd=$(inside systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')

# 30 s of the port held; what systemd reports 5 s before the end, and at
# the end.
restarts() { inside systemctl show serv.service -p NRestarts --value; }
waitUntil() { sleep "$(python3 -c "import sys, time; print(max(0, float(sys.argv[1]) - time.time()))" "$1")"; }
waitUntil "$(python3 -c "print(float('$held') + 25)")"
before=$(restarts)
waitUntil "$(python3 -c "print(float('$held') + 30)")"
show=$(inside systemctl show serv.service -p ActiveState -p SubState -p Result | paste -sd ' ')
after=$(restarts)
check "$release, systemd $systemd: with port 8081 held for 30 s, the unit has not given up ($show)" \
  bash -c '[[ $1 =~ ActiveState=(activating|active)\  && $1 != *start-limit* ]]' _ "$show "
check "it keeps restarting serv: $before restarts 25 s in, $after at 30 s" \
  bash -c '(($2 > $1 && $2 > 5))' _ "${before:-0}" "${after:-0}"
inside journalctl -u serv.service --no-pager -o cat >"$scratch/journal.held" 2>&1 || true
check "serv said why it stopped: the port is taken" grep -q 'listen on :8081: Address already in use' "$scratch/journal.held"

# The port comes free.
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=""
freed=$(date +%s.%N)
up=""
for _ in $(seq 600); do
  if [[ $(curl -s -m 1 --data-binary hello http://127.0.0.1:8081/echo) == hello ]]; then
    up=$(python3 -c "import sys, time; print('%.1f' % (time.time() - float(sys.argv[1])))" "$freed")
    break
  fi
  sleep 0.1
done
echo "serv answered ${up:-never} s after port 8081 came free"
check "once the port is free, serv is up again by itself, without reset-failed (after ${up:-never} s)" test -n "$up"
check "the unit is active ($(inside systemctl is-active serv.service 2>&1))" \
  test "$(inside systemctl is-active serv.service 2>&1)" = active
inside journalctl -u serv.service --no-pager -o cat >"$scratch/journal" 2>&1 || true
check "the journal holds its start-up line and the echoed body" \
  bash -c 'grep -qx "listen 8081" "$1" && grep -qx "input: hello" "$1"' _ "$scratch/journal"

# The pace of the restarts, as this systemd reads the unit.
pace=$(inside systemctl show serv.service -p RestartUSec -p RestartSteps -p RestartMaxDelayUSec | paste -sd ' ')
if ((systemd >= 254)); then
  check "it restarts serv 1 s after a failure, backing off to at most 4 s ($pace)" \
    bash -c '[[ $1 == *RestartUSec=1s* && $1 == *RestartSteps=3* && $1 == *RestartMaxDelayUSec=4s* ]]' _ "$pace"
else
  check "it restarts serv 1 s after a failure ($pace)" bash -c '[[ $1 == *RestartUSec=1s* ]]' _ "$pace"
fi
"${podman[@]}" stop -t 10 boot >/dev/null 2>&1 || true

summary unit

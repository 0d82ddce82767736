#!/usr/bin/env bash
# Runs N serv instances (default 3) behind HAProxy on this machine and proves
# the deployment, printing one table:
#   - exact echoes through the balancer (0, 1, 2048, 2049 and 1 MiB bytes,
#     declared and chunked, with and without Expect: 100-continue) from curl
#     and from Python;
#   - every instance serves a share, counted from its own log lines;
#   - an instance stopped (SIGINT) during a steady stream of requests, and
#     then another one killed (SIGKILL), costs no request: none fails before,
#     while or after HAProxy marks it down, as HAProxy sends what failed on
#     it to another instance; restarted, it serves again;
#   - everything started here is stopped and removed again.
#
#   deploy/scale-out.sh [N]
#
# serv always binds port 8081, so each instance runs in a network namespace
# of its own, joined to this one by a veth pair. The addresses are this
# script's own: 10.81.0.0/24, one /30 per instance (this side .4i+1, the
# instance .4i+2), held by a blackhole route while the script runs so that
# nothing sent there can leave the machine; it refuses to start if anything
# here already uses that range. HAProxy listens on 127.0.0.1:$SERV_LB_PORT
# (default 8090). Needs root. The serv binary is $SERV_BINARY, or built
# Release in build/release.
set -euo pipefail
cd "$(dirname "$0")/.."

n=${1:-3}
if ! [[ "$n" =~ ^[0-9]+$ ]] || ((n < 2 || n > 16)); then
  echo "usage: deploy/scale-out.sh [N], 2 <= N <= 16 (one instance is stopped on the way)" >&2
  exit 2
fi
if ((EUID != 0)); then
  echo "scale-out.sh: needs root for its network namespaces" >&2
  exit 1
fi
SERV_SETUP_DEPLOY=1 scripts/setup.sh
binary=${SERV_BINARY:-}
if [[ -z "$binary" ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERV_TESTS=OFF >/dev/null
  cmake --build build/release --target serv -j 2 >/dev/null
  binary=build/release/serv
fi
binary=$(realpath "$binary")
port=${SERV_LB_PORT:-8090}
net=10.81.0
client=(python3 deploy/balancer_client.py)

work=$(mktemp -d /tmp/serv-scale-out.XXXXXX)
tag=ssc$$                     # names of this run's namespaces and links
declare -a servPids=()
haproxyPid=""
streamPid=""
blackhole=0
rows=()
failed=0

row() { rows+=("| $1 | $2 | $3 |"); if [[ "$3" != ok ]]; then failed=1; fi; }
die() { echo "scale-out.sh: $*" >&2; exit 1; }
hostAddress() { echo "$net.$((4 * $1 + 1))"; }
instanceAddress() { echo "$net.$((4 * $1 + 2))"; }

# Bash's notice of a job ended by a signal ("Killed") is dropped with the
# rest of this function's standard error.
stopPid() {
  local pid=$1 signal=${2:-TERM}
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 0
  {
    kill "-$signal" "$pid" || true
    for _ in $(seq 50); do kill -0 "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" || true
    wait "$pid" || true
  } 2>/dev/null
}

# Stops and removes everything this run started, in an order that never
# leaves HAProxy checking an address whose namespace is gone. Safe to run
# twice; runs on every exit, on failure and on Ctrl+C.
cleanup() {
  stopPid "$streamPid"
  stopPid "$haproxyPid"
  haproxyPid=""
  local pid
  for pid in "${servPids[@]}"; do stopPid "$pid" INT; done
  servPids=()
  for ((i = 0; i < n; i++)); do
    ip link del "${tag}h$i" 2>/dev/null || true
    ip netns del "$tag-$i" 2>/dev/null || true
  done
  if ((blackhole)); then ip route del blackhole "$net.0/24" 2>/dev/null || true; blackhole=0; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Nothing here may already use the range.
if [[ -n "$(ip -4 -o addr show to "$net.0/24")$(ip -4 route show root "$net.0/24")" ]]; then
  die "$net.0/24 is already in use here; nothing was changed"
fi
if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; then
  die "port $port is taken (set SERV_LB_PORT)"
fi
ip route add blackhole "$net.0/24"
blackhole=1

startServ() {
  local i=$1 log=$2
  ip netns exec "$tag-$i" "$binary" >"$log" 2>"$work/serv$i.err" &
  servPids[i]=$!
  # Ready once it answers the balancer's own check, an empty 200.
  for _ in $(seq 100); do
    if curl -s -o /dev/null -m 1 "http://$(instanceAddress "$i"):8081/"; then return 0; fi
    kill -0 "${servPids[i]}" 2>/dev/null || break
    sleep 0.1
  done
  die "instance $i did not start; its standard error: $(cat "$work/serv$i.err")"
}

for ((i = 0; i < n; i++)); do
  ip netns add "$tag-$i"
  ip link add "${tag}h$i" type veth peer name eth0 netns "$tag-$i"
  ip addr add "$(hostAddress "$i")/30" dev "${tag}h$i"
  ip link set "${tag}h$i" up
  ip -n "$tag-$i" addr add "$(instanceAddress "$i")/30" dev eth0
  ip -n "$tag-$i" link set eth0 up
  ip -n "$tag-$i" link set lo up
done
for ((i = 0; i < n; i++)); do startServ "$i" "$work/serv$i.log"; done

cfg=$work/haproxy.cfg
cp deploy/haproxy.cfg "$cfg"
for ((i = 0; i < n; i++)); do
  echo "    server serv$i $(instanceAddress "$i"):8081" >>"$cfg"
done
export SERV_LB_BIND="127.0.0.1:$port" SERV_LB_STATS="$work/haproxy.sock"
haproxy -q -c -f "$cfg" || die "HAProxy rejects $cfg"
haproxy -db -f "$cfg" >"$work/haproxy.log" 2>&1 &
haproxyPid=$!
for ((i = 0; i < n; i++)); do
  for _ in $(seq 100); do [[ -S "$SERV_LB_STATS" ]] && break; sleep 0.1; done
  "${client[@]}" wait "$SERV_LB_STATS" "serv$i" UP >/dev/null ||
    die "HAProxy did not see serv$i up; its log: $(cat "$work/haproxy.log")"
done

# Exact echoes from curl: each case a fresh curl, the body from a file.
url="http://127.0.0.1:$port/echo"
exact=0
cases=0
for size in 0 1 2048 2049 1048576; do
  head -c "$size" /dev/urandom >"$work/body"
  for framing in declared chunked; do
    for expect in no yes; do
      args=(-sS -o "$work/echoed" -w '%{http_code}' --data-binary "@$work/body"
            -H 'Content-Type: application/octet-stream')
      if [[ $framing == chunked ]]; then args+=(-H 'Transfer-Encoding: chunked'); fi
      if [[ $expect == yes ]]; then args+=(-H 'Expect: 100-continue'); else args+=(-H 'Expect:'); fi
      # curl 7.88 sends no last chunk for an empty chunked body after a
      # 100 Continue and waits for ever; Python covers that case.
      if ((size == 0)) && [[ $framing == chunked && $expect == yes ]]; then continue; fi
      cases=$((cases + 1))
      status=$(curl "${args[@]}" -m 20 "$url" || true)
      if [[ "$status" == 200 ]] && cmp -s "$work/body" "$work/echoed"; then
        exact=$((exact + 1))
      else
        echo "curl: $size B $framing, Expect $expect: status $status, $(stat -c %s "$work/echoed" 2>/dev/null || echo 0) bytes back" >&2
      fi
    done
  done
done
row "exact echoes from curl (5 sizes × declared/chunked × Expect or not, but 0 B chunked with Expect)" "$exact of $cases" \
  "$( ((exact == cases)) && echo ok || echo FAILED)"

read -r exact cases < <("${client[@]}" echoes "$port" || true) || true
row "exact echoes from Python (all 20 cases), one kept-alive connection" "${exact:-0} of ${cases:-20}" \
  "$( [[ -n "${exact:-}" && "$exact" == "$cases" ]] && echo ok || echo FAILED)"

# Shares: each instance's log lines for a numbered series of POSTs.
posts=$((30 * n))
"${client[@]}" posts "$port" "$posts" share || row "share POSTs echoed" "some failed" FAILED
shares=()
everyone=ok
for ((i = 0; i < n; i++)); do
  count=$(grep -a -c '^input: share-' "$work/serv$i.log" || true)
  shares+=("serv$i $count")
  if ((count == 0)); then everyone=FAILED; fi
done
row "share of $posts POSTs, from each instance's log" "$(IFS=,; echo "${shares[*]}" | sed 's/,/, /g')" "$everyone"

# Enough connections for the stream that several requests are in hand at an
# instance when it ends: those are the ones HAProxy must send again.
connections=16

# Instance $1 ended with signal $2 ($3 names how) during a steady stream of
# requests, then restarted: no request of the stream may fail, before, while
# or after HAProxy marks it down, and once back it serves again. The stream
# ends once the restarted instance has served one of its requests (or after
# a minute and a half).
disrupt() {
  local victim=$1 signal=$2 how=$3
  local stream=$work/stream.$signal log=$work/serv$victim.$signal.log
  "${client[@]}" stream "$port" 90 "$stream" "$connections" &
  streamPid=$!
  sleep 2
  local stopTime downTime
  stopTime=$(date +%s.%N)
  stopPid "${servPids[victim]}" "$signal"
  downTime=$("${client[@]}" wait "$SERV_LB_STATS" "serv$victim" DOWN) || die "HAProxy never took serv$victim out"
  sleep 2
  startServ "$victim" "$log"
  "${client[@]}" wait "$SERV_LB_STATS" "serv$victim" UP >/dev/null || die "HAProxy never took serv$victim back"
  while kill -0 "$streamPid" 2>/dev/null && ! grep -a -q '^input: stream-' "$log"; do sleep 0.1; done
  kill -TERM "$streamPid" 2>/dev/null || true
  wait "$streamPid" || die "the stream client failed"
  streamPid=""
  local total before within after window back
  read -r total before within after < <(awk -v s="$stopTime" -v d="$downTime" '
    { total++; if ($2 == 0) { if ($1 < s) b++; else if ($1 <= d) w++; else a++ } }
    END { print total, b + 0, w + 0, a + 0 }' "$stream")
  window=$(awk -v s="$stopTime" -v d="$downTime" 'BEGIN { printf "%.2f", d - s }')
  row "serv$victim $how during a stream of $total requests ($connections connections)" \
    "marked down after ${window} s; failed: $before before, $within within, $after after" \
    "$( ((before + within + after == 0)) && echo ok || echo FAILED)"
  back=$(grep -a -c '^input: stream-' "$log" || true)
  row "serv$victim restarted" "back in rotation: served $back requests of the stream" \
    "$( ((back > 0)) && echo ok || echo FAILED)"
}
disrupt $((n / 2)) INT "stopped (SIGINT)"
disrupt 0 KILL "killed (SIGKILL)"

# Everything stopped and removed, then checked.
pids=("$haproxyPid" "${servPids[@]}")
cleanup
left=()
for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && left+=("process $pid"); done
for ((i = 0; i < n; i++)); do
  ip netns list | grep -q "^$tag-$i\b" && left+=("namespace $tag-$i")
  ip link show "${tag}h$i" >/dev/null 2>&1 && left+=("link ${tag}h$i")
done
[[ -n "$(ip -4 -o addr show to "$net.0/24")$(ip -4 route show root "$net.0/24")" ]] && left+=("addresses in $net.0/24")
[[ -e "$work" ]] && left+=("$work")
row "HAProxy, $n instances, namespaces, links, addresses, files" \
  "$( ((${#left[@]} == 0)) && echo "all stopped and removed" || echo "left: ${left[*]}")" \
  "$( ((${#left[@]} == 0)) && echo ok || echo FAILED)"

echo
echo "| check | result | verdict |"
echo "|---|---|---|"
printf '%s\n' "${rows[@]}"
exit "$failed"

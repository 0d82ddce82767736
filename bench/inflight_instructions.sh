#!/usr/bin/env bash
# inflight_instructions.sh [--conns N] [--get] [--cpus LIST] [--reps N] [--sig SIG] [--stdout null|file|pipe|sock] -- CMD...
#
# User-space instructions per request (every thread counted) of a server that
# listens on 127.0.0.1:8081, with many requests in flight: N keep-alive
# connections (64 by default), each with one request outstanding at a time
# (13-byte POST /echo, or GET / with --get), a new one sent as soon as its
# answer is in, so the server's batches hold many requests at once. Counted by
# callgrind over runs of 5,000 and 25,000 requests in all; the difference
# divided by 20,000, so start-up (and accepting the connections) cancels out.
# How many requests each of the server's wake-ups finds depends on how far the
# client got meanwhile, so the figure moves by up to 2 % from one pair of runs
# to the next: --reps N pairs (default 3), the median printed, every pair's
# figure on standard error. With --conns 1 it counts what instructions.sh
# counts, the same way.
#
# --cpus LIST  the CPUs the server may run on (taskset; default 0): serv runs
#              one loop per CPU it may use, so one CPU puts all N connections
#              on one loop, and its batches hold up to N requests.
# --stdout     where the server's standard output goes: /dev/null (default), a
#              regular file, a pipe or a stream socket, each drained by
#              another process.
# SIG stops the server (INT). Runs itself in a network namespace of its own
# where it can, so port 8081 may be in use outside. Needs valgrind and python3.
set -euo pipefail
if [[ -z ${SERV_INFLIGHT_NETNS:-} ]] && unshare --net true 2>/dev/null; then
  export SERV_INFLIGHT_NETNS=1
  exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash "$0" "$@"
fi

mode=post; sig=INT; out=null; conns=64; cpus=0; reps=3
usage() {
  echo "usage: $0 [--conns N] [--get] [--cpus LIST] [--reps N] [--sig SIG] [--stdout null|file|pipe|sock] -- CMD..." >&2
  exit 2
}
while (($#)) && [[ $1 != -- ]]; do
  case $1 in
    --get) mode=get ;;
    --conns) conns=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    --reps) reps=$2; shift ;;
    --sig) sig=$2; shift ;;
    --stdout) out=$2; shift ;;
    *) usage ;;
  esac
  shift
done
(($#)) || usage
shift
(($#)) || usage
cmd=("$@")
[[ $conns =~ ^[1-9][0-9]*$ && $reps =~ ^[1-9][0-9]*$ ]] || { echo "--conns, --reps: a positive number" >&2; exit 2; }
case $out in null | file | pipe | sock) ;; *) echo "--stdout: null, file, pipe or sock" >&2; exit 2 ;; esac
command -v valgrind >/dev/null || { echo "valgrind is missing (apt-get install valgrind)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/inflight-XXXX)
trap 'rm -rf "$tmp"' EXIT
# count N: callgrind's total over a whole run of the server that answers N
# requests, with its standard output where --stdout says.
count() {
  local n=$1 rp="" sink vp
  rm -rf "$tmp/run" && mkdir "$tmp/run"
  case $out in
    null) sink=/dev/null ;;
    file) sink=$tmp/run/stdout.$n ;;
    pipe) mkfifo "$tmp/run/fifo.$n"; cat "$tmp/run/fifo.$n" >/dev/null & rp=$!; sink=$tmp/run/fifo.$n ;;
    sock)
      python3 -c 'import socket,sys
s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1); c,_=s.accept()
while c.recv(1<<20): pass' "$tmp/run/sock.$n" >/dev/null & rp=$!
      for _ in $(seq 50); do [[ -S $tmp/run/sock.$n ]] && break; sleep 0.1; done ;;
  esac
  server=(taskset -c "$cpus" valgrind --tool=callgrind --callgrind-out-file="$tmp/run/cg.$n" "${cmd[@]}")
  if [[ $out == sock ]]; then
    python3 -c 'import socket,os,sys
s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); os.dup2(s.fileno(), 1); os.close(s.fileno())
os.execvp(sys.argv[2], sys.argv[2:])' "$tmp/run/sock.$n" "${server[@]}" 2>"$tmp/run/err.$n" & vp=$!
  else
    "${server[@]}" >"$sink" 2>"$tmp/run/err.$n" & vp=$!
  fi
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/8081) 2>/dev/null || ! kill -0 "$vp" 2>/dev/null && break
    sleep 0.2
  done
  kill -0 "$vp" 2>/dev/null || { echo "the server did not start (is port 8081 taken?):" >&2; tail -n 5 "$tmp/run/err.$n" >&2; exit 1; }
  python3 - "$n" "$mode" "$conns" <<'PY'
import selectors, socket, sys

total, mode, conns = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
if mode == "post":
    req = b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n\r\nhello, world!"
    end = b"hello, world!"
else:
    req, end = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"\r\n\r\n"
# Every connection is open before the first request goes out, so the whole
# load runs at the full count in flight.
socks = [socket.create_connection(("127.0.0.1", 8081)) for _ in range(conns)]
sel = selectors.DefaultSelector()
bufs = {}
sent = done = 0
for s in socks:
    bufs[s] = b""
    sel.register(s, selectors.EVENT_READ)
    if sent < total:
        s.sendall(req)
        sent += 1
while done < total:
    for key, _ in sel.select():
        s = key.fileobj
        data = s.recv(65536)
        if not data:
            sys.exit(f"the server closed a connection after {done} answers")
        buf = bufs[s] + data
        # One request in flight per connection: at most one answer is due.
        i = buf.find(end)
        if i >= 0:
            buf = buf[i + len(end):]
            done += 1
            if sent < total:
                s.sendall(req)
                sent += 1
        bufs[s] = buf
for s in socks:
    s.close()
PY
  kill -"$sig" "$vp"; wait "$vp" 2>/dev/null || true
  [[ -n $rp ]] && { wait "$rp" 2>/dev/null || true; }
  awk '/^(summary|totals):/ {print $2; exit}' "$tmp/run/cg.$n"
}

figures=()
for ((rep = 0; rep < reps; rep++)); do
  short=$(count 5000)
  long=$(count 25000)
  figures+=("$(( (long - short) / 20000 ))")
done
echo "per pair of runs: ${figures[*]}" >&2
printf '%s\n' "${figures[@]}" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'

# Sourced by the package tests: the pass/fail tally, and the requests that
# the portable binary and the container image must both answer exactly.

passed=0
failed=0
pass() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAILED: $*"; failed=$((failed + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
summary() { echo "$1: $passed passed, $failed failed"; exit $((failed > 0)); }

# Waits until something answers on 127.0.0.1:8081; fails after 10 s.
awaitServ() {
  for _ in $(seq 100); do curl -s -o /dev/null -m 1 http://127.0.0.1:8081/ && return 0; sleep 0.1; done
  return 1
}

# Sends, in the current network namespace, to the serv on port 8081: GET /,
# a POST of "hello" to address $2 ([::1] unless said), then every exact echo case of
# deploy/balancer_client.py (0 B to 1 MiB, declared and chunked, with and
# without Expect: 100-continue) on one kept-alive connection. What came back
# goes to files in directory $1.
exerciseServ() {
  local out=$1 helloTo=${2:-[::1]}
  curl -s -o "$out/get" -w "%{http_code}" http://127.0.0.1:8081/ >"$out/get.status" || true
  curl -s --data-binary hello "http://$helloTo:8081/echo" >"$out/echo" || true
  python3 deploy/balancer_client.py echoes 8081 >"$out/echoes" 2>"$out/echoes.err" || true
}

# The checks of what exerciseServ recorded in $2, and of the log lines in
# file $3, for the form of serv named $1; $4 names the IP version hello
# went over (IPv6 unless said).
checkExercise() {
  local who=$1 out=$2 log=$3 over=${4:-IPv6}
  check "$who answers GET / with an empty 200" \
    bash -c '[[ $(cat "$1/get.status") == 200 && ! -s "$1/get" ]]' _ "$out"
  check "$who echoes hello over $over" grep -qx hello "$out/echo"
  check "$who echoes every case exactly ($(cat "$out/echoes" "$out/echoes.err" | paste -sd ' '))" \
    bash -c 'read -r exact cases <"$1/echoes" && [[ $exact == 20 && $cases == 20 ]]' _ "$out"
  check "$who prints the start-up line, then logs input: hello" \
    bash -c 'head -n 2 "$1" | cmp -s - <(printf "listen 8081\ninput: hello\n")' _ "$log"
}

# The hardening of the package build tree $1 (scripts/package.sh) for the
# Debian architecture $2, one line each, the same wherever the same flags
# were used: the hardening flags each distinct set of serv's sources was
# compiled with, the linker's for its static program (both from the tree's
# build commands), whether its dynamic program has its relocations read-only
# and bound at start-up, and, on amd64 and arm64, the instruction its main
# begins with, the landing pad of the control-flow protection.
hardeningReport() {
  local tree=$1 arch=$2
  python3 - "$tree/compile_commands.json" "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$tree/CMakeCache.txt")" <<'PY'
import collections, json, os, re, shlex, sys
sets = collections.Counter()
for c in json.load(open(sys.argv[1])):
    if re.match(r"(serv|http_service)/", os.path.relpath(c["file"], sys.argv[2])):
        flags = [f for f in shlex.split(c["command"]) if re.match(r"-(fstack-|fcf-|mbranch-|[DU]_FORTIFY)", f)]
        sets[" ".join(dict.fromkeys(flags))] += 1
for flags, n in sorted(sets.items()):
    print("compiled: %s (%d sources)" % (flags or "no hardening", n))
PY
  echo "linked: $(ninja -C "$tree" -t commands packaging/serv-static | tail -n 1 | grep -oE -- '-Wl,-z,[a-z]+' |
    paste -sd ' ')"
  local relro=no now=no
  readelf -lW "$tree/serv" | grep -q GNU_RELRO && relro=yes
  readelf -dW "$tree/serv" | grep -qE '\(FLAGS\) +BIND_NOW|\(FLAGS_1\).* NOW' && now=yes
  echo "dynamic program: read-only relocations $relro, bound at start-up $now"
  local objdump=objdump
  case $arch in
    amd64) ;;
    arm64) objdump=aarch64-linux-gnu-objdump ;;
    *) return 0 ;;
  esac
  [[ $arch == "$(dpkg --print-architecture)" ]] && objdump=objdump
  echo "main begins with: $("$objdump" -d --disassemble=main "$tree/packaging/serv-static" |
    sed -n '/<main>:$/{n;p;q}' | cut -f 3 | awk '{ print $1, $2 }' | sed 's/ *$//')"
}

# The flags hardeningReport must show for the Debian architecture $1, one
# pattern per line.
expectedHardening() {
  local cf=""
  case $1 in
    amd64) cf=" -fcf-protection" ;;
    arm64) cf=" -mbranch-protection=standard" ;;
  esac
  echo "^compiled: -fstack-protector-strong -fstack-clash-protection$cf -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 \\([0-9]+ sources\\)$"
  echo "^linked: -Wl,-z,relro -Wl,-z,now$"
  echo "^dynamic program: read-only relocations yes, bound at start-up yes$"
  case $1 in
    amd64) echo "^main begins with: endbr64$" ;;
    arm64) echo "^main begins with: (paciasp|bti c)$" ;;
  esac
}

# Whether the hardening report in file $1 shows what $2 expects, and nothing
# else.
hardeningAsExpected() {
  local report=$1 arch=$2
  [[ $(wc -l <"$report") == $(expectedHardening "$arch" | wc -l) ]] &&
    while read -r pattern; do grep -qE "$pattern" "$report" || return 1; done < <(expectedHardening "$arch")
}

# Runs the serv at $3, unpacked from a package for another architecture,
# under the emulator $1 with that architecture's shared libraries from the
# directory $2 (the cross C library's), in a network namespace of its own:
# an echo of hello over IPv6, then SIGINT. What it printed, the echo and its
# exit status go to files named $4.*.
emulatePackagedServ() {
  emulator=$1 sysroot=$2 binary=$3 out=$4 unshare --net bash -c "$(declare -f awaitServ)"'
    ip link set lo up
    "$emulator" -L "$sysroot" "$binary" >"$out.log" 2>"$out.err" &
    pid=$!
    awaitServ && curl -s --data-binary hello "http://[::1]:8081/echo" >"$out.echo"
    kill -INT "$pid"
    wait "$pid"
    echo $? >"$out.status"
  ' || true
}

# The checks of what emulatePackagedServ recorded in files $2.*, for the serv
# named $1.
checkPackagedServ() {
  local who=$1 out=$2
  check "$who echoes hello" grep -qx hello "$out.echo"
  check "$who prints the start-up line, then logs input: hello" \
    cmp -s "$out.log" <(printf 'listen 8081\ninput: hello\n')
  check "SIGINT ends $who with status 2" grep -qx 2 "$out.status"
}

# The podman of a test named $1: its images, containers and pods in a store
# of its own under $scratch (made here), removed with all of them when the
# test ends (cleanupPodmanStore, the EXIT trap). What this machine needs:
# the vfs store (no overlay on overlay), runc, and cgroups managed without
# systemd. The array podman and, for scripts/image.sh, SERV_PODMAN name the
# command. Where podman cannot run at all, the test ends here, skipped.
usePodmanStore() {
  scratch=$(mktemp -d)
  export SERV_PODMAN="podman --root $scratch/store --runroot $scratch/run --storage-driver vfs --runtime runc --cgroup-manager cgroupfs"
  read -r -a podman <<<"$SERV_PODMAN"
  trap cleanupPodmanStore EXIT
  if ! "${podman[@]}" info >"$scratch/info" 2>&1; then
    echo "$1: SKIPPED, podman cannot run here: $(tail -n 1 "$scratch/info")"
    exit 0
  fi
}
cleanupPodmanStore() {
  "${podman[@]}" pod rm -af -t 0 >/dev/null 2>&1 || true
  "${podman[@]}" rm -af -t 0 >/dev/null 2>&1 || true
  "${podman[@]}" rmi -af >/dev/null 2>&1 || true
  rm -rf "$scratch"
}

# For a test script $2 that runs in a network namespace of its own: installs
# what the packages, the image and their tests need while the network is
# there, then runs the script again, with the rest of the arguments, in a
# new network namespace; the variable named $1 marks that second run, which
# brings the loopback up and goes on from here.
inOwnNetworkNamespace() {
  local mark=$1 self=$2
  shift 2
  if [[ -n ${!mark:-} ]]; then
    ip link set lo up
    return 0
  fi
  SERV_SETUP_DEPLOY=1 SERV_SETUP_PLATFORMS=1 scripts/setup.sh
  exec unshare --net env "$mark=1" "$self" "$@"
}

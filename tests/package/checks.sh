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
# a POST of "hello" over IPv6, then every exact echo case of
# deploy/balancer_client.py (0 B to 1 MiB, declared and chunked, with and
# without Expect: 100-continue) on one kept-alive connection. What came back
# goes to files in directory $1.
exerciseServ() {
  local out=$1
  curl -s -o "$out/get" -w "%{http_code}" http://127.0.0.1:8081/ >"$out/get.status" || true
  curl -s --data-binary hello 'http://[::1]:8081/echo' >"$out/echo" || true
  python3 deploy/balancer_client.py echoes 8081 >"$out/echoes" 2>"$out/echoes.err" || true
}

# The checks of what exerciseServ recorded in $2, and of the log lines in
# file $3, for the form of serv named $1.
checkExercise() {
  local who=$1 out=$2 log=$3
  check "$who answers GET / with an empty 200" \
    bash -c '[[ $(cat "$1/get.status") == 200 && ! -s "$1/get" ]]' _ "$out"
  check "$who echoes hello over IPv6" grep -qx hello "$out/echo"
  check "$who echoes every case exactly ($(cat "$out/echoes" "$out/echoes.err" | paste -sd ' '))" \
    bash -c 'read -r exact cases <"$1/echoes" && [[ $exact == 20 && $cases == 20 ]]' _ "$out"
  check "$who prints the start-up line, then logs input: hello" \
    bash -c 'head -n 2 "$1" | cmp -s - <(printf "listen 8081\ninput: hello\n")' _ "$log"
}

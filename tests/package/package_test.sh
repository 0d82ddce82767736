#!/usr/bin/env bash
# Tests the Debian package that scripts/package.sh builds:
#   - it holds the binary, the unit, the man page and the documentation;
#   - the binary unpacked from it (dpkg-deb -x) answers an echo, logs it and
#     ends with status 2 on SIGINT;
#   - systemd-analyze verifies the unit with the package's files in place (an
#     overlay on /usr in a private mount namespace, so nothing is installed)
#     and rates its exposure at most 2.0;
#   - every system call, socket family and memory mapping the binary uses
#     while serving passes the unit's sandbox (its system-call filter,
#     address families and the ban on writable executable memory), so the
#     sandbox does not break it;
#   - the man page formats without warnings and lintian finds no errors;
#   - its version is scripts/version.sh's with the Debian revision
#     1+deb<release>, and versions sort as releases do (dpkg
#     --compare-versions): a snapshot before the release it leads to, one
#     after the release's tag after it and before the next release;
#   - the portable archive holds its five files, and its binary needs no
#     loader and no shared library: run from an empty root (a directory
#     holding nothing else, no /proc, /dev or /etc), it answers exact echoes
#     of every size and framing, logs them and ends with status 2 on SIGINT.
# Needs root (namespaces, the overlay); runs its server in a network
# namespace of its own, so port 8081 may be in use outside.
set -euo pipefail
cd "$(dirname "$0")/../.."

SERV_SETUP_DEPLOY=1 scripts/setup.sh
source tests/package/checks.sh
built=$(scripts/package.sh)
deb=$(tail -n 1 <<<"$built")
archive=$(grep '\.tar\.gz$' <<<"$built")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

root=$scratch/root
dpkg-deb -x "$deb" "$root"
unit=$root/usr/lib/systemd/system/serv.service
for f in usr/bin/serv usr/lib/systemd/system/serv.service usr/share/man/man1/serv.1.gz \
  usr/share/doc/serv/README.md usr/share/doc/serv/copyright usr/share/doc/serv/changelog.Debian.gz \
  usr/share/doc/serv/examples/haproxy.cfg; do
  check "package holds /$f" test -s "$root/$f"
done

# The unpacked binary, traced while it serves: a GET, a small POST, a 1 MiB
# chunked POST after 100 Continue, then SIGINT. Standard output is a pipe,
# like the journal's stream, so the log takes the same path as under systemd.
head -c 1048576 /dev/urandom >"$scratch/body"
export root scratch
unshare --net bash -c '
  ip link set lo up
  strace -f -qq -o "$scratch/trace" "$root/usr/bin/serv" 2>"$scratch/stderr" | cat >"$scratch/stdout" &
  for _ in $(seq 100); do curl -s -o /dev/null -m 1 http://127.0.0.1:8081/ && break; sleep 0.1; done
  curl -s -o "$scratch/get" -w "%{http_code}" http://127.0.0.1:8081/ >"$scratch/get.status"
  curl -s --data-binary hello http://127.0.0.1:8081/echo >"$scratch/echo"
  curl -s -H "Transfer-Encoding: chunked" -H "Expect: 100-continue" --data-binary @"$scratch/body" \
    http://[::1]:8081/ >"$scratch/echo.big"
  pid=$(head -n 1 "$scratch/trace" | cut -d " " -f 1)
  kill -INT "$pid"
  wait
' || true
check "the unpacked binary echoes hello" grep -qx hello "$scratch/echo"
check "the unpacked binary answers GET / with an empty 200" \
  bash -c '[[ $(cat "$scratch/get.status") == 200 && ! -s "$scratch/get" ]]'
check "the unpacked binary echoes 1 MiB chunked after 100 Continue" cmp -s "$scratch/body" "$scratch/echo.big"
check "its standard output is the start-up line and the log lines" \
  bash -c 'head -n 2 "$scratch/stdout" | cmp -s - <(printf "listen 8081\ninput: hello\n")'
# With other threads busy, strace may split the call: "exit_group(2 <unfinished ...>".
check "SIGINT ends it with status 2" grep -qE '^[0-9]+ +exit_group\(2(\)| <unfinished)' "$scratch/trace"

# The unit's system-call filter, expanded into plain names.
expandSet() {
  local entry
  for entry in "$@"; do
    if [[ $entry == @* ]]; then
      # shellcheck disable=SC2046
      expandSet $(systemd-analyze syscall-filter "$entry" | tail -n +2 | grep -v '^ *#')
    else
      echo "$entry"
    fi
  done
}
allowed=$(expandSet $(sed -n 's/^SystemCallFilter=\([^~].*\)/\1/p' "$unit") | sort -u)
denied=$(expandSet $(sed -n 's/^SystemCallFilter=~\(.*\)/\1/p' "$unit") | sort -u)
used=$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$scratch/trace" | sort -u)
outside=$(comm -23 <(echo "$used") <(comm -23 <(echo "$allowed") <(echo "$denied")))
check "all $(echo "$used" | wc -l) system calls it made pass the unit's filter${outside:+ (not: $outside)}" \
  test -z "$outside"
families=$(sed -nE 's/^[0-9]+ +socket\((AF_[A-Z0-9]+),.*/\1/p' "$scratch/trace" | sort -u | paste -sd ' ')
allowedFamilies=" $(sed -n 's/^RestrictAddressFamilies=//p' "$unit") "
strays=""
for family in $families; do [[ $allowedFamilies == *" $family "* ]] || strays+=" $family"; done
check "the socket families it opened ($families) are the unit's" test -z "$strays"
check "it maps no memory both writable and executable" \
  bash -c '! grep -E "^[0-9]+ +(mmap|mprotect|pkey_mprotect)\(" "$scratch/trace" | grep "PROT_WRITE" | grep -q "PROT_EXEC"'

# systemd-analyze, with the package's files where the package puts them.
unshare --mount bash -c 'mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr && systemd-analyze verify serv.service' \
  >"$scratch/verify" 2>&1 && verified=1 || verified=0
cat "$scratch/verify"
check "systemd-analyze verify accepts the unit" test "$verified" = 1 -a ! -s "$scratch/verify"
systemd-analyze security --offline=true "$unit" >"$scratch/security" 2>&1 || true
rating=$(grep -o 'Overall exposure level for serv.service: .*' "$scratch/security" || true)
echo "$rating"
check "systemd-analyze security rates the unit at most 2.0" \
  awk '{ exit !($6 <= 2.0 && $7 == "OK") }' <<<"$rating"

# dpkg installs, removes and purges it in a throwaway copy of this system (an
# overlay on / in a private mount namespace): the maintainer scripts enable
# the unit, mask it on removal and leave nothing behind on purge. No systemd
# runs here, so they start nothing.
export deb
unshare --mount --fork bash -c '
  set -e
  # The overlay'"'"'s upper layer on a tmpfs of its own: it may not sit on an overlay.
  sys=$scratch/sys
  mkdir "$sys"
  mount -t tmpfs tmpfs "$sys"
  mkdir "$sys/upper" "$sys/work" "$sys/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$sys/upper,workdir=$sys/work" "$sys/root"
  mount --bind /proc "$sys/root/proc"
  mount --bind /dev "$sys/root/dev"
  cp "$deb" "$sys/root/tmp/serv.deb"
  wants=/etc/systemd/system/multi-user.target.wants/serv.service
  inside() { chroot "$sys/root" "$@"; }
  inside dpkg -i /tmp/serv.deb
  inside test -x /usr/bin/serv && inside test -L "$wants" && echo installed-enabled
  inside dpkg -r serv
  [[ $(inside readlink /etc/systemd/system/serv.service) == /dev/null ]] && echo removed-masked
  inside dpkg --purge serv
  [[ -z $(find "$sys/root/etc/systemd" "$sys/root/var/lib/systemd" -name "serv.service*") ]] && echo purged-clean
' >"$scratch/dpkg" 2>&1 || cat "$scratch/dpkg"
check "dpkg installs it with the unit enabled" grep -qx installed-enabled "$scratch/dpkg"
check "dpkg removes it with the unit masked" grep -qx removed-masked "$scratch/dpkg"
check "dpkg purges it leaving no unit state" grep -qx purged-clean "$scratch/dpkg"

# The man page and the package as Debian's tools see them.
man --warnings -E UTF-8 -l "$root/usr/share/man/man1/serv.1.gz" >/dev/null 2>"$scratch/man"
check "the man page formats without warnings" test ! -s "$scratch/man"
lintian --fail-on error --display-info "$deb" >"$scratch/lintian" 2>&1 && linted=1 || linted=0
grep -v '^running with root privileges' "$scratch/lintian" || true
check "lintian reports no errors" bash -c "[[ $linted == 1 ]] && ! grep -q '^E:' '$scratch/lintian'"

# The package's version is scripts/version.sh's with the Debian revision
# 1+deb<release>, naming the release it was built on; the archive's, linked
# statically, names none.
version=${deb##*/serv_}
version=${version%_*.deb}
release=$(. /etc/os-release && echo "$VERSION_ID")
check "the package's version is scripts/version.sh's with the revision 1+deb$release ($version)" \
  test "$version" = "$(scripts/version.sh)-1+deb$release"
check "its changelog is for $(. /etc/os-release && echo "$VERSION_CODENAME")" \
  bash -c 'zcat "$1" | head -n 1 | grep -q ") $2; "' _ "$root/usr/share/doc/serv/changelog.Debian.gz" \
  "$(. /etc/os-release && echo "$VERSION_CODENAME")"
version=${version%-1+deb"$release"}

# Versions sort as releases do, in clones of this commit: a snapshot before
# the tag v<version> exists comes before the release it leads to, the tagged
# commit is the release, and a commit after the tag, or the tagged commit
# changed, comes after it and before the next release.
project=$(sed -n 's/^project(serv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
next=${project%.*}.$((${project##*.} + 1))
clone=$scratch/clone
git clone -q "$PWD" "$clone"
git -C "$clone" tag -l | xargs -r git -C "$clone" tag -d >/dev/null
debian() { echo "$1-1+deb$release"; }
before=$(scripts/version.sh "$clone")
git -C "$clone" tag "v$project"
tagged=$(scripts/version.sh "$clone")
git -C "$clone" -c user.name=test -c user.email=test@serv.invalid commit -q --allow-empty -m after
after=$(scripts/version.sh "$clone")
echo changed >>"$clone/LICENSE"
changed=$(scripts/version.sh "$clone")
check "before the tag, a snapshot ($before) sorts before the release" \
  dpkg --compare-versions "$(debian "$before")" lt "$(debian "$project")"
check "the tagged commit's version is the release's ($tagged)" test "$tagged" = "$project"
check "after the tag, a snapshot ($after) sorts after the release and before the next" bash -c \
  'dpkg --compare-versions "$1" gt "$2" && dpkg --compare-versions "$1" lt "$3"' _ \
  "$(debian "$after")" "$(debian "$project")" "$(debian "$next~git1.g0000000")"
check "uncommitted changes ($changed) sort after their commit" \
  dpkg --compare-versions "$(debian "$changed")" gt "$(debian "$after")"
check "a release's package for Debian 13 sorts after Debian 12's" \
  dpkg --compare-versions "$project-1+deb13" gt "$project-1+deb12"

# The portable archive.
name=serv-$version-linux-amd64
check "the archive is named $name.tar.gz" test "$archive" = "build/package/$name.tar.gz"
check "the archive holds serv, its man page, its unit, the README and the LICENSE" \
  cmp -s <(tar -tzf "$archive" | sort) \
  <(printf '%s\n' "$name/" "$name/"{LICENSE,README.md,serv,serv.1.gz,serv.service} | sort)
tar -xzf "$archive" -C "$scratch"
portable=$scratch/$name
check "its LICENSE is the project's" cmp -s LICENSE "$portable/LICENSE"
check "its unit starts /usr/local/bin/serv" grep -qx 'ExecStart=/usr/local/bin/serv' "$portable/serv.service"
check "its serv names no program interpreter" bash -c '! readelf -lW "$1" | grep -q INTERP' _ "$portable/serv"
check "its serv needs no shared library" bash -c '! readelf -dW "$1" | grep -q NEEDED' _ "$portable/serv"

empty=$scratch/empty
mkdir "$empty"
cp "$portable/serv" "$empty/serv"
mkdir "$scratch/portable.out"
export empty
export -f awaitServ exerciseServ
unshare --net bash -c '
  ip link set lo up
  chroot "$empty" /serv >"$scratch/portable.log" 2>"$scratch/portable.err" &
  pid=$!
  awaitServ && exerciseServ "$scratch/portable.out"
  kill -INT "$pid"
  wait "$pid"
  echo $? >"$scratch/portable.status"
' || true
checkExercise "the portable serv in an empty root" "$scratch/portable.out" "$scratch/portable.log"
check "the portable serv writes nothing on standard error" test ! -s "$scratch/portable.err"
check "SIGINT ends the portable serv with status 2" grep -qx 2 "$scratch/portable.status"

summary package

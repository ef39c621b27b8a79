#!/usr/bin/env bash
# The Debian package, from a configured and built folder: cpack builds it,
# its name and contents are checked, dpkg installs it into a throw-away
# root, and then, in a private mount namespace where that root's /usr lies
# over the real one, systemd-analyze verifies the user unit and the start
# script runs the installed agent twice with the same token. Nothing is
# installed on the machine itself.
#
# usage: package_test.sh BUILD_DIR
set -euo pipefail

passed=0
ok() {
  echo "ok - $*"
  passed=$((passed + 1))
}
fail() {
  echo "not ok - $*" >&2
  echo "$passed passed, 1 failed"
  exit 1
}

# The part that runs inside the mount namespace: package_test.sh --inside
# ROOT WORK. Its results are printed as "ok - ..." lines for the outer part.
if [[ "${1:-}" == --inside ]]; then
  root=$2 work=$3
  mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr
  unit=/usr/lib/systemd/user/quorvin-agent.service

  # The man check of verify needs man itself, which a minimal system lacks.
  man=()
  command -v man >/dev/null || man=(--man=no)
  mkdir -m 700 "$work/run"
  XDG_RUNTIME_DIR="$work/run" systemd-analyze --user verify "${man[@]}" "$unit" ||
    fail "systemd-analyze --user verify $unit"
  ok "systemd-analyze --user verify accepts the unit${man:+ (man page check skipped: no man)}"

  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ "$exec_start" == /usr/lib/quorvin-agent/start ]] || fail "ExecStart is $exec_start"

  free_port() {
    local p
    # Below the kernel's range for outgoing connections: a port some client
    # socket holds refuses a connect too, yet cannot be bound.
    while :; do
      p=$((20000 + RANDOM % 12000))
      (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || break
    done
    echo "$p"
  }
  # The status code of GET path with the token header (empty: none).
  status_of() {
    local port=$1 path=$2 token=$3 line
    exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nX-QV-Token: %s\r\nConnection: close\r\n\r\n' \
      "$path" "$port" "$token" >&3
    IFS= read -r line <&3
    exec 3<&-
    echo "${line:9:3}"
  }
  agent_pid=
  start_agent() { # output file, then environment entries
    local out=$1
    shift
    port=$(free_port)
    env -i PATH=/usr/bin:/bin "$@" PORT="$port" /usr/lib/quorvin-agent/start >"$out" 2>&1 &
    agent_pid=$!
    for _ in $(seq 200); do
      [[ "$(status_of "$port" /api/health "" 2>/dev/null)" == 200 ]] && return 0
      sleep 0.05
    done
    cat "$out" >&2
    fail "the installed agent did not answer on $port"
  }
  stop_agent() {
    kill -TERM "$agent_pid"
    local status=0
    wait "$agent_pid" || status=$?
    [[ $status == 0 ]] || fail "the agent exited with $status after SIGTERM"
    agent_pid=
  }
  trap 'if [[ -n "$agent_pid" ]]; then kill -KILL "$agent_pid" 2>/dev/null || true; fi' EXIT

  home=$work/home
  mkdir -p "$home"
  token_file=$home/.config/quorvin-agent/token
  start_agent "$work/first.out" HOME="$home"
  [[ -f "$token_file" ]] || fail "no token file at $token_file"
  [[ "$(stat -c %a "$token_file")" == 600 ]] || fail "token file mode $(stat -c %a "$token_file")"
  [[ "$(stat -c %a "${token_file%/token}")" == 700 ]] || fail "token folder is not private"
  token=$(cat "$token_file")
  [[ "$token" =~ ^[0-9a-f]{32}$ ]] || fail "token file holds '$token'"
  ok "the first start made a 0600 token file with 32 hex digits"
  [[ "$(status_of "$port" /api/health "")" == 200 ]] || fail "health"
  # The proxy route wants POST: a 405 shows the token guard let it through.
  [[ "$(status_of "$port" /api/proxy "")" == 401 ]] || fail "no token was not refused"
  [[ "$(status_of "$port" /api/proxy "$token")" == 405 ]] || fail "the file's token was refused"
  grep -qF "Security Token (X-QV-Token): $token" "$work/first.out" || fail "banner token"
  ok "the installed agent answers and takes the token from the file"
  stop_agent

  start_agent "$work/second.out" HOME="$home"
  [[ "$(cat "$token_file")" == "$token" ]] || fail "the token changed on restart"
  [[ "$(status_of "$port" /api/proxy "$token")" == 405 ]] || fail "the token was refused after a restart"
  stop_agent
  ok "a restart keeps the same token"

  start_agent "$work/third.out" HOME="$home" XDG_CONFIG_HOME="$work/xdg"
  other=$(cat "$work/xdg/quorvin-agent/token")
  [[ "$other" =~ ^[0-9a-f]{32}$ && "$other" != "$token" ]] || fail "XDG_CONFIG_HOME token '$other'"
  [[ "$(status_of "$port" /api/proxy "$other")" == 405 ]] || fail "the XDG token was refused"
  stop_agent
  ok "XDG_CONFIG_HOME chooses the token's folder"
  echo "inside-passed $passed"
  exit 0
fi

build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "package test skipped: installing into a private mount namespace needs root"
  exit 0
fi
work=$(mktemp -d /tmp/qv-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log") || {
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB"
}
deb=$work/out/quorvin-agent_${version}_amd64.deb
[[ -f "$deb" ]] || fail "no $(basename "$deb") among: $(ls "$work/out")"
ok "cpack built $(basename "$deb")"

[[ "$(dpkg-deb -f "$deb" Package)" == quorvin-agent ]] || fail "Package field"
[[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "Version field"
[[ "$(dpkg-deb -f "$deb" Architecture)" == amd64 ]] || fail "Architecture field"
[[ "$(dpkg-deb -f "$deb" Depends)" == *libcurl4* ]] || fail "Depends lacks libcurl4"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}')
expected="-rwxr-xr-x ./usr/bin/quorvin-agent
-rwxr-xr-x ./usr/lib/quorvin-agent/start
-rw-r--r-- ./usr/lib/systemd/user/quorvin-agent.service
-rw-r--r-- ./usr/share/man/man1/quorvin-agent.1.gz"
[[ "$files" == "$expected" ]] || fail "package files:
$files"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man1/quorvin-agent.1.gz | gzip -t ||
  fail "the man page is no gzip file"
ok "the package holds the binary, the start script, the user unit and the man page"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log" >&2
  fail "dpkg -i into a throw-away root"
}
dpkg --root="$root" -s quorvin-agent | grep -qx 'Status: install ok installed' ||
  fail "dpkg does not list the package as installed"
ok "dpkg installs the package"

inside=$(unshare --mount --propagation private -- bash "$0" --inside "$root" "$work") || {
  echo "$inside"
  echo "$passed passed, 1 failed"
  exit 1
}
echo "$inside" | grep -v '^inside-passed '
passed=$((passed + $(echo "$inside" | sed -n 's/^inside-passed //p')))
echo "$passed passed, 0 failed"

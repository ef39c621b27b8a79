#!/usr/bin/env bash
# The proxy against a direct fetch of the same URL from a local nginx: the
# median time of a 1 KiB and a 10 MiB call of JSON-lines text (quotes, "&",
# "/", numbers: what real answers hold), interleaved, as a difference and a
# ratio; the agent's peak memory during 10 MiB calls of that text and of
# "<" (six bytes each once escaped); then the load cases of proxy_load.py.
# Talks to 127.0.0.1 only.
# Usage: bash bench/proxy_bench.sh [rounds-small] [rounds-large] [stalled-calls]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
small_rounds=${1:-300}
large_rounds=${2:-20}
stalled_calls=${3:-256}

QV_BOOTSTRAP_BENCH=1 bash "$root/scripts/bootstrap.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target quorvin-agent >/dev/null
agent_bin="$build/quorvin-agent"

work=$(mktemp -d /tmp/qv-proxy-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  while :; do
    p=$(shuf -i 20000-31999 -n 1) # below the outgoing-connection range
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.02
  done
  echo "nothing listens on $1" >&2
  return 1
}

mkdir -p "$work/www"
# JSON lines of exactly 1 KiB and 10 MiB, and 10 MiB of "<".
python3 - "$work/www" <<'PY'
import json, random, sys
random.seed(1)
def lines(size):
    out, i = [], 0
    while sum(map(len, out)) < size:
        i += 1
        out.append(json.dumps({
            "id": i, "price": round(random.random() * 1000, 2),
            "name": f'Item "{i}" & co', "url": f"https://shop.example/p/{i}?a=1&b={i % 7}",
            "tags": ["a/b", "x&y", str(random.randint(0, 99999))],
            "note": 'He said "fine" & left / ok'}, separators=(",", ":")) + "\n")
    return "".join(out)[:size]
open(sys.argv[1] + "/small.json", "w").write(lines(1024))
open(sys.argv[1] + "/large.json", "w").write(lines(10 * 1024 * 1024))
open(sys.argv[1] + "/angles.txt", "w").write("<" * (10 * 1024 * 1024))
PY

nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/cb; proxy_temp_path $work/pt; fastcgi_temp_path $work/ft;
  uwsgi_temp_path $work/ut; scgi_temp_path $work/st;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"

token=bench-token
# Starts an agent without outbound-proxy variables and makes one health
# call; sets agent_port and agent_pid.
start_agent() {
  agent_port=$(free_port)
  env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy \
    "$agent_bin" -port "$agent_port" -token "$token" >/dev/null &
  agent_pid=$!
  pids+=("$agent_pid")
  wait_port "$agent_port"
  # Idle is an agent that has settled (it drops its start-up code a moment
  # after listening) and then served one call.
  sleep 0.5
  curl -s -o /dev/null "http://127.0.0.1:$agent_port/api/health"
}
rss_kib() { awk "/^$1/ {print \$2}" "/proc/$agent_pid/status"; }

start_agent
idle_kib=$(rss_kib VmRSS)

direct() { curl -s -o /dev/null -w '%{time_total}\n' "$1"; }
proxied() {
  curl -s -o /dev/null -w '%{time_total}\n' -H "X-QV-Token: $token" \
    -H 'Content-Type: application/json' --data "{\"url\":\"$1\"}" \
    "http://127.0.0.1:$agent_port/api/proxy"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# One proxied call first, so that loading the client library is not timed.
proxied "http://127.0.0.1:$nginx_port/small.json" >/dev/null

measure() { # name rounds
  local url="http://127.0.0.1:$nginx_port/$1" i
  : >"$work/direct" && : >"$work/proxied"
  for ((i = 0; i < $2; i++)); do
    direct "$url" >>"$work/direct"
    proxied "$url" >>"$work/proxied"
  done
  d=$(median <"$work/direct")
  p=$(median <"$work/proxied")
  awk -v n="$1" -v r="$2" -v d="$d" -v p="$p" 'BEGIN {
    printf "%-10s rounds %4d  direct median %8.3f ms  proxied median %8.3f ms  diff %+8.3f ms  ratio %.2f\n",
      n, r, d * 1000, p * 1000, (p - d) * 1000, p / d }'
}

echo "== proxy benchmark (nginx on 127.0.0.1:$nginx_port, agent pid $agent_pid) =="
measure small.json "$small_rounds"
# A proxied call is two exchanges where a direct fetch is one: the caller's
# with the agent, and the agent's with the target. The caller's exchange
# alone, with nothing proxied, is a floor under the 1 KiB difference.
small_diff=$(awk -v d="$d" -v p="$p" 'BEGIN {print (p - d) * 1000}')
: >"$work/health"
for ((i = 0; i < small_rounds; i++)); do
  curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$agent_port/api/health" >>"$work/health"
done
awk -v h="$(median <"$work/health")" -v diff="$small_diff" 'BEGIN {
  printf "one exchange with the agent alone (GET /api/health, new connection): median %.3f ms; the 1 KiB difference beyond it: %+.3f ms\n",
    h * 1000, diff - h * 1000 }'
# Peak memory of the 10 MiB calls alone: reset the high-water mark first.
echo 5 >"/proc/$agent_pid/clear_refs"
before_kib=$(rss_kib VmRSS)
measure large.json "$large_rounds"
peak_kib=$(rss_kib VmHWM)
body_kib=10240

# The CPU a 10 MiB call costs every party (nginx, the agent, the calling
# curl, each from its own accounting), against a direct fetch. A proxied
# call cannot take less wall time than its CPU spread over every CPU of the
# machine, so this is the floor under the ratio above.
proc_ms() { awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / t}' "/proc/$1/stat"; }
children_ms() { # CPU of the children of a subshell that runs "$@" 20 times
  (
    for ((i = 0; i < 20; i++)); do "$@" >/dev/null; done
    # Not through a pipe: a forked shell would count no children.
    times >"$work/times"
    awk 'NR == 2 {
      split($1, u, /[ms]/); split($2, s, /[ms]/)
      print (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000 }' "$work/times"
  )
}
nginx_pid=$(cat "$work/nginx.pid")
cpu_of() { # label, then the command of one call
  local label=$1 n0 a0 c n1 a1
  shift
  n0=$(proc_ms "$nginx_pid") a0=$(proc_ms "$agent_pid")
  c=$(children_ms "$@")
  n1=$(proc_ms "$nginx_pid") a1=$(proc_ms "$agent_pid")
  echo "$label $(awk -v n=$((n1 - n0)) -v a=$((a1 - a0)) -v c="$c" 'BEGIN {print n / 20, a / 20, c / 20}')"
}
read -r _ start_n start_a start_c < <(cpu_of start direct "http://127.0.0.1:$nginx_port/small.json")
read -r _ direct_n direct_a direct_c < <(cpu_of direct direct "http://127.0.0.1:$nginx_port/large.json")
read -r _ prox_n prox_a prox_c < <(cpu_of proxied proxied "http://127.0.0.1:$nginx_port/large.json")
awk -v sc="$start_c" -v dn="$direct_n" -v dc="$direct_c" -v pn="$prox_n" -v pa="$prox_a" \
  -v pc="$prox_c" -v cpus="$(nproc)" -v d="$d" 'BEGIN {
  direct = dn + dc - sc; proxied = pn + pa + pc - sc
  printf "CPU per 10 MiB call (curl start-up of %.1f ms left out): direct %.1f ms (nginx %.1f, curl %.1f); proxied %.1f ms (nginx %.1f, agent %.1f, curl %.1f)\n",
    sc, direct, dn, dc - sc, proxied, pn, pa, pc - sc
  printf "floor of the proxied call on %d CPUs: %.1f ms = ratio %.2f to the direct median\n",
    cpus, proxied / cpus, proxied / cpus / (d * 1000) }'
awk -v i="$idle_kib" -v b="$before_kib" -v p="$peak_kib" -v s="$body_kib" 'BEGIN {
  printf "agent idle VmRSS %.2f MiB (start + one health call)\n", i / 1024
  printf "agent VmRSS after the 1 KiB calls %.2f MiB\n", b / 1024
  printf "agent peak VmHWM during 10 MiB calls %.2f MiB: %.2f MiB above idle = %.2f x body\n",
    p / 1024, (p - i) / 1024, (p - i) / s }'
# One 10 MiB call alone, on a fresh agent whose client library is already
# loaded, for each kind of body: its peak above that agent's idle figure.
single() { # file
  kill "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  start_agent
  local idle loaded peak
  idle=$(rss_kib VmRSS)
  proxied "http://127.0.0.1:$nginx_port/small.json" >/dev/null
  loaded=$(rss_kib VmRSS)
  echo 5 >"/proc/$agent_pid/clear_refs"
  proxied "http://127.0.0.1:$nginx_port/$1" >/dev/null
  peak=$(rss_kib VmHWM)
  awk -v n="$1" -v i="$idle" -v l="$loaded" -v p="$peak" -v s="$body_kib" 'BEGIN {
    printf "one 10 MiB call of %s on a fresh agent: idle %.2f MiB, with the client loaded %.2f MiB, peak %.2f MiB: %.2f MiB above idle = %.2f x body (%.2f x above the loaded figure)\n",
      n, i / 1024, l / 1024, p / 1024, (p - i) / 1024, (p - i) / s, (p - l) / s }'
}
single large.json
single angles.txt
echo "targets: 1 KiB diff <= +0.3 ms; 10 MiB ratio <= 2.0; peak <= 2 x body above idle"
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true

echo "== proxy under load =="
python3 "$root/bench/proxy_load.py" "$agent_bin" "$nginx_port" "$stalled_calls"
echo "targets: threads < 16 with the calls in flight; process list <= 1.2 x idle; every stalled call 502 at 30 s; 32 x 10 MiB all complete within 32 x (L + reply)"

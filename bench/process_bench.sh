#!/usr/bin/env bash
# Process list benchmark: the median time of GET /api/process/list against
# the median time of running `ps -eo pid,user,%cpu,%mem,comm` and then
# `ss -tlnp` directly (output to /dev/null, the cheapest form of the same
# work), measured interleaved in the same run and printed as a ratio.
# Target: a ratio of at most 0.7 (the agent runs ps and ss at once).
#
# Usage: bash bench/process_bench.sh [rounds]   (default 60; needs curl)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-60}
build="$root/build/release"
agent="$build/quorvin-agent"

if [[ ! -x "$agent" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target quorvin-agent >/dev/null
fi
command -v curl >/dev/null || { echo "process_bench: curl is needed" >&2; exit 1; }

# A loopback port that nothing listens on.
while :; do
  port=$((20000 + RANDOM % 12000)) # below the outgoing-connection range
  ss -tln "sport = :$port" | grep -q LISTEN || break
done
token="bench-$RANDOM$RANDOM"
"$agent" -port "$port" -token "$token" >/dev/null 2>&1 &
agent_pid=$!
trap 'kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api/health" && break
  sleep 0.05
done

url="http://127.0.0.1:$port/api/process/list"
time_agent() {
  # curl's own clock: connect, request and the whole reply, without the
  # start-up of the curl process itself.
  local code t
  read -r code t < <(curl -s -o /dev/null -w '%{http_code} %{time_total}\n' \
    -H "X-QV-Token: $token" "$url")
  [[ "$code" == 200 ]] || { echo "process_bench: list answered $code" >&2; exit 1; }
  awk -v t="$t" 'BEGIN { printf "%.3f\n", t * 1000 }'
}
time_direct() {
  local start=$EPOCHREALTIME
  ps -eo pid,user,%cpu,%mem,comm >/dev/null
  ss -tlnp >/dev/null
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for _ in 1 2 3; do time_agent >/dev/null; time_direct >/dev/null; done # warm-up

agent_times=() direct_times=()
for ((i = 0; i < rounds; i++)); do
  # Alternate which goes first, so that drift in the machine's load falls
  # on both sides alike.
  if ((i % 2 == 0)); then
    agent_times+=("$(time_agent)"); direct_times+=("$(time_direct)")
  else
    direct_times+=("$(time_direct)"); agent_times+=("$(time_agent)")
  fi
done

agent_ms=$(printf '%s\n' "${agent_times[@]}" | median)
direct_ms=$(printf '%s\n' "${direct_times[@]}" | median)
processes=$(ps -e --no-headers | wc -l)
awk -v a="$agent_ms" -v d="$direct_ms" -v n="$rounds" -v p="$processes" 'BEGIN {
  printf "process list (%d rounds, %d processes): agent median %.2f ms, direct ps + ss median %.2f ms, ratio %.3f (target <= 0.7)\n", n, p, a, d, a / d
}'

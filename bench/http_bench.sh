#!/usr/bin/env bash
# The core's benchmark: health throughput and latency against nginx, idle
# memory, memory per idle connection and start-up time. Installs what it
# needs (nginx, wrk) and builds the optimised agent first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
QV_BOOTSTRAP_BENCH=1 bash "$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" --target quorvin-agent start_probe -j2 >/dev/null
agent="$root/build/release/quorvin-agent"
cd "$root/bench"
echo "== health under load (wrk -t2 -c64, alternating with nginx) =="
python3 http_compare.py "$agent"
echo "== memory and start-up =="
python3 core_memory.py "$agent" 1000 "$root/build/release/start_probe"

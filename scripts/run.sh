#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it; arguments are
# passed to the agent (for example -port 9921 -dev).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build/release" --target quorvin-agent -j"$(nproc)"
exec "$root/build/release/quorvin-agent" "$@"

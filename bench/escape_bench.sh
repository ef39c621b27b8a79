#!/usr/bin/env bash
# The string escaper's cost per input byte on fixed texts (bench/escape_probe.cpp:
# JSON lines, an HTML page, base64, all "<", UTF-8 prose, JSON lines holding
# text that is not ASCII), escaped in the
# proxy's 64 KiB slices, against a peer: the same probe built with the
# escaper of another revision (HEAD unless given), both built here alike.
# Two views: instructions (cachegrind's Ir, exact and repeatable, but a
# vector instruction counts as one) and CPU time (the median of several
# `perf stat -r 20 -e task-clock` series, which the other users of a shared
# machine disturb). Both subtract a run that only builds the text.
# Usage: bash bench/escape_bench.sh [peer-revision] [series]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
peer_rev=${1:-HEAD}
series=${2:-7}
# Escapes of the whole text per timed run: enough that the escaping costs
# well above the noise in building the text, which plain text escapes at a
# fraction of the time the others take.
rounds_of() { if [[ $1 == base64 ]]; then echo 60; else echo 10; fi; }
mib=4
corpora=(json html base64 angles utf8 intl)

work=$(mktemp -d /tmp/qv-escape-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/peer"
git -C "$root" show "$peer_rev:src/json_escape.cpp" >"$work/peer/json_escape.cpp"
git -C "$root" show "$peer_rev:src/json_escape.hpp" >"$work/peer/json_escape.hpp"
cxx=(${CXX:-c++} -std=c++20 -O3 -DNDEBUG)
"${cxx[@]}" -I"$root/src" -o "$work/this" "$root/bench/escape_probe.cpp" "$root/src/json_escape.cpp"
"${cxx[@]}" -I"$work/peer" -o "$work/peer/probe" "$root/bench/escape_probe.cpp" \
  "$work/peer/json_escape.cpp"

# The same bytes out of both, or the figures compare different work.
"$work/this" --hash 1 >"$work/this.hash"
"$work/peer/probe" --hash 1 >"$work/peer.hash"
if ! cmp -s "$work/this.hash" "$work/peer.hash"; then
  echo "the two escapers write different text:" >&2
  diff "$work/peer.hash" "$work/this.hash" >&2 || true
  exit 1
fi

ir() { # probe [--count] corpus rounds
  valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null "$@" "$mib" \
    2>&1 >/dev/null | awk '/I *refs:/ {gsub(",", "", $NF); print $NF}'
}
ms() { # probe corpus rounds: the mean task-clock of 20 runs, in ms
  perf stat -x, -r 20 -e task-clock "$1" "$2" "$3" "$mib" 2>&1 >/dev/null |
    awk -F, '/task-clock/ {print $1}'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

bytes=$((mib << 20))
echo "== escaper: $peer_rev (peer) against the worktree, $mib MiB per text, 64 KiB slices =="
printf "%-7s %12s %12s %7s   %14s %14s %7s\n" corpus "peer Ir/B" "this Ir/B" ratio \
  "peer ns/B" "this ns/B" ratio
for c in "${corpora[@]}"; do
  peer_ir=$(awk -v a="$(ir "$work/peer/probe" "$c" 2)" -v b="$(ir "$work/peer/probe" "$c" 0)" \
    -v n="$bytes" 'BEGIN {print (a - b) / (2 * n)}')
  this_ir=$(awk -v a="$(ir "$work/this" "$c" 2)" -v b="$(ir "$work/this" "$c" 0)" \
    -v n="$bytes" 'BEGIN {print (a - b) / (2 * n)}')
  rounds=$(rounds_of "$c")
  : >"$work/p1" && : >"$work/p0" && : >"$work/t1" && : >"$work/t0"
  for ((s = 0; s < series; s++)); do
    ms "$work/peer/probe" "$c" "$rounds" >>"$work/p1"
    ms "$work/this" "$c" "$rounds" >>"$work/t1"
    ms "$work/peer/probe" "$c" 0 >>"$work/p0"
    ms "$work/this" "$c" 0 >>"$work/t0"
  done
  peer_ns=$(awk -v a="$(median <"$work/p1")" -v b="$(median <"$work/p0")" -v n="$bytes" \
    -v r="$rounds" 'BEGIN {print (a - b) * 1e6 / (r * n)}')
  this_ns=$(awk -v a="$(median <"$work/t1")" -v b="$(median <"$work/t0")" -v n="$bytes" \
    -v r="$rounds" 'BEGIN {print (a - b) * 1e6 / (r * n)}')
  awk -v c="$c" -v pi="$peer_ir" -v ti="$this_ir" -v pn="$peer_ns" -v tn="$this_ns" 'BEGIN {
    printf "%-7s %12.3f %12.3f %7.2f   %14.3f %14.3f %7.2f\n", c, pi, ti, ti / pi, pn, tn, tn / pn }'
done
echo "ratio: this / peer (below 1: the worktree's escaper is cheaper); task-clock: median of $series series of 20 runs"
# The counting pass of a reply sent with its length (a body read whole),
# instructions only.
echo "== the length count (escapedLength), whole texts =="
printf "%-7s %12s %12s %7s\n" corpus "peer Ir/B" "this Ir/B" ratio
for c in "${corpora[@]}"; do
  peer_ir=$(awk -v a="$(ir "$work/peer/probe" --count "$c" 2)" \
    -v b="$(ir "$work/peer/probe" --count "$c" 0)" -v n="$bytes" 'BEGIN {print (a - b) / (2 * n)}')
  this_ir=$(awk -v a="$(ir "$work/this" --count "$c" 2)" -v b="$(ir "$work/this" --count "$c" 0)" \
    -v n="$bytes" 'BEGIN {print (a - b) / (2 * n)}')
  awk -v c="$c" -v pi="$peer_ir" -v ti="$this_ir" 'BEGIN {
    printf "%-7s %12.3f %12.3f %7.2f\n", c, pi, ti, ti / pi }'
done

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan/UBSan) in build/fuzz and
# runs each for a bounded time, starting from its seeds in fuzz/corpus.
#   bash scripts/fuzz.sh            # 15 s per target, as the test command runs it
#   bash scripts/fuzz.sh 600        # a longer run: 10 minutes per target
#   bash scripts/fuzz.sh 600 crontab_fuzz   # one target
# New inputs found go to build/fuzz/corpus/<target>, not into the repository.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-15}
shift || true
dir="$root/build/fuzz"
cmake -S "$root" -B "$dir" -DQV_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" -j"$(nproc)"
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=($(cd "$root/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//'))
fi
for t in "${targets[@]}"; do
  echo "== fuzz $t (${seconds}s) ==" >&2
  mkdir -p "$dir/corpus/$t"
  # -rss_limit_mb bounds a target that leaks; a crash or a broken invariant
  # (abort) stops the run with a failing status and the input in $dir.
  (cd "$dir" && "./fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=1024 -print_final_stats=0 \
    -artifact_prefix="$dir/$t-" "$dir/corpus/$t" "$root/fuzz/corpus/$t" 2>&1 | tail -n 3)
done
echo "fuzzing found nothing in ${#targets[@]} targets" >&2

#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice: in
# the optimised build and in the AddressSanitizer/UBSan build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/bootstrap.sh"
jobs=$(nproc)
echo "== format ==" >&2
(cd "$root" && find src tests bench fuzz -name '*.cpp' -o -name '*.hpp' | sort |
  xargs clang-format --dry-run -Werror)
for config in Release Debug; do
  dir="$root/build/$(echo "$config" | tr '[:upper:]' '[:lower:]')"
  echo "== $config build ==" >&2
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="$config" -DBUILD_TESTING=ON >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
done
echo "== fuzz (15 s per target) ==" >&2
bash "$root/scripts/fuzz.sh" 15
echo "all tests passed in both builds and fuzzing found nothing" >&2

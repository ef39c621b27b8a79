#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite three
# times: in the optimised build, the AddressSanitizer/UBSan build and the
# ThreadSanitizer build. The browser test and the package test run once,
# against the optimised build; each fuzz target runs for a bounded time last.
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
  if [[ "$config" == Release ]]; then
    # The browser and the installed package need only be tried once, with
    # the binary a user would get.
    echo "== browser test ==" >&2
    (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error &&
      QV_AGENT_BINARY="$dir/quorvin-agent" node --test console.test.mjs)
    echo "== package test ==" >&2
    bash "$root/tests/packaging/package_test.sh" "$dir"
  fi
done
# Races between the I/O thread, the workers and the client thread show
# only here; the suite runs once more with every unit built for it.
echo "== ThreadSanitizer build ==" >&2
tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$tsan" -j"$jobs"
(cd "$tsan" && ctest --output-on-failure -j"$jobs" --timeout 300)
echo "== fuzz (15 s per target) ==" >&2
bash "$root/scripts/fuzz.sh" 15
echo "all tests passed in all three builds and fuzzing found nothing" >&2

#!/usr/bin/env bash
# Installs, through apt, whatever the build, the tests and the agent's own
# commands need and the machine lacks. Safe to run again: it installs only
# what is missing.
set -euo pipefail

packages=(
  # build
  g++ make cmake pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libre2-dev
  # loaded by the proxy at its first call (not linked)
  libcurl4 ca-certificates
  # tests
  googletest libgtest-dev clang-format
  # fuzzing: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # proxy tests: HTTPS/HTTP2 target, test certificates, private namespaces
  nginx-light openssl util-linux mount
  # the commands the agent runs
  procps iproute2 lsof net-tools cron
  # browser test: the system's Chromium driven from Node.js (playwright-core
  # comes from the npm registry and brings no browser of its own)
  chromium nodejs
  # packaging test: the user unit's checker
  systemd
)
if [[ "${QV_BOOTSTRAP_BENCH:-0}" == 1 ]]; then
  packages+=(nginx-light wrk libbenchmark-dev curl python3)
fi
# A Node.js build from elsewhere may bring its own npm and conflict with
# Debian's package of it.
if ! command -v npm >/dev/null; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
# No recommends: cron would otherwise pull in a mail server.
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

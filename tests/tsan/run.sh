#!/bin/sh
# Runs a command of the ThreadSanitizer build (the test programs, and through
# them the agent they start). GCC's TSan expects a fixed address layout, so
# address randomisation is turned off for this process and its children with
# setarch; the suppressions come first so that TSAN_OPTIONS from the caller
# (a log_path, say) can add to or override them.
here=$(cd "$(dirname "$0")" && pwd)
TSAN_OPTIONS="suppressions=$here/suppressions.txt second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export TSAN_OPTIONS
exec setarch "$(uname -m)" -R "$@"

#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-test -DKOVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-test -j"$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# In-process tests capture and post input on the virtual backend, never on the
# desktop this runs on; tests on a private Xvfb choose X11 themselves.
export KOVA_PLATFORM=virtual
# Said once, at the start: whether system tests get namespaces of their own.
why=$(scripts/in_namespaces.sh --why)
if [ -n "$why" ]; then
  echo "System tests run one at a time and are skipped while a kova_server_daemon or kova_server_proc runs on this machine: no namespaces of their own ($why)."
else
  echo "System tests run in network and process namespaces of their own."
fi
cd build-test
ctest --output-on-failure -j"$(nproc)" "$@"

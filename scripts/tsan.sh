#!/usr/bin/env bash
# Runs the tests that start threads under ThreadSanitizer:
#   scripts/tsan.sh [TEST_PROGRAM...]   (default: the threaded test programs below)
# Builds only those programs (and the programs they start) with
# -DKOVA_SANITIZE=thread in build-tsan/, apart from the main build, runs each
# with the tests' environment, and exits non-zero when a program fails or
# ThreadSanitizer reports anything; the reports are kept in
# build-tsan/tsan-reports/. Suppressions, each with its reason, are in
# scripts/tsan.supp.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-tsan"
programs=(socket_tests message_tests registry_tests control_session_tests data_session_tests proc_channel_tests
          agent_manager_tests agent_connector_tests usbmux_client_tests)
if [ "$#" -gt 0 ]; then programs=("$@"); fi

"$root/scripts/setup.sh" >/dev/null
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
started=$SECONDS
mkdir -p "$build"
cmake -S "$root" -B "$build" -DKOVA_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_BUILD_BENCH=OFF \
  -DKOVA_WITH_GNOME=OFF "${launcher[@]}" >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
cmake --build "$build" -j"$jobs" --target "${programs[@]}" fake_adb kova_server_proc >/dev/null
echo "tsan.sh: built in $((SECONDS - started))s"

reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports" "$build/test-data"
export KOVA_PLATFORM=virtual KOVA_DATA_DIR="$build/test-data" PATH="$build/fake_adb:$PATH"
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp second_deadlock_stack=1 history_size=4 log_path=$reports/report"
status=0
# Tests that fork a child of the threaded test process to act as another
# user: ThreadSanitizer does not support fork() in a multithreaded program
# (the child may block on the runtime's locks), so they run only in the
# main build.
filter_of() {
  case "$1" in
    agent_manager_tests) echo "-*FromAnotherUser*" ;;
    *) echo "*" ;;
  esac
}
for program in "${programs[@]}"; do
  begun=$SECONDS
  if "$build/bin/$program" --gtest_brief=1 --gtest_filter="$(filter_of "$program")" >"$reports/$program.out" 2>&1; then
    result=passed
  else
    result=FAILED
    status=1
  fi
  echo "tsan.sh: $program: $result in $((SECONDS - begun))s"
done
found=$(cat "$reports"/report.* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
if [ "$found" -gt 0 ]; then
  echo "tsan.sh: $found ThreadSanitizer reports, in $reports/report.*:" >&2
  grep -h -A3 '^WARNING: ThreadSanitizer' "$reports"/report.* | head -60 >&2
  status=1
fi
echo "tsan.sh: done in $((SECONDS - started))s"
exit "$status"

#!/usr/bin/env bash
# Fuzzes every reader of outside input with libFuzzer for a bounded time:
#   scripts/fuzz.sh [SECONDS] [TARGET...]   (default 60 seconds per target, every target)
# Builds the fuzz targets with clang (ASan, UBSan, libFuzzer; -O1 with line
# tables only, which keeps the build short and the stacks readable) from one CMake
# configuration in build-fuzz/ (-DKOVA_FUZZ=ON), apart from the main g++
# build; writes the seed corpora; then runs each target for SECONDS, two at
# a time (one per core, at most two). Exits non-zero when a target finds a
# crash, a leak, a timeout or an abort; the input that caused it is kept in
# build-fuzz/findings/ as crash-*, leak-*, timeout-* or oom-*, with the
# target's log beside it.
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [SECONDS] [TARGET...]  (SECONDS a whole number above 0)" >&2
  exit 2
fi
shift || true

clang=/usr/bin/clang++
if [ ! -x "$clang" ]; then
  echo "fuzz.sh: $clang is not installed; nothing fuzzed (apt-get install clang)"
  exit 0
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
targets=(message_reader_fuzzer device_session_fuzzer usbmux_listen_fuzzer proc_core_fuzzer proc_helper_fuzzer
         agent_manager_fuzzer agent_client_fuzzer adb_output_fuzzer config_loader_fuzzer plist_fuzzer)
if [ "$#" -gt 0 ]; then targets=("$@"); fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
started=$SECONDS
mkdir -p "$build"
echo "fuzz.sh: building in $build"
cmake -S "$root" -B "$build" -DKOVA_FUZZ=ON -DKOVA_BUILD_TESTS=OFF -DKOVA_BUILD_BENCH=OFF -DKOVA_WITH_GNOME=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_C_COMPILER=/usr/bin/clang \
  "${launcher[@]}" >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
cmake --build "$build" -j"$jobs" --target kova_fuzzers fake_adb >/dev/null
echo "fuzz.sh: built in $((SECONDS - started))s"

# Harnesses that start the connection manager look for Android devices with
# `adb` from PATH: the stand-in answers them, so no real adb server is started
# and left running.
export PATH="$build/fake_adb:$PATH"
work="$(mktemp -d /tmp/kova_fuzz_run.XXXXXX)"
trap 'rm -rf "$work"' EXIT
"$build/bin/kova_fuzz_seeds" "$work/corpus"
mkdir -p "$work/corpus/plist_fuzzer"
"$build/bin/plist_seeds" "$work/corpus/plist_fuzzer"
findings="$build/findings"
mkdir -p "$findings"

# Per target: the longest input and a dictionary of the words its format uses.
max_len_of() {
  case "$1" in
    device_session_fuzzer|proc_core_fuzzer|proc_helper_fuzzer|agent_manager_fuzzer|agent_client_fuzzer) echo 16384 ;;
    usbmux_listen_fuzzer) echo 16384 ;;
    *) echo 4096 ;;
  esac
}
dictionary_of() {
  case "$1" in
    plist_fuzzer|usbmux_listen_fuzzer) echo "$root/fuzz/dictionaries/plist.dict" ;;
    config_loader_fuzzer) echo "$root/fuzz/dictionaries/config.dict" ;;
    adb_output_fuzzer) echo "$root/fuzz/dictionaries/adb.dict" ;;
    *) echo "" ;;
  esac
}

run_target() {
  local target="$1" dict options
  dict="$(dictionary_of "$target")"
  options=(-max_total_time="$seconds" -max_len="$(max_len_of "$target")" -timeout=20 -rss_limit_mb=2048
           -print_final_stats=1 -artifact_prefix="$findings/$target-")
  [ -n "$dict" ] && options+=(-dict="$dict")
  if "$build/bin/$target" "${options[@]}" "$work/corpus/$target" >"$work/$target.log" 2>&1; then
    echo "fuzz.sh: $target: $(grep -E '^stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}') runs, no finding"
  else
    cp "$work/$target.log" "$findings/$target.log"
    echo "fuzz.sh: $target FOUND A PROBLEM; log in $findings/$target.log:" >&2
    grep -E 'ERROR|SUMMARY|==[0-9]+==|runtime error|abort|Test unit written' "$work/$target.log" | head -20 >&2
    return 1
  fi
}

echo "fuzz.sh: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
status=0
pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
echo "fuzz.sh: done in $((SECONDS - started))s"
exit "$status"

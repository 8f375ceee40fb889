#!/usr/bin/env bash
# Fuzzes Plist::readPlist with libFuzzer for a bounded time:
#   scripts/fuzz.sh [SECONDS]   (default 60)
# Builds the codec and the fuzzer with clang (ASan, UBSan) in build-fuzz/,
# apart from the main g++ build, seeds a temporary corpus with XML and
# binary lists, and exits non-zero when the fuzzer finds a crash; the input
# that caused it is kept in build-fuzz/ as crash-*, leak-*, timeout-* or oom-*.
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [SECONDS]  (a whole number above 0)" >&2
  exit 2
fi

clang=/usr/bin/clang++
if [ ! -x "$clang" ]; then
  echo "fuzz.sh: $clang is not installed; nothing fuzzed (apt-get install clang)"
  exit 0
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
codec="$root/libs/plistcpp"
build="$root/build-fuzz"
mkdir -p "$build"

common=(-std=c++17 -g -Wall -Wextra -I"$codec")
sources=("$codec"/*.cpp)
echo "fuzz.sh: building in $build"
"$clang" "${common[@]}" -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${sources[@]}" "$codec/fuzz/plist_fuzzer.cpp" -lpugixml -o "$build/plist_fuzzer" &
fuzzer_build=$!
"$clang" "${common[@]}" -O1 "${sources[@]}" "$codec/fuzz/plist_seeds.cpp" -lpugixml -o "$build/plist_seeds"
wait "$fuzzer_build"

corpus="$(mktemp -d /tmp/plist_fuzz_corpus.XXXXXX)"
trap 'rm -rf "$corpus"' EXIT
"$build/plist_seeds" "$corpus"
cat >"$corpus.dict" <<'EOF'
"bplist00"
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
"<plist version=\"1.0\">"
"</plist>"
"<dict>"
"</dict>"
"<key>"
"</key>"
"<array>"
"</array>"
"<string>"
"</string>"
"<integer>"
"</integer>"
"<real>"
"</real>"
"<data>"
"</data>"
"<date>"
"</date>"
"<true/>"
"<false/>"
"&amp;"
"2001-01-01T00:00:00Z"
"\x5F\x10"
"\x4F\x13"
"\xAF\x11"
"\xDF\x10"
"\x62\xD8\x3D"
"\x22\x3F\xC0\x00\x00"
"\x33\x41"
EOF
trap 'rm -rf "$corpus" "$corpus.dict"' EXIT
echo "fuzz.sh: $(ls "$corpus" | wc -l) seeds, fuzzing for ${seconds}s"

status=0
"$build/plist_fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/" -dict="$corpus.dict" "$corpus" || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzz.sh: the fuzzer found a problem (exit status $status); see the input saved in $build/" >&2
  exit 1
fi
echo "fuzz.sh: no crash in ${seconds}s"

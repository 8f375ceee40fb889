#!/usr/bin/env bash
# Sets up, builds and runs the system in the foreground (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
# An unprivileged user cannot write the system's data folder: keep logs and
# configuration in the user's own folder instead.
if [ -z "${KOVA_DATA_DIR:-}" ] && ! mkdir -p /usr/local/corvane/Slatework 2>/dev/null; then
  export KOVA_DATA_DIR="${XDG_STATE_HOME:-$HOME/.local/state}/kova"
fi
echo "data folder: ${KOVA_DATA_DIR:-/usr/local/corvane/Slatework} (logs: kova_server_daemon-0.log, -1.log)"
exec build/bin/kova_server_daemon

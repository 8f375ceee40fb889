#!/usr/bin/env bash
# Sets up, builds and runs the system in the foreground (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
# The programs choose the data folder themselves (the system's where it can be
# written, else ~/.local/state/slatework); the daemon logs the one it uses.
exec build/bin/kova_server_daemon

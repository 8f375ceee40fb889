#!/usr/bin/env bash
# Builds the Debian package from an existing build: scripts/package.sh [BUILD_DIR]
# (default: build). The .deb lands in BUILD_DIR/package/.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "no build in $build: build first (cmake -S . -B $build && cmake --build $build)" >&2
  exit 1
fi
# The package keeps every deliverable together below /usr/lib/kova. A build
# configured with another folder is re-generated (nothing is recompiled).
install_dir="$(sed -n 's/^KOVA_INSTALL_DIR:STRING=//p' "$build/CMakeCache.txt")"
if [ "$install_dir" != "lib/kova" ]; then
  echo "package.sh: setting KOVA_INSTALL_DIR=lib/kova in $build (was '$install_dir')"
  cmake -S . -B "$build" -DKOVA_INSTALL_DIR=lib/kova >/dev/null
fi
cpack --config "$build/CPackConfig.cmake" -B "$build/package" >"$build/package.log" 2>&1 || {
  cat "$build/package.log" >&2
  exit 1
}
rm -rf "$build/package/_CPack_Packages"  # the staging copy of every file
ls -1t "$build"/package/*.deb | head -n 1

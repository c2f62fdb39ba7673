#!/usr/bin/env bash
# Sets up, builds everything and runs every test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${CORLITH_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/build.sh"
cd "$BUILD"
ctest --output-on-failure -j"$(nproc)" --timeout 600
# With CORLITH_FUZZ_SECONDS set, also builds the fuzz targets (clang) and runs each that long.
if [ "${CORLITH_FUZZ_SECONDS:-0}" != 0 ]; then
  "$ROOT/scripts/fuzz.sh" "$CORLITH_FUZZ_SECONDS"
fi

#!/usr/bin/env bash
# Configures (once) and builds into ${CORLITH_BUILD_DIR:-build}. Extra arguments are ninja targets.
# CORLITH_JOBS=N caps the compile jobs (ninja's default is the core count plus two).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${CORLITH_BUILD_DIR:-$ROOT/build}"
MLX_DIR="$("$ROOT/scripts/setup.sh" | tail -n 1)"
# Paths under the checkout are hashed relative to it, so a fresh clone reuses the cache.
export CCACHE_BASEDIR="$ROOT"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DMLX_DIR="$MLX_DIR" ${CORLITH_CMAKE_ARGS:-} >&2
fi
cmake --build "$BUILD" -- ${CORLITH_JOBS:+-j"$CORLITH_JOBS"} "$@" >&2

#!/usr/bin/env bash
# Installs everything the build needs on a fresh Debian machine. Safe to run again: each step
# checks first. Prints the MLX CMake folder on its last line. clang-16 (with its sanitizer and
# libFuzzer runtimes) builds the fuzz targets: older clangs reject lambdas that capture structured
# bindings.
set -euo pipefail
CACHE_DIR="${CORLITH_CACHE_DIR:-$HOME/.cache/corlith}"
MLX_VERSION="0.32.4"
mkdir -p "$CACHE_DIR"

need_apt=()
for pkg in build-essential cmake ninja-build ccache pkg-config python3-venv \
           libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev \
           libutf8proc-dev libpcre2-dev libstb-dev libopenblas-dev \
           clang-16 libclang-rt-16-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "setup: installing ${need_apt[*]}" >&2
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}") >&2
fi

PY="${PYTHON:-python3}"
VENV="$CACHE_DIR/venv-mlx"
if ! "$VENV/bin/python" -c "import mlx.core, sys; sys.exit(0 if mlx.core.__version__ == '$MLX_VERSION' else 1)" 2>/dev/null; then
  echo "setup: installing mlx[cpu]==$MLX_VERSION into $VENV" >&2
  "$PY" -m venv "$VENV" >&2
  "$VENV/bin/pip" install -q "mlx[cpu]==$MLX_VERSION" >&2
fi
dir="$("$VENV/bin/python" -m mlx --cmake-dir)"
# Some wheels name the package root rather than the CMake config folder.
[ -f "$dir/MLXConfig.cmake" ] || dir="$dir/share/cmake/MLX"
echo "$dir"

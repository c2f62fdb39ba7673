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
           libutf8proc-dev libpcre2-dev libstb-dev libopenblas-dev libjemalloc-dev \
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
# The end-to-end check of guided output validates the real model's answers against their schemas.
if ! "$VENV/bin/python" -c "import jsonschema" 2>/dev/null; then
  echo "setup: installing jsonschema into $VENV" >&2
  "$VENV/bin/pip" install -q "jsonschema==4.26.0" >&2
fi
# xgrammar's C++ core is built from its pinned source distribution inside our CMake build.
XGRAMMAR_VERSION="0.1.30"
XGRAMMAR_SHA256="d732310e9250bbf31bd7566c869db9b863bfac99205d06c92657b6febd1dba12"
XGRAMMAR_DIR="$CACHE_DIR/xgrammar-$XGRAMMAR_VERSION"
if [ ! -f "$XGRAMMAR_DIR/.complete" ]; then
  sdist="$CACHE_DIR/xgrammar-$XGRAMMAR_VERSION.tar.gz"
  if [ ! -f "$sdist" ] || ! echo "$XGRAMMAR_SHA256  $sdist" | sha256sum -c --status; then
    echo "setup: fetching the xgrammar $XGRAMMAR_VERSION source distribution" >&2
    tmp="$(mktemp -d)"
    "$VENV/bin/pip" download -q --no-deps --no-binary :all: -d "$tmp" "xgrammar==$XGRAMMAR_VERSION" >&2
    mv "$tmp/xgrammar-$XGRAMMAR_VERSION.tar.gz" "$sdist"
    rm -rf "$tmp"
  fi
  if ! echo "$XGRAMMAR_SHA256  $sdist" | sha256sum -c --status; then
    echo "setup: xgrammar-$XGRAMMAR_VERSION.tar.gz does not have the pinned sha256" >&2
    exit 1
  fi
  rm -rf "$XGRAMMAR_DIR"
  tar -xzf "$sdist" -C "$CACHE_DIR"
  touch "$XGRAMMAR_DIR/.complete"
fi

dir="$("$VENV/bin/python" -m mlx --cmake-dir)"
# Some wheels name the package root rather than the CMake config folder.
[ -f "$dir/MLXConfig.cmake" ] || dir="$dir/share/cmake/MLX"
echo "$dir"

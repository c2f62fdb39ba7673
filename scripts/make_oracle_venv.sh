#!/usr/bin/env bash
# Makes the Python environment the oracle scripts (scripts/oracle/) run in, from the pinned
# scripts/oracle/requirements.txt. Usage: scripts/make_oracle_venv.sh [folder]
# (default ~/.cache/corlith/venv-oracle). Safe to run again: an environment already made from
# the same requirements is kept. Prints the folder on its last line.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CACHE_DIR="${CORLITH_CACHE_DIR:-$HOME/.cache/corlith}"
VENV="${1:-$CACHE_DIR/venv-oracle}"
REQUIREMENTS="$ROOT/scripts/oracle/requirements.txt"
PY="${PYTHON:-python3}"
# Written last, so a half-made environment is never taken for a finished one.
STAMP="$VENV/corlith-requirements.txt"
if [ -x "$VENV/bin/python" ] && cmp -s "$REQUIREMENTS" "$STAMP"; then
  echo "$VENV"
  exit 0
fi
echo "oracle: installing scripts/oracle/requirements.txt into $VENV" >&2
rm -rf "$VENV"
"$PY" -m venv "$VENV" >&2
"$VENV/bin/pip" install -q --no-cache-dir -r "$REQUIREMENTS" >&2
"$VENV/bin/python" -c "import torch, transformers, tokenizers, peft, jinja2, safetensors, numpy, gguf, sentencepiece" >&2
cp "$REQUIREMENTS" "$STAMP"
echo "$VENV"

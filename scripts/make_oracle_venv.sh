#!/usr/bin/env bash
# Makes the Python environment the oracle scripts (scripts/oracle/) run in, from the pinned
# scripts/oracle/requirements.txt. Usage: scripts/make_oracle_venv.sh [folder]
# (default ~/.cache/corlith/venv-oracle). An environment that already holds every pinned
# version is kept as it is. Prints the folder on its last line.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CACHE_DIR="${CORLITH_CACHE_DIR:-$HOME/.cache/corlith}"
VENV="${1:-$CACHE_DIR/venv-oracle}"
REQUIREMENTS="$ROOT/scripts/oracle/requirements.txt"
PY="${PYTHON:-python3}"

# Package names compare as pip writes them in either spelling (Jinja2, huggingface_hub).
normalised() { tr 'A-Z_' 'a-z-'; }
satisfied() {
  [ -x "$VENV/bin/python" ] || return 1
  local frozen
  frozen="$("$VENV/bin/python" -m pip freeze 2>/dev/null | normalised)" || return 1
  grep -Ev '^[[:space:]]*(#|$)' "$REQUIREMENTS" | normalised | while read -r pin; do
    grep -qxF "$pin" <<<"$frozen" || exit 1
  done
}

if satisfied; then
  echo "$VENV"
  exit 0
fi
# Only an environment is ever replaced: a folder of anything else is left alone.
if [ -e "$VENV" ] && [ ! -f "$VENV/pyvenv.cfg" ] && [ -n "$(ls -A "$VENV" 2>/dev/null)" ]; then
  echo "oracle: $VENV holds something other than a Python environment; not replacing it" >&2
  exit 1
fi
echo "oracle: installing scripts/oracle/requirements.txt into $VENV" >&2
rm -rf "$VENV"
"$PY" -m venv "$VENV" >&2
"$VENV/bin/pip" install -q --no-cache-dir -r "$REQUIREMENTS" >&2
"$VENV/bin/python" -c "import torch, transformers, tokenizers, peft, jinja2, safetensors, numpy, gguf, sentencepiece" >&2
satisfied || { echo "oracle: $VENV does not hold the pinned versions" >&2; exit 1; }
echo "$VENV"

#!/usr/bin/env bash
# Builds CorlithMLX and sends it one chat request.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${CORLITH_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/build.sh" CorlithMLX
MODEL="${CORLITH_MODEL_DIR:-/nonexistent-model}"
REQ=$(printf '{"snapshot":"%s","messages":[{"role":"user","content":"What is the capital of France?"}],"context":2048,"max_tokens":64}' "$MODEL")
echo "$REQ" | "$BUILD/CorlithMLX" --stdio

#!/usr/bin/env bash
# Runs fm-executor-demo on the real small model: a schema answer must stream JSON that validates
# against the schema and end with usage; a required weather call must give one tool-call event
# whose arguments validate against the tool's parameters. Exit 77 (skipped) without the model.
set -euo pipefail
demo="$1"
data="$2"
if [ -z "${CORLITH_SMOLLM2_DIR:-}" ]; then echo "CORLITH_SMOLLM2_DIR is not set"; exit 77; fi
cache="${CORLITH_CACHE_DIR:-$HOME/.cache/corlith}"
python=""
for candidate in "${CORLITH_ORACLE_PYTHON:-}" "$cache/venv-oracle/bin/python" "$cache/venv-mlx/bin/python"; do
  if [ -n "$candidate" ] && "$candidate" -c "import jsonschema" 2>/dev/null; then python="$candidate"; break; fi
done
if [ -z "$python" ]; then echo "no python with jsonschema (scripts/setup.sh installs it)"; exit 77; fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
"$demo" --model "$CORLITH_SMOLLM2_DIR" --request "$data/smollm2_schema_request.json" > "$out/schema.jsonl"
"$demo" --model "$CORLITH_SMOLLM2_DIR" --request "$data/smollm2_weather_request.json" > "$out/weather.jsonl"
"$python" "$data/../validate_events.py" "$data" "$out/schema.jsonl" "$out/weather.jsonl"

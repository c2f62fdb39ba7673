#!/usr/bin/env bash
# Sets everything up, then asks CorlithMLX one chat question with the bundled small model and
# prints the JSON lines followed by the answer as text.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${CORLITH_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/build.sh" CorlithMLX
MODEL="${CORLITH_MODEL_DIR:-$("$ROOT/scripts/setup_model.sh" | tail -n 1)}"
QUESTION="${1:-What is the capital of France?}"
REQ=$(MODEL="$MODEL" QUESTION="$QUESTION" python3 -c 'import json, os; print(json.dumps({"snapshot": os.environ["MODEL"], "messages": [{"role": "user", "content": os.environ["QUESTION"]}], "context": 2048, "max_tokens": 128}))')
OUT=$(echo "$REQ" | "$BUILD/CorlithMLX" --stdio)
echo "$OUT"
echo "---"
echo "$OUT" | python3 -c '
import json, sys
text = []
for line in sys.stdin:
    ev = json.loads(line)
    if ev["event"] == "text":
        text.append(ev["text"])
    elif ev["event"] == "done":
        print("".join(text))
        print("[%s: %d prompt tokens, %d completion tokens]" % (ev["finish_reason"], ev["prompt_tokens"], ev["completion_tokens"]))
    elif ev["event"] == "error":
        print("".join(text))
        print("[error %s: %s]" % (ev["code"], ev["message"]))
'

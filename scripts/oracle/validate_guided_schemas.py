"""Checks the schema-guided outputs of the tiny random Qwen3 run with the `jsonschema` package.

Runs the guided test binary with CORLITH_GUIDED_SCHEMA_OUTPUTS set, then validates every output
against its schema. Run with the oracle venv from the repository root after a build:
  python scripts/oracle/validate_guided_schemas.py [build/tests/guided/guided_tests]
"""
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

binary = sys.argv[1] if len(sys.argv) > 1 else "build/tests/guided/guided_tests"
with tempfile.TemporaryDirectory() as scratch:
    path = os.path.join(scratch, "outputs.json")
    subprocess.run([binary, "--gtest_filter=GuidedSchemas.*"], check=True,
                   env=dict(os.environ, CORLITH_GUIDED_SCHEMA_OUTPUTS=path))
    runs = json.load(open(path))

failures = 0
for run in runs:
    try:
        jsonschema.validate(json.loads(run["output"]), run["schema"])
    except (ValueError, jsonschema.ValidationError) as error:
        failures += 1
        print("INVALID:", json.dumps(run["schema"]), repr(run["output"]), error, file=sys.stderr)
print(f"{len(runs) - failures} of {len(runs)} outputs validate")
sys.exit(1 if failures or len(runs) != 20 else 0)

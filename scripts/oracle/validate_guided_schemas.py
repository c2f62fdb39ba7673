"""Checks guided outputs with the `jsonschema` package.

Runs a test binary with CORLITH_GUIDED_SCHEMA_OUTPUTS set, then validates every output it wrote
against its schema. Run with a Python that has `jsonschema` (~/.cache/corlith/venv-mlx, which
scripts/setup.sh makes) from the repository root after a build:

  python scripts/oracle/validate_guided_schemas.py [build/tests/guided/guided_tests]
      the tiny random Qwen3's twenty schema outputs (GuidedSchemas.*)
  python scripts/oracle/validate_guided_schemas.py --smollm2 [build/tests/fmexec/fmexec_tests]
      the bundled SmolLM2's schema suite at 3 x and 1.2 x each answer's length
      (SmolLM2Guided.Every*; needs the model folder, scripts/setup_model.sh); an output marked
      incomplete counts as a failure
"""
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

args = sys.argv[1:]
smollm2 = "--smollm2" in args
args = [a for a in args if a != "--smollm2"]
if smollm2:
    binary = args[0] if args else "build/tests/fmexec/fmexec_tests"
    test_filter, expected = "SmolLM2Guided.EverySchema*", None
else:
    binary = args[0] if args else "build/tests/guided/guided_tests"
    test_filter, expected = "GuidedSchemas.*", 20

with tempfile.TemporaryDirectory() as scratch:
    path = os.path.join(scratch, "outputs.json")
    subprocess.run([binary, "--gtest_filter=" + test_filter], check=True, stdout=subprocess.DEVNULL,
                   env=dict(os.environ, CORLITH_GUIDED_SCHEMA_OUTPUTS=path))
    if not os.path.exists(path):
        print("the test wrote no outputs (skipped?)")
        sys.exit(77)
    runs = json.load(open(path))

failures = 0
for run in runs:
    label = f'{run["name"]} at limit {run["limit"]}: ' if "name" in run else ""
    try:
        if run.get("incomplete"):
            raise ValueError("incompleteOutput")
        jsonschema.validate(json.loads(run["output"]), run["schema"])
        if label:
            print(label + "valid")
    except (ValueError, jsonschema.ValidationError) as error:
        failures += 1
        print("INVALID:", label, json.dumps(run["schema"]), repr(run["output"]), error, file=sys.stderr)
print(f"{len(runs) - failures} of {len(runs)} outputs validate")
sys.exit(1 if failures or (expected is not None and len(runs) != expected) else 0)

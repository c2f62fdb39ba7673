"""Reference logits for the tiny model folders, computed by the `transformers` package on
PyTorch's CPU (used only as an oracle).

For each recipe of tests/models/data/recipes.json it writes the float32 folder of
make_tiny_model.write_fp32_folder into a temporary directory, runs the 16-token prompt of
PROMPT through it and stores the logits [16, vocab] in tests/models/data/<name>/reference_logits.json.
The oracle knows "acereason" folders as "qwen2" (the same architecture).

Run with the oracle venv: python scripts/oracle/reference_logits.py
"""
import json
import pathlib
import sys
import tempfile

import numpy as np
import torch
from transformers import AutoModelForCausalLM

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402

PROMPT = [(7 * i + 3) % 256 for i in range(16)]
ORACLE_TYPES = {"acereason": "qwen2"}


def logits_for(recipe):
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp) / recipe["name"]
        r = json.loads(json.dumps(recipe))
        r["config"]["model_type"] = ORACLE_TYPES.get(r["config"]["model_type"], r["config"]["model_type"])
        tiny.write_fp32_folder(r, folder)
        model = AutoModelForCausalLM.from_pretrained(str(folder), dtype=torch.float32)
        model.eval()
        with torch.no_grad():
            out = model(torch.tensor([PROMPT]), use_cache=False).logits[0].numpy()
        return out.astype(np.float32)


if __name__ == "__main__":
    only = set(sys.argv[1:])
    for recipe in tiny.recipes():
        if only and recipe["name"] not in only:
            continue
        logits = logits_for(recipe)
        target = tiny.DATA / recipe["name"] / "reference_logits.json"
        rows = [[float("%.7g" % v) for v in row] for row in logits.tolist()]
        target.write_text(json.dumps({"prompt": PROMPT, "logits": rows}, separators=(",", ":")) + "\n")
        print(target, logits.shape, float(np.abs(logits).max()))

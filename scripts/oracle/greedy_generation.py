"""Greedy generations of the tiny model folders, computed by `transformers` on PyTorch's CPU
(used only as an oracle): 32 new tokens after a fixed 8-token prompt, float32 weights.

Writes tests/generation/data/greedy_generation.json: per folder the prompt, the generated ids
and the smallest gap between the best and second-best logit over the 32 steps (a small gap
would make the comparison depend on rounding).

Run with the oracle venv: python scripts/oracle/greedy_generation.py
"""
import json
import pathlib
import sys
import tempfile

import torch
from transformers import AutoModelForCausalLM

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402
from reference_logits import ORACLE_TYPES  # noqa: E402

NAMES = ["llama_tied", "qwen3_untied"]
PROMPT = [11, 42, 7, 200, 99, 3, 150, 64]
NEW_TOKENS = 32
TARGET = pathlib.Path(__file__).resolve().parents[2] / "tests/generation/data/greedy_generation.json"


def generation_for(recipe):
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp) / recipe["name"]
        r = json.loads(json.dumps(recipe))
        r["config"]["model_type"] = ORACLE_TYPES.get(r["config"]["model_type"], r["config"]["model_type"])
        tiny.write_fp32_folder(r, folder)
        model = AutoModelForCausalLM.from_pretrained(str(folder), dtype=torch.float32)
        model.eval()
        with torch.no_grad():
            out = model.generate(torch.tensor([PROMPT]), do_sample=False, max_new_tokens=NEW_TOKENS,
                                 min_new_tokens=NEW_TOKENS, eos_token_id=None, pad_token_id=0,
                                 output_scores=True, return_dict_in_generate=True)
        ids = out.sequences[0, len(PROMPT):].tolist()
        gap = min(float((s[0].topk(2).values[0] - s[0].topk(2).values[1])) for s in out.scores)
        return ids, gap


if __name__ == "__main__":
    result = {}
    for recipe in tiny.recipes():
        if recipe["name"] not in NAMES:
            continue
        ids, gap = generation_for(recipe)
        result[recipe["name"]] = {"prompt": PROMPT, "tokens": ids, "minimumGap": round(gap, 6)}
        print(recipe["name"], ids, gap)
    TARGET.write_text(json.dumps(result, indent=1) + "\n")

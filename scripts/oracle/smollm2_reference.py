"""Reference logits of the bundled SmolLM2-135M folder (scripts/setup_model.sh) from the
`transformers` package on PyTorch's CPU, in float32, for a fixed 12-token prompt: the last
position's full logits row is summarised by its 10 largest entries and a few fixed ids.

Run with the oracle venv: python scripts/oracle/smollm2_reference.py [folder]
"""
import json
import pathlib
import sys

import torch
from transformers import AutoModelForCausalLM

ROOT = pathlib.Path(__file__).resolve().parents[2]
folder = sys.argv[1] if len(sys.argv) > 1 else str(pathlib.Path.home() / ".cache/corlith/models/smollm2-135m-instruct")
PROMPT = [1, 9690, 198, 2683, 359, 253, 5356, 5646, 11173, 30, 2, 198]
FIXED = [0, 1, 2, 17, 198, 1000, 30000, 49151]

model = AutoModelForCausalLM.from_pretrained(folder, dtype=torch.float32)
model.eval()
with torch.no_grad():
    logits = model(torch.tensor([PROMPT]), use_cache=False).logits[0].float()
last = logits[-1]
top = torch.topk(last, 10)
out = {
    "prompt": PROMPT,
    "top_ids": top.indices.tolist(),
    "top_logits": [float("%.7g" % v) for v in top.values.tolist()],
    "fixed_ids": FIXED,
    "fixed_logits": [float("%.7g" % last[i].item()) for i in FIXED],
    "first_position_fixed_logits": [float("%.7g" % logits[0][i].item()) for i in FIXED],
}
target = ROOT / "tests/models/data/smollm2_reference.json"
target.write_text(json.dumps(out) + "\n")
print(target, out["top_ids"][:3])

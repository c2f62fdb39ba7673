"""Oracle data for the LoRA tests (tests/lora/data/), computed with PyTorch, `transformers` and
`peft` on the CPU (test oracles only).

- peft_llama/: the tiny "llama_tied" model adapted by `peft` (rank 4, alpha 8, random non-zero
  factors on q_proj, v_proj and mlp.down_proj) and saved with save_pretrained, plus
  peft_llama_logits.json: the adapted model's logits for the reference prompt.
- qwen3_loss.json: the masked next-token loss of the float "qwen3_untied" model over a batch of
  two texts (3 and 5 tokens, right-padded with id 0), with the lengths counting full texts.

Run with the oracle venv: python scripts/oracle/tiny_lora.py
"""
import json
import pathlib
import shutil
import sys
import tempfile

import numpy as np
import torch
from peft import LoraConfig, get_peft_model
from transformers import AutoModelForCausalLM

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402
from reference_logits import ORACLE_DEFAULTS, PROMPT  # noqa: E402

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/lora/data"


def recipe(name):
    r = next(r for r in tiny.recipes() if r["name"] == name)
    r = json.loads(json.dumps(r))
    for key, value in ORACLE_DEFAULTS.get(r["config"]["model_type"], {}).items():
        r["config"].setdefault(key, value)
    return r


def load(name, tmp):
    folder = pathlib.Path(tmp) / name
    tiny.write_fp32_folder(recipe(name), folder)
    model = AutoModelForCausalLM.from_pretrained(str(folder), dtype=torch.float32)
    model.eval()
    return model


def rows(a):
    return [[float("%.8g" % v) for v in row] for row in a.tolist()]


def peft_llama(tmp):
    torch.manual_seed(11)
    model = load("llama_tied", tmp)
    config = LoraConfig(r=4, lora_alpha=8, lora_dropout=0.0, init_lora_weights=False,
                        target_modules=["q_proj", "v_proj", "down_proj"])
    adapted = get_peft_model(model, config)
    adapted.eval()
    target = OUT / "peft_llama"
    if target.exists():
        shutil.rmtree(target)
    adapted.save_pretrained(str(target))
    (target / "README.md").unlink(missing_ok=True)
    saved = json.loads((target / "adapter_config.json").read_text())
    saved["base_model_name_or_path"] = "llama_tied"
    (target / "adapter_config.json").write_text(json.dumps(saved, indent=2, sort_keys=True) + "\n")
    with torch.no_grad():
        logits = adapted(torch.tensor([PROMPT]), use_cache=False).logits[0].numpy()
    (OUT / "peft_llama_logits.json").write_text(
        json.dumps({"prompt": PROMPT, "logits": rows(logits.astype(np.float32))}, separators=(",", ":")) + "\n")
    print(target, logits.shape)


def qwen3_loss(tmp):
    model = load("qwen3_untied", tmp)
    texts = [[5, 17, 200], [9, 31, 77, 140, 3]]
    lengths = [len(t) for t in texts]
    longest = max(lengths)
    batch = torch.zeros((len(texts), longest), dtype=torch.long)
    for i, t in enumerate(texts):
        batch[i, : len(t)] = torch.tensor(t)
    inputs, targets = batch[:, :-1], batch[:, 1:]
    with torch.no_grad():
        logits = model(inputs, use_cache=False).logits.float()
    ce = torch.nn.functional.cross_entropy(logits.reshape(-1, logits.shape[-1]), targets.reshape(-1),
                                           reduction="none").reshape(targets.shape)
    mask = torch.arange(inputs.shape[1])[None, :] < torch.tensor(lengths)[:, None]
    tokens = int(mask.sum())
    loss = float((ce * mask).sum() / tokens)
    (OUT / "qwen3_loss.json").write_text(
        json.dumps({"texts": texts, "loss": loss, "tokens": tokens}) + "\n")
    print("loss", loss, "tokens", tokens)


if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        peft_llama(tmp)
        qwen3_loss(tmp)

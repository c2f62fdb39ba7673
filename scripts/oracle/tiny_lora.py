"""Oracle data for the LoRA tests (tests/lora/data/), computed with PyTorch, `transformers` and
`peft` on the CPU (test oracles only).

- peft_llama/: the tiny "llama_tied" model adapted by `peft` (rank 4, alpha 8, random non-zero
  factors on q_proj, v_proj and mlp.down_proj) and saved with save_pretrained, plus
  peft_llama_logits.json: the adapted model's logits for the reference prompt.
- peft_llama_<variant>/ and peft_llama_<variant>_logits.json: the same model and prompt under
  adapters that scale differently per module: "rslora" (use_rslora, alpha / sqrt(r)),
  "rank_pattern" and "alpha_pattern" (per-module r and alpha chosen by peft's own key matching,
  first matching key of the file's order), and "patterns_rslora" (both patterns with rsLoRA).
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
from reference_logits import PROMPT  # noqa: E402

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/lora/data"


def recipe(name):
    r = next(r for r in tiny.recipes() if r["name"] == name)
    r = json.loads(json.dumps(r))
    return r


def load(name, tmp):
    folder = pathlib.Path(tmp) / name
    tiny.write_fp32_folder(recipe(name), folder)
    model = AutoModelForCausalLM.from_pretrained(str(folder), dtype=torch.float32)
    model.eval()
    return model


def rows(a):
    return [[float("%.8g" % v) for v in row] for row in a.tolist()]


def save_adapted(tmp, name, seed, **options):
    torch.manual_seed(seed)
    model = load("llama_tied", tmp)
    config = LoraConfig(lora_dropout=0.0, init_lora_weights=False,
                        target_modules=["q_proj", "v_proj", "down_proj"], **options)
    adapted = get_peft_model(model, config)
    adapted.eval()
    target = OUT / name
    if target.exists():
        shutil.rmtree(target)
    adapted.save_pretrained(str(target))
    (target / "README.md").unlink(missing_ok=True)
    saved = json.loads((target / "adapter_config.json").read_text())
    saved["base_model_name_or_path"] = "llama_tied"
    # Top-level keys sorted; the patterns keep their order, which decides the first match.
    saved = {key: saved[key] for key in sorted(saved)}
    (target / "adapter_config.json").write_text(json.dumps(saved, indent=2) + "\n")
    with torch.no_grad():
        logits = adapted(torch.tensor([PROMPT]), use_cache=False).logits[0].numpy()
    (OUT / (name + "_logits.json")).write_text(
        json.dumps({"prompt": PROMPT, "logits": rows(logits.astype(np.float32))}, separators=(",", ":")) + "\n")
    print(target, logits.shape)


def peft_llama(tmp):
    save_adapted(tmp, "peft_llama", 11, r=4, lora_alpha=8)


def peft_variants(tmp):
    # Keys are peft's regular expressions, matched against the module's whole name from the
    # model's root: the first key of the dict that matches a suffix after a dot wins.
    rank_pattern = {"model.layers.1.mlp.down_proj": 6, "v_proj": 2, "layers\\.[0-9]+\\.mlp\\..*": 3}
    alpha_pattern = {"layers.0.self_attn.q_proj": 32, "q_proj": 2, "down_proj": 5}
    save_adapted(tmp, "peft_llama_rslora", 12, r=4, lora_alpha=8, use_rslora=True)
    save_adapted(tmp, "peft_llama_rank_pattern", 13, r=4, lora_alpha=8, rank_pattern=rank_pattern)
    save_adapted(tmp, "peft_llama_alpha_pattern", 14, r=4, lora_alpha=8, alpha_pattern=alpha_pattern)
    save_adapted(tmp, "peft_llama_patterns_rslora", 15, r=4, lora_alpha=8, use_rslora=True,
                 rank_pattern=rank_pattern, alpha_pattern=alpha_pattern)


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
        peft_variants(tmp)
        qwen3_loss(tmp)

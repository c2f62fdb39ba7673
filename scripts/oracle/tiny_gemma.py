"""Tiny Gemma, Gemma 2 and Gemma 3 folders with the oracle's logits, for tests/gemma/.

For each recipe below this writes tests/gemma/data/<name>/: config.json (with "quantization":
group size 32, 4 bits), model.safetensors (4-bit weights on the 4-bit grid, drawn as
make_tiny_model.py draws them) and reference_logits.json (the `transformers` package's logits on
PyTorch's CPU for the float32 folder, 16-token prompt; Gemma 2's sliding layers, every other
one from the first, see 8 positions). The "gemma2" folder also gets
bounded_cache_reference.json: the same model with every layer limited to an 8-token window, for
a 25-token sequence (what a capacity-8 rotating cache lets each position see).

The "gemma3" recipe is the layout of a checkpoint holding more than the language model: the
configuration under "text_config" beside a top-level "vocab_size" that must be ignored, weights
under "language_model." with 8 extra embedding rows and a stray vision tensor, no "lm_head". The
oracle runs the equivalent flat "gemma3_text" folder.

Oracle set-up: the folders' own activation (the tanh GELU these configurations default to);
eager attention (the soft-cap); hidden sizes whose square root is exact in bfloat16.

Run with the oracle venv: python scripts/oracle/tiny_gemma.py
"""
import json
import pathlib
import sys
import tempfile

import numpy as np
import torch
from safetensors.numpy import save_file
from transformers import AutoModelForCausalLM

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/gemma/data"
PROMPT = [(7 * i + 3) % 256 for i in range(16)]
BOUNDED_PROMPT = [(11 * i + 5) % 256 for i in range(25)]
BOUNDED_WINDOW = 8
EXTRA_VOCAB_ROWS = 8

COMMON = {"hidden_size": 64, "intermediate_size": 96, "vocab_size": 256, "rms_norm_eps": 1e-6}

RECIPES = [
    {"name": "gemma", "seed": 11, "config": dict(
        COMMON, model_type="gemma", num_hidden_layers=2, num_attention_heads=4,
        num_key_value_heads=1, head_dim=32)},
    {"name": "gemma2", "seed": 12, "config": dict(
        COMMON, model_type="gemma2", num_hidden_layers=2, num_attention_heads=4,
        num_key_value_heads=2, head_dim=16, rope_theta=10000.0, query_pre_attn_scalar=16,
        attn_logit_softcapping=1.5, final_logit_softcapping=0.75, sliding_window=8)},
    {"name": "gemma3_text", "seed": 13, "config": dict(
        COMMON, model_type="gemma3_text", num_hidden_layers=4, num_attention_heads=4,
        num_key_value_heads=2, head_dim=32, query_pre_attn_scalar=32, rope_theta=1000000.0,
        rope_local_base_freq=10000.0, sliding_window=6, sliding_window_pattern=2,
        max_position_embeddings=256, rope_scaling={"rope_type": "linear", "factor": 8.0})},
    {"name": "gemma3", "seed": 14, "nested": True, "config": dict(
        COMMON, model_type="gemma3_text", num_hidden_layers=3, num_attention_heads=2,
        num_key_value_heads=1, head_dim=32, query_pre_attn_scalar=24, sliding_window=4,
        sliding_window_pattern=3, max_position_embeddings=128)},
]

# Keys the oracle needs that the runtime's configurations do not read, by recipe.
ORACLE_EXTRAS = {
    "gemma2": {"head_dim": 16},
    "gemma3_text": {"tie_word_embeddings": False},
}


def shapes(recipe):
    c = recipe["config"]
    t, h, hd = c["model_type"], c["hidden_size"], c["head_dim"]
    heads, kv, inter = c["num_attention_heads"], c["num_key_value_heads"], c["intermediate_size"]
    vocab = c["vocab_size"] + (EXTRA_VOCAB_ROWS if recipe.get("nested") else 0)
    sandwich = t != "gemma"
    out = [("model.embed_tokens.weight", (vocab, h), True), ("model.norm.weight", (h,), False)]
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        norms = ["input_layernorm", "post_attention_layernorm"]
        if sandwich:
            norms += ["pre_feedforward_layernorm", "post_feedforward_layernorm"]
        out += [(p + n + ".weight", (h,), False) for n in norms]
        out += [(p + "self_attn.q_proj.weight", (heads * hd, h), True),
                (p + "self_attn.k_proj.weight", (kv * hd, h), True),
                (p + "self_attn.v_proj.weight", (kv * hd, h), True),
                (p + "self_attn.o_proj.weight", (h, heads * hd), True)]
        if t == "gemma3_text":
            out += [(p + "self_attn.q_norm.weight", (hd,), False),
                    (p + "self_attn.k_norm.weight", (hd,), False)]
        out += [(p + "mlp.gate_proj.weight", (inter, h), True),
                (p + "mlp.up_proj.weight", (inter, h), True),
                (p + "mlp.down_proj.weight", (h, inter), True)]
    if t == "gemma3_text" and not recipe.get("nested"):
        out.append(("lm_head.weight", (c["vocab_size"], h), True))
    return out


def folder_config(recipe):
    """The config.json the runtime reads (without "quantization")."""
    c = dict(recipe["config"])
    if recipe.get("nested"):
        return {"model_type": "gemma3", "vocab_size": 999, "text_config": c}
    return c


def write_runtime_folder(recipe, folder):
    folder.mkdir(parents=True, exist_ok=True)
    prefix = "language_model." if recipe.get("nested") else ""
    tensors = {}
    for name, (w, triple) in tiny.draw(recipe, shapes(recipe)).items():
        if triple is None:
            tensors[prefix + name] = w
        else:
            base = prefix + name[: -len(".weight")]
            tensors[base + ".weight"], tensors[base + ".scales"], tensors[base + ".biases"] = triple
    if recipe.get("nested"):
        tensors["vision_tower.patch_embedding.weight"] = np.ones((4, 4), dtype=np.float32)
    config = folder_config(recipe)
    config["quantization"] = {"group_size": tiny.GROUP, "bits": tiny.BITS}
    (folder / "config.json").write_text(json.dumps(config, indent=2) + "\n")
    save_file(tensors, str(folder / "model.safetensors"))


def oracle_model(recipe, window=None):
    """The float32 oracle model for a recipe (every layer windowed when `window` is given)."""
    c = dict(recipe["config"])
    c.update(ORACLE_EXTRAS.get(recipe["name"], {}))
    if window is not None:
        c["sliding_window"] = window
        c["layer_types"] = ["sliding_attention"] * c["num_hidden_layers"]
    weights = {name: w for name, (w, _) in tiny.draw(recipe, shapes(recipe)).items()}
    weights["model.embed_tokens.weight"] = weights["model.embed_tokens.weight"][: c["vocab_size"]]
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        (folder / "config.json").write_text(json.dumps(c))
        save_file(weights, str(folder / "model.safetensors"))
        model = AutoModelForCausalLM.from_pretrained(
            str(folder), dtype=torch.float32, attn_implementation="eager")
    model.eval()
    return model


def logits(model, prompt):
    with torch.no_grad():
        return model(torch.tensor([prompt]), use_cache=False).logits[0].numpy().astype(np.float32)


def write_logits(target, prompt, values):
    rows = [[float("%.7g" % v) for v in row] for row in values.tolist()]
    target.write_text(json.dumps({"prompt": prompt, "logits": rows}, separators=(",", ":")) + "\n")
    print(target, values.shape, float(np.abs(values).max()))


if __name__ == "__main__":
    only = set(sys.argv[1:])
    for recipe in RECIPES:
        if only and recipe["name"] not in only:
            continue
        folder = DATA / recipe["name"]
        write_runtime_folder(recipe, folder)
        write_logits(folder / "reference_logits.json", PROMPT, logits(oracle_model(recipe), PROMPT))
        if recipe["config"]["model_type"] == "gemma2":
            bounded = oracle_model(recipe, window=BOUNDED_WINDOW)
            write_logits(folder / "bounded_cache_reference.json", BOUNDED_PROMPT,
                         logits(bounded, BOUNDED_PROMPT))

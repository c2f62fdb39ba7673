"""Tiny random-weight model folders for the model-family tests.

For each recipe of tests/models/data/recipes.json (a config.json and a seed) this writes
tests/models/data/<name>/ with config.json (plus "quantization": group size 32, 4 bits) and
model.safetensors holding every linear and embedding weight in MLX's 4-bit affine layout
(uint32 words of eight 4-bit values, lowest bits first; "<layer>.scales" and "<layer>.biases"
per group of 32 inputs) and the norms and biases in float32.

The weights are drawn on the 4-bit grid (weight = scale * q + bias), so the float32 folder the
oracle reads (write_fp32_folder) holds exactly the values the quantized one stands for; the
C++ tests rebuild that float folder by dequantizing. Fixed seeds: reruns give the same bytes.

Run with the oracle venv: python scripts/oracle/make_tiny_model.py
"""
import json
import pathlib

import numpy as np
from safetensors.numpy import save_file

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/models/data"
GROUP = 32
BITS = 4


def parameter_shapes(config):
    """(name, shape, quantized) for every parameter of the family's module tree."""
    t = config["model_type"]
    h = config["hidden_size"]
    inter = config["intermediate_size"]
    heads = config["num_attention_heads"]
    kv = config.get("num_key_value_heads", heads)
    vocab = config["vocab_size"]
    if t in ("llama", "mistral"):
        hd = config.get("head_dim", h // heads)
        tied = config.get("tie_word_embeddings", True)
        attn_bias = config.get("attention_bias", False)
        mlp_bias = config.get("mlp_bias", False)
        q_bias = k_bias = o_bias = attn_bias
        qk_norm = False
    elif t in ("qwen2", "acereason"):
        hd = h // heads
        tied = config.get("tie_word_embeddings", False)
        q_bias, o_bias, mlp_bias, qk_norm = True, False, False, False
    elif t == "qwen3":
        hd = config["head_dim"]
        tied = config.get("tie_word_embeddings", False)
        q_bias, o_bias, mlp_bias, qk_norm = False, False, False, True
    else:
        raise ValueError(t)
    out = [("model.embed_tokens.weight", (vocab, h), True), ("model.norm.weight", (h,), False)]
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        out += [(p + "input_layernorm.weight", (h,), False),
                (p + "post_attention_layernorm.weight", (h,), False)]
        for name, o, n in (("q_proj", heads * hd, h), ("k_proj", kv * hd, h), ("v_proj", kv * hd, h)):
            out.append((p + f"self_attn.{name}.weight", (o, n), True))
            if q_bias:
                out.append((p + f"self_attn.{name}.bias", (o,), False))
        out.append((p + "self_attn.o_proj.weight", (h, heads * hd), True))
        if o_bias:
            out.append((p + "self_attn.o_proj.bias", (h,), False))
        if qk_norm:
            out += [(p + "self_attn.q_norm.weight", (hd,), False), (p + "self_attn.k_norm.weight", (hd,), False)]
        for name, o, n in (("gate_proj", inter, h), ("up_proj", inter, h), ("down_proj", h, inter)):
            out.append((p + f"mlp.{name}.weight", (o, n), True))
            if mlp_bias:
                out.append((p + f"mlp.{name}.bias", (o,), False))
    if not tied:
        out.append(("lm_head.weight", (vocab, h), True))
    return out


def draw(recipe, shapes=None):
    """name -> (float32 weight, quantized triple or None), in a fixed order; `shapes` (as
    parameter_shapes gives them) for families this file does not know."""
    rng = np.random.default_rng(recipe["seed"])
    result = {}
    for name, shape, quantized in shapes if shapes is not None else parameter_shapes(recipe["config"]):
        if not quantized:
            if name.endswith("norm.weight"):
                w = (1.0 + rng.uniform(-0.25, 0.25, shape)).astype(np.float32)
            else:
                w = rng.uniform(-0.1, 0.1, shape).astype(np.float32)
            result[name] = (w, None)
            continue
        rows, cols = shape
        groups = cols // GROUP
        q = rng.integers(0, 2**BITS, size=(rows, cols), dtype=np.uint32)
        scales = ((1.0 + rng.random((rows, groups))) / 256.0).astype(np.float32)
        biases = (scales * (rng.random((rows, groups)).astype(np.float32) - np.float32(8.0))).astype(np.float32)
        expanded_s = np.repeat(scales, GROUP, axis=1)
        expanded_b = np.repeat(biases, GROUP, axis=1)
        w = (expanded_s * q.astype(np.float32) + expanded_b).astype(np.float32)
        per_word = 32 // BITS
        words = q.reshape(rows, cols // per_word, per_word)
        packed = np.zeros((rows, cols // per_word), dtype=np.uint32)
        for j in range(per_word):
            packed |= words[:, :, j] << np.uint32(BITS * j)
        result[name] = (w, (packed, scales, biases))
    return result


def write_quantized_folder(recipe, folder):
    folder.mkdir(parents=True, exist_ok=True)
    tensors = {}
    for name, (w, triple) in draw(recipe).items():
        if triple is None:
            tensors[name] = w
        else:
            base = name[: -len(".weight")]
            tensors[name], tensors[base + ".scales"], tensors[base + ".biases"] = triple
    config = dict(recipe["config"])
    config["quantization"] = {"group_size": GROUP, "bits": BITS}
    (folder / "config.json").write_text(json.dumps(config, indent=2) + "\n")
    save_file(tensors, str(folder / "model.safetensors"))


def write_fp32_folder(recipe, folder):
    folder.mkdir(parents=True, exist_ok=True)
    tensors = {name: w for name, (w, _) in draw(recipe).items()}
    (folder / "config.json").write_text(json.dumps(recipe["config"], indent=2) + "\n")
    save_file(tensors, str(folder / "model.safetensors"))


def recipes():
    return json.loads((DATA / "recipes.json").read_text())


def oracle_logits(recipe, model_class, prompt, check=None):
    """The logits [len(prompt), vocab] of `model_class` (a transformers class, used only as an
    oracle) loaded from the recipe's float32 folder, on PyTorch's CPU in float32; `check(model)`
    may assert on the configuration the oracle read."""
    import tempfile
    import torch

    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp) / recipe["name"]
        write_fp32_folder(recipe, folder)
        model = model_class.from_pretrained(str(folder), dtype=torch.float32)
        model.eval()
        if check:
            check(model)
        with torch.no_grad():
            return model(input_ids=torch.tensor([prompt]), use_cache=False).logits[0].numpy().astype(np.float32)


def write_oracle_folders(recipes, data, reference_logits, prompt, only=()):
    """For a family script: each recipe (all, or those named in `only`) as a 4-bit folder under
    `data`, with reference_logits(recipe) for `prompt` in its reference_logits.json."""
    for recipe in recipes:
        if only and recipe["name"] not in only:
            continue
        folder = data / recipe["name"]
        write_quantized_folder(recipe, folder)
        logits = reference_logits(recipe)
        rows = [[float("%.7g" % v) for v in row] for row in logits.tolist()]
        (folder / "reference_logits.json").write_text(
            json.dumps({"prompt": prompt, "logits": rows}, separators=(",", ":")) + "\n")
        print(folder, logits.shape, float(np.abs(logits).max()))


if __name__ == "__main__":
    for r in recipes():
        write_quantized_folder(r, DATA / r["name"])
        print(DATA / r["name"])

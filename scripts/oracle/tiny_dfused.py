"""Tiny model folders and reference logits for the fused-projection and layer-norm families
(Phi, Phi-3, StarCoder2, Cohere, InternLM2, GLM-4).

For each recipe of tests/dense_fused/data/recipes.json this writes tests/dense_fused/data/<name>/ with a
4-bit config.json and model.safetensors (weights on the 4-bit grid, drawn by make_tiny_model)
and reference_logits.json for the 16-token prompt of reference_logits.PROMPT.

The reference is `transformers` on PyTorch's CPU for the families it has natively; a recipe's
"oracle" entries go into the oracle's config only: what the family's own defaults supply where
the oracle's defaults differ (the folder states nothing there). InternLM2 exists only as hub
remote code, which is not fetched: recipes marked "reference": "numpy" run the
float64 NumPy decoder below, written from the family's description (grouped fused projection,
dynamic NTK base).

Run with the oracle venv: python scripts/oracle/tiny_dfused.py [names...]
"""
import json
import pathlib
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402
from reference_logits import PROMPT  # noqa: E402

DATA = tiny.ROOT / "tests/dense_fused/data"


def linear_shapes(out, path, o, n, bias):
    out.append((path + ".weight", (o, n), True))
    if bias:
        out.append((path + ".bias", (o,), False))


def norm_shapes(out, path, h, bias):
    out.append((path + ".weight", (h,), False))
    if bias:
        out.append((path + ".bias", (h,), False))


def parameter_shapes(config):
    t = config["model_type"]
    get = config.get
    h, inter, heads = config["hidden_size"], config["intermediate_size"], config["num_attention_heads"]
    kv = get("num_key_value_heads", heads)
    vocab = config["vocab_size"]
    hd = h // heads
    if t == "glm4" and config["head_dim"] > 0:
        hd = config["head_dim"]
    emb = "model.tok_embeddings.weight" if t == "internlm2" else "model.embed_tokens.weight"
    out = [(emb, (vocab, h), True)]
    layer_norm = t in ("phi", "starcoder2")  # biased layer norms (Cohere's have only a scale)
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        if t == "phi":
            norm_shapes(out, p + "input_layernorm", h, True)
            for name, o in (("q_proj", heads * hd), ("k_proj", kv * hd), ("v_proj", kv * hd)):
                linear_shapes(out, p + "self_attn." + name, o, h, True)
            linear_shapes(out, p + "self_attn.dense", h, heads * hd, True)
            linear_shapes(out, p + "mlp.fc1", inter, h, True)
            linear_shapes(out, p + "mlp.fc2", h, inter, True)
        elif t == "phi3":
            norm_shapes(out, p + "input_layernorm", h, False)
            norm_shapes(out, p + "post_attention_layernorm", h, False)
            linear_shapes(out, p + "self_attn.qkv_proj", (heads + 2 * kv) * hd, h, False)
            linear_shapes(out, p + "self_attn.o_proj", h, heads * hd, False)
            linear_shapes(out, p + "mlp.gate_up_proj", 2 * inter, h, False)
            linear_shapes(out, p + "mlp.down_proj", h, inter, False)
        elif t == "internlm2":
            bias = get("bias", True)
            norm_shapes(out, p + "attention_norm", h, False)
            norm_shapes(out, p + "ffn_norm", h, False)
            linear_shapes(out, p + "attention.wqkv", (heads + 2 * kv) * hd, h, bias)
            linear_shapes(out, p + "attention.wo", h, heads * hd, bias)
            linear_shapes(out, p + "feed_forward.w1", inter, h, False)
            linear_shapes(out, p + "feed_forward.w3", inter, h, False)
            linear_shapes(out, p + "feed_forward.w2", h, inter, False)
        else:  # starcoder2, cohere, glm4: separate q/k/v
            norm_shapes(out, p + "input_layernorm", h, layer_norm)
            if t == "starcoder2":
                norm_shapes(out, p + "post_attention_layernorm", h, True)
            if t == "glm4":
                for n in ("post_self_attn_layernorm", "post_attention_layernorm", "post_mlp_layernorm"):
                    norm_shapes(out, p + n, h, False)
            qkv_bias = t == "starcoder2" or (t == "glm4" and config["attention_bias"])
            for name, o in (("q_proj", heads * hd), ("k_proj", kv * hd), ("v_proj", kv * hd)):
                linear_shapes(out, p + "self_attn." + name, o, h, qkv_bias)
            linear_shapes(out, p + "self_attn.o_proj", h, heads * hd, t == "starcoder2")
            if t == "starcoder2":
                linear_shapes(out, p + "mlp.c_fc", inter, h, True)
                linear_shapes(out, p + "mlp.c_proj", h, inter, True)
            elif t == "glm4":
                linear_shapes(out, p + "mlp.gate_up_proj", 2 * inter, h, False)
                linear_shapes(out, p + "mlp.down_proj", h, inter, False)
            else:
                for name, o, n in (("gate_proj", inter, h), ("up_proj", inter, h), ("down_proj", h, inter)):
                    linear_shapes(out, p + "mlp." + name, o, n, False)
    norm_shapes(out, "model.final_layernorm" if t == "phi" else "model.norm", h, layer_norm)
    tied = {"phi": False, "phi3": get("tie_word_embeddings", False),
            "starcoder2": get("tie_word_embeddings", True), "cohere": True,
            "internlm2": get("tie_word_embeddings", False),
            "glm4": get("tie_word_embeddings", False)}[t]
    if not tied:
        head = "output.weight" if t == "internlm2" else "lm_head.weight"
        out.append((head, (vocab, h), True))
        if t == "phi":
            out.append(("lm_head.bias", (vocab,), False))
    return out


# make_tiny_model.draw looks the layout up by this name.
tiny.parameter_shapes = parameter_shapes


def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def internlm2_logits(config, w):
    """The InternLM2 decoder: per-KV-head grouped wqkv, dynamic NTK rotary (split-half)."""
    h, heads = config["hidden_size"], config["num_attention_heads"]
    kv = config.get("num_key_value_heads", heads)
    groups, hd = heads // kv, h // heads
    eps, theta = config["rms_norm_eps"], config.get("rope_theta", 10000.0)
    trained = config["max_position_embeddings"]
    scaling = config.get("rope_scaling")
    scale = 1.0 / scaling["factor"] if scaling and scaling["type"] == "linear" else 1.0
    w = {k: v.astype(np.float64) for k, v in w.items()}

    def linear(name, x):
        y = x @ w[name + ".weight"].T
        return y + w[name + ".bias"] if name + ".bias" in w else y

    ids = np.array(PROMPT)
    n = len(ids)
    base = theta
    if n > trained:
        base = theta * ((scale * n) / trained - (scale - 1)) ** (hd / (hd - 2))
    inv = 1.0 / base ** (np.arange(0, hd, 2, dtype=np.float64) / hd)
    ang = (np.arange(n, dtype=np.float64)[:, None] * scale) * inv[None, :]
    cos, sin = np.cos(ang), np.sin(ang)

    def rotate(x):
        a, b = x[..., : hd // 2], x[..., hd // 2:]
        return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)

    mask = np.triu(np.full((n, n), -np.inf), 1)
    x = w["model.tok_embeddings.weight"][ids]
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        a = rms_norm(x, w[p + "attention_norm.weight"], eps)
        qkv = linear(p + "attention.wqkv", a).reshape(n, kv, groups + 2, hd)
        q = qkv[:, :, :groups].reshape(n, heads, hd).transpose(1, 0, 2)
        k = qkv[:, :, groups].transpose(1, 0, 2)
        v = qkv[:, :, groups + 1].transpose(1, 0, 2)
        q, k = rotate(q), rotate(k)
        k, v = np.repeat(k, groups, axis=0), np.repeat(v, groups, axis=0)
        s = q @ k.transpose(0, 2, 1) * hd ** -0.5 + mask
        s = np.exp(s - s.max(-1, keepdims=True))
        o = (s / s.sum(-1, keepdims=True)) @ v
        x = x + linear(p + "attention.wo", o.transpose(1, 0, 2).reshape(n, -1))
        m = rms_norm(x, w[p + "ffn_norm.weight"], eps)
        g = linear(p + "feed_forward.w1", m)
        x = x + linear(p + "feed_forward.w2", g / (1.0 + np.exp(-g)) * linear(p + "feed_forward.w3", m))
    x = rms_norm(x, w["model.norm.weight"], eps)
    head = w["model.tok_embeddings.weight"] if config.get("tie_word_embeddings", False) else w["output.weight"]
    return (x @ head.T).astype(np.float32)


def transformers_logits(recipe):
    import torch
    from transformers import AutoModelForCausalLM

    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp) / recipe["name"]
        r = json.loads(json.dumps(recipe))
        r["config"].update(recipe.get("oracle", {}))
        # The oracle's own special-token defaults fall outside a 256-token vocabulary.
        for key in ("pad_token_id", "bos_token_id", "eos_token_id"):
            r["config"].setdefault(key, None)
        tiny.write_fp32_folder(r, folder)
        model = AutoModelForCausalLM.from_pretrained(str(folder), dtype=torch.float32)
        model.eval()
        with torch.no_grad():
            return model(torch.tensor([PROMPT]), use_cache=False).logits[0].numpy().astype(np.float32)


def reference(recipe):
    if recipe.get("reference") == "numpy":
        return internlm2_logits(recipe["config"], {k: v for k, (v, _) in tiny.draw(recipe).items()})
    return transformers_logits(recipe)


def write_folder(recipe):
    folder = DATA / recipe["name"]
    tiny.write_quantized_folder(recipe, folder)
    logits = reference(recipe)
    rows = [[float("%.7g" % v) for v in row] for row in logits.tolist()]
    (folder / "reference_logits.json").write_text(
        json.dumps({"prompt": PROMPT, "logits": rows}, separators=(",", ":")) + "\n")
    print(folder, logits.shape, float(np.abs(logits).max()))


if __name__ == "__main__":
    only = set(sys.argv[1:])
    for recipe in json.loads((DATA / "recipes.json").read_text()):
        if not only or recipe["name"] in only:
            write_folder(recipe)

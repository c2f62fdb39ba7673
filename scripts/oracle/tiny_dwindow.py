"""Tiny model folders and reference logits for the post-norm and mixed-window families (OLMo 2,
OLMo 3, Mistral 3 text, Exaone 4).

For each recipe of tests/dense_window/data/recipes.json this writes tests/dense_window/data/<name>/ with a
4-bit config.json and model.safetensors (weights on the 4-bit grid, drawn by make_tiny_model)
and reference_logits.json for the 16-token prompt of reference_logits.PROMPT.

The reference is `transformers` on PyTorch's CPU ("olmo2", "olmo3", "exaone4", and "ministral3"
for the Mistral 3 text decoder, given the flattened "text_config"). A recipe's "oracle" entries
go into the oracle's config only (transformers' OLMo 3 gives its sliding layers its own default
base unless "rope_parameters" names one per layer kind; its OLMo 2 MLP never has biases, so
"mlp_bias" is left to the module-tree tests). transformers' Mistral 3 text decoder applies its sliding
window to every layer, so the recipe with mixed layer kinds ("reference": "numpy") runs the
float64 NumPy decoder below. "key_prefix" is put before every tensor name in the folder only,
and "extra_tensors" are written into the folder only (entries the family's filter must drop).

Run with the oracle venv: python scripts/oracle/tiny_dwindow.py [names...]
"""
import json
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402
import tiny_dtemplate  # noqa: E402
from reference_logits import PROMPT  # noqa: E402
from tiny_dtemplate import rms_norm, rotate  # noqa: E402

DATA = tiny.ROOT / "tests/dense_window/data"


def text_config(config):
    """The decoder's own keys: Mistral 3's "text_config", with the top-level tie flag."""
    if "text_config" not in config:
        return config
    out = dict(config["text_config"])
    if "tie_word_embeddings" not in out and "tie_word_embeddings" in config:
        out["tie_word_embeddings"] = config["tie_word_embeddings"]
    return out


def layout(config):
    t = config["model_type"]
    c = text_config(config)
    h, heads = c["hidden_size"], c["num_attention_heads"]
    kv = c.get("num_key_value_heads", heads)
    if t == "olmo2":
        hd = c.get("head_dim", h // heads)
        return dict(c=c, hd=hd, kv=kv, post=True, qk=(heads * hd, kv * hd),
                    bias=c.get("attention_bias", False), mlp_bias=c.get("mlp_bias", False),
                    tied=c.get("tie_word_embeddings", True))
    if t == "olmo3":
        hd = c.get("head_dim", h // heads)
        return dict(c=c, hd=hd, kv=kv, post=True, qk=(heads * hd, kv * hd),
                    bias=c.get("attention_bias", False), mlp_bias=False,
                    tied=c.get("tie_word_embeddings", False))
    if t == "exaone4":
        hd = c["head_dim"]
        return dict(c=c, hd=hd, kv=kv, post=True, qk=(hd, hd), bias=False, mlp_bias=False,
                    tied=c["tie_word_embeddings"])
    if t in ("mistral3", "ministral3"):
        return dict(c=c, hd=c.get("head_dim", h // heads), kv=kv, post=False, qk=None, bias=False,
                    mlp_bias=False, tied=c.get("tie_word_embeddings", False))
    raise ValueError(t)


def parameter_shapes(config):
    lay = layout(config)
    c, hd, kv = lay["c"], lay["hd"], lay["kv"]
    h, inter, heads, vocab = c["hidden_size"], c["intermediate_size"], c["num_attention_heads"], c["vocab_size"]
    out = [("model.embed_tokens.weight", (vocab, h), True), ("model.norm.weight", (h,), False)]
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        norms = ("post_attention_layernorm", "post_feedforward_layernorm") if lay["post"] else (
            "input_layernorm", "post_attention_layernorm")
        out += [(p + n + ".weight", (h,), False) for n in norms]
        for name, o in (("q_proj", heads * hd), ("k_proj", kv * hd), ("v_proj", kv * hd)):
            out.append((p + f"self_attn.{name}.weight", (o, h), True))
            if lay["bias"]:
                out.append((p + f"self_attn.{name}.bias", (o,), False))
        out.append((p + "self_attn.o_proj.weight", (h, heads * hd), True))
        if lay["bias"]:
            out.append((p + "self_attn.o_proj.bias", (h,), False))
        if lay["qk"]:
            out += [(p + "self_attn.q_norm.weight", (lay["qk"][0],), False),
                    (p + "self_attn.k_norm.weight", (lay["qk"][1],), False)]
        for name, o, n in (("gate_proj", inter, h), ("up_proj", inter, h), ("down_proj", h, inter)):
            out.append((p + f"mlp.{name}.weight", (o, n), True))
            if lay["mlp_bias"]:
                out.append((p + f"mlp.{name}.bias", (o,), False))
    if not lay["tied"]:
        out.append(("lm_head.weight", (vocab, h), True))
    return out


tiny.parameter_shapes = parameter_shapes  # in place of tiny_dtemplate's


def numpy_mistral3_logits(config, w):
    """Pre-norm layers, sliding exactly for "sliding_attention" entries, the rope map's base and
    the query scale 1 + beta ln(1 + floor(p / n)) after the rotation."""
    lay = layout(config)
    c, hd, kv = lay["c"], lay["hd"], lay["kv"]
    heads, eps = c["num_attention_heads"], c["rms_norm_eps"]
    rp = c.get("rope_parameters") or {}
    theta = rp.get("rope_theta", c.get("rope_theta", 10000.0))
    w = {k: v.astype(np.float64) for k, v in w.items()}
    ids = np.array(PROMPT)
    n = len(ids)
    pos = np.arange(n, dtype=np.float64)
    qscale = np.ones(n)
    if "llama_4_scaling_beta" in rp and "original_max_position_embeddings" in rp:
        qscale = 1 + rp["llama_4_scaling_beta"] * np.log(
            1 + np.floor(pos / rp["original_max_position_embeddings"]))
    i_idx, j_idx = np.arange(n)[:, None], np.arange(n)[None, :]
    causal = j_idx <= i_idx
    window = c.get("sliding_window")
    types = c["layer_types"]
    x = w["model.embed_tokens.weight"][ids]
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        allowed = causal & (i_idx - j_idx < window) if types[i] == "sliding_attention" else causal
        mask = np.where(allowed, 0.0, -np.inf)
        a = rms_norm(x, w[p + "input_layernorm.weight"], eps)
        q = (a @ w[p + "self_attn.q_proj.weight"].T).reshape(n, heads, hd).transpose(1, 0, 2)
        k = (a @ w[p + "self_attn.k_proj.weight"].T).reshape(n, kv, hd).transpose(1, 0, 2)
        v = (a @ w[p + "self_attn.v_proj.weight"].T).reshape(n, kv, hd).transpose(1, 0, 2)
        q, k = rotate(q, pos, theta, 1.0) * qscale[None, :, None], rotate(k, pos, theta, 1.0)
        k, v = np.repeat(k, heads // kv, axis=0), np.repeat(v, heads // kv, axis=0)
        s = q @ k.transpose(0, 2, 1) * hd ** -0.5 + mask
        s = np.exp(s - s.max(-1, keepdims=True))
        o = (s / s.sum(-1, keepdims=True)) @ v
        x = x + o.transpose(1, 0, 2).reshape(n, -1) @ w[p + "self_attn.o_proj.weight"].T
        m = rms_norm(x, w[p + "post_attention_layernorm.weight"], eps)
        g = m @ w[p + "mlp.gate_proj.weight"].T
        x = x + (g / (1.0 + np.exp(-g)) * (m @ w[p + "mlp.up_proj.weight"].T)) @ w[p + "mlp.down_proj.weight"].T
    x = rms_norm(x, w["model.norm.weight"], eps)
    head = w["model.embed_tokens.weight"] if lay["tied"] else w["lm_head.weight"]
    return (x @ head.T).astype(np.float32)


def oracle_config(recipe):
    config = recipe["config"]
    if config["model_type"] == "mistral3":
        out = text_config(config)
        out["model_type"] = "ministral3"
        out.pop("layer_types", None)
    else:
        out = dict(config)
    out.update(recipe.get("oracle", {}))
    return out


def reference(recipe):
    if recipe.get("reference") == "numpy":
        return numpy_mistral3_logits(recipe["config"], {k: v for k, (v, _) in tiny.draw(recipe).items()})
    oracle = dict(recipe, config=oracle_config(recipe))
    oracle.pop("oracle", None)
    return tiny_dtemplate.transformers_logits(oracle)


def write_folder(recipe):
    from safetensors.numpy import load_file, save_file

    folder = DATA / recipe["name"]
    tiny.write_quantized_folder(recipe, folder)
    prefix, extra = recipe.get("key_prefix", ""), recipe.get("extra_tensors", [])
    if prefix or extra:
        tensors = {prefix + k: v for k, v in load_file(str(folder / "model.safetensors")).items()}
        rng = np.random.default_rng(recipe["seed"] + 1000)
        for name in extra:
            tensors[name] = rng.uniform(-0.1, 0.1, (8,)).astype(np.float32)
        save_file(tensors, str(folder / "model.safetensors"))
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

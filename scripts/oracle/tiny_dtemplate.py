"""Tiny model folders and reference logits for the dense-template families (Helium, Granite,
MiniCPM, SmolLM3, MiMo, Hunyuan dense, Ernie 4.5).

For each recipe of tests/dense_template/data/recipes.json this writes tests/dense_template/data/<name>/
with a 4-bit config.json and model.safetensors (weights on the 4-bit grid, drawn by
make_tiny_model) and reference_logits.json for the 16-token prompt of reference_logits.PROMPT.

The reference is `transformers` on PyTorch's CPU for the families it has natively; a recipe's
"oracle" entries are written into the oracle's config only (its own defaults differ from the
families' records, e.g. Helium's head_dim). MiniCPM and MiMo exist only as hub remote code,
which is not fetched: recipes marked "reference": "numpy" run the float64 NumPy decoder below,
written from the families' descriptions. "extra_tensors" are written into the folder only
(checkpoint entries the family's weight filter must drop).

Run with the oracle venv: python scripts/oracle/tiny_dtemplate.py [names...]
"""
import json
import pathlib
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402
from reference_logits import PROMPT  # noqa: E402

DATA = tiny.ROOT / "tests/dense_template/data"


def family_layout(config):
    """Head width, bias flags, query/key norm keys and tying, as each family's record reads them."""
    t = config["model_type"]
    h, heads = config["hidden_size"], config["num_attention_heads"]
    get = config.get
    if t == "helium":
        return dict(hd=h // heads, qkv=get("attention_bias", False), o=False,
                    mlp=get("mlp_bias", False), qk_norm=None, tied=get("tie_word_embeddings", False))
    if t == "granite":
        return dict(hd=h // heads, qkv=config["attention_bias"], o=config["attention_bias"],
                    mlp=config["mlp_bias"], qk_norm=None, tied=config["tie_word_embeddings"])
    if t == "minicpm":
        return dict(hd=h // heads, qkv=False, o=False, mlp=False, qk_norm=None,
                    tied=get("tie_word_embeddings", False))
    if t == "smollm3":
        bias = get("attention_bias", False)
        return dict(hd=get("head_dim", h // heads), qkv=bias, o=bias, mlp=get("mlp_bias", False),
                    qk_norm=None, tied=get("tie_word_embeddings", True))
    if t == "mimo":
        return dict(hd=h // heads, qkv=True, o=False, mlp=False, qk_norm=None,
                    tied=get("tie_word_embeddings", False))
    if t == "hunyuan_v1_dense":
        bias = get("attention_bias", False)
        hd = get("head_dim", get("attention_head_dim", h // heads))
        norms = ("query_layernorm", "key_layernorm") if get("use_qk_norm", True) else None
        return dict(hd=hd, qkv=bias, o=bias, mlp=False, qk_norm=norms,
                    tied=get("tie_word_embeddings", False))
    if t == "ernie4_5":
        b = config["use_bias"]
        return dict(hd=config["head_dim"], qkv=b, o=b, mlp=b, qk_norm=None,
                    tied=config["tie_word_embeddings"])
    raise ValueError(t)


def parameter_shapes(config):
    lay = family_layout(config)
    h, inter, hd = config["hidden_size"], config["intermediate_size"], lay["hd"]
    heads = config["num_attention_heads"]
    kv = config.get("num_key_value_heads", heads)
    vocab = config["vocab_size"]
    out = [("model.embed_tokens.weight", (vocab, h), True), ("model.norm.weight", (h,), False)]
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        out += [(p + "input_layernorm.weight", (h,), False),
                (p + "post_attention_layernorm.weight", (h,), False)]
        for name, o in (("q_proj", heads * hd), ("k_proj", kv * hd), ("v_proj", kv * hd)):
            out.append((p + f"self_attn.{name}.weight", (o, h), True))
            if lay["qkv"]:
                out.append((p + f"self_attn.{name}.bias", (o,), False))
        out.append((p + "self_attn.o_proj.weight", (h, heads * hd), True))
        if lay["o"]:
            out.append((p + "self_attn.o_proj.bias", (h,), False))
        if lay["qk_norm"]:
            out += [(p + f"self_attn.{n}.weight", (hd,), False) for n in lay["qk_norm"]]
        for name, o, n in (("gate_proj", inter, h), ("up_proj", inter, h), ("down_proj", h, inter)):
            out.append((p + f"mlp.{name}.weight", (o, n), True))
            if lay["mlp"]:
                out.append((p + f"mlp.{name}.bias", (o,), False))
    if not lay["tied"]:
        out.append(("lm_head.weight", (vocab, h), True))
    return out


# make_tiny_model.draw looks the layout up by this name.
tiny.parameter_shapes = parameter_shapes


def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rotate(x, positions, theta, scale):
    """Split-half rotary embedding over the whole head width: x [heads, L, D]."""
    d = x.shape[-1]
    inv = 1.0 / theta ** (np.arange(0, d, 2, dtype=np.float64) / d)
    ang = (positions[:, None] * scale) * inv[None, :]
    cos, sin = np.cos(ang), np.sin(ang)
    a, b = x[..., : d // 2], x[..., d // 2:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def numpy_logits(config, w):
    """The MiniCPM and MiMo decoders: pre-norm layers, GQA with split-half rotary, SwiGLU."""
    t = config["model_type"]
    lay = family_layout(config)
    h, heads, hd = config["hidden_size"], config["num_attention_heads"], lay["hd"]
    kv = config.get("num_key_value_heads", heads)
    layers, eps = config["num_hidden_layers"], config["rms_norm_eps"]
    theta = config.get("rope_theta", 10000.0)
    emb_scale = res_scale = hidden_div = 1.0
    if t == "minicpm":
        emb_scale = config.get("scale_emb", 1.0)
        res_scale = config.get("scale_depth", 1.0) / np.sqrt(layers)
        hidden_div = h / config.get("dim_model_base", h)
    w = {k: v.astype(np.float64) for k, v in w.items()}

    def linear(name, x):
        y = x @ w[name + ".weight"].T
        return y + w[name + ".bias"] if name + ".bias" in w else y

    ids = np.array(PROMPT)
    n = len(ids)
    pos = np.arange(n, dtype=np.float64)
    mask = np.triu(np.full((n, n), -np.inf), 1)
    x = w["model.embed_tokens.weight"][ids] * emb_scale
    for i in range(layers):
        p = f"model.layers.{i}."
        a = rms_norm(x, w[p + "input_layernorm.weight"], eps)
        q = linear(p + "self_attn.q_proj", a).reshape(n, heads, hd).transpose(1, 0, 2)
        k = linear(p + "self_attn.k_proj", a).reshape(n, kv, hd).transpose(1, 0, 2)
        v = linear(p + "self_attn.v_proj", a).reshape(n, kv, hd).transpose(1, 0, 2)
        q, k = rotate(q, pos, theta, 1.0), rotate(k, pos, theta, 1.0)
        k, v = np.repeat(k, heads // kv, axis=0), np.repeat(v, heads // kv, axis=0)
        s = q @ k.transpose(0, 2, 1) * hd ** -0.5 + mask
        s = np.exp(s - s.max(-1, keepdims=True))
        o = (s / s.sum(-1, keepdims=True)) @ v
        x = x + linear(p + "self_attn.o_proj", o.transpose(1, 0, 2).reshape(n, -1)) * res_scale
        m = rms_norm(x, w[p + "post_attention_layernorm.weight"], eps)
        g = linear(p + "mlp.gate_proj", m)
        f = linear(p + "mlp.down_proj", g / (1.0 + np.exp(-g)) * linear(p + "mlp.up_proj", m))
        x = x + f * res_scale
    x = rms_norm(x, w["model.norm.weight"], eps) / hidden_div
    head = w["model.embed_tokens.weight"] if lay["tied"] else w["lm_head.weight"]
    return (x @ head.T).astype(np.float32)


def transformers_logits(recipe):
    import torch
    from transformers import AutoModelForCausalLM

    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp) / recipe["name"]
        r = json.loads(json.dumps(recipe))
        r["config"].update(recipe.get("oracle", {}))
        tiny.write_fp32_folder(r, folder)
        model = AutoModelForCausalLM.from_pretrained(str(folder), dtype=torch.float32)
        model.eval()
        with torch.no_grad():
            return model(torch.tensor([PROMPT]), use_cache=False).logits[0].numpy().astype(np.float32)


def reference(recipe):
    if recipe.get("reference") == "numpy":
        return numpy_logits(recipe["config"], {k: v for k, (v, _) in tiny.draw(recipe).items()})
    return transformers_logits(recipe)


def write_folder(recipe):
    folder = DATA / recipe["name"]
    tiny.write_quantized_folder(recipe, folder)
    extra = recipe.get("extra_tensors", [])
    if extra:
        from safetensors.numpy import load_file, save_file
        tensors = load_file(str(folder / "model.safetensors"))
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

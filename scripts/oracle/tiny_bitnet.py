"""Tiny Bitnet folders and the ternary-layer table, with NumPy references.

Writes under tests/bitnet/data/:
  <folder>/config.json, model.safetensors (packed uint8 ternary weights, one float32
  "weight_scale" per projection, float32 norms and embedding), reference.json with the logits
  of the 16-token prompt of reference_logits.PROMPT and the 3-token greedy continuation;
  bitlinear_cases.json: packed weights, inputs, scales, biases and the expected outputs.

The reference is the float64 NumPy decoder below, written from the family's description. These
folders carry no "quantization_config": they are this runtime's own layout, whose scale multiplies
and whose activations stay float. The layout transformers reads (its BitLinear rounds activations
to 8 bits and divides by the scale) is covered by the hub fixtures (hub_recipes_dense.py).

Run with the oracle venv: python scripts/oracle/tiny_bitnet.py
"""
import json
import pathlib
import sys

import numpy as np
from safetensors.numpy import save_file

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from reference_logits import PROMPT  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/bitnet/data"

BASE = {
    "hidden_size": 64,
    "num_hidden_layers": 2,
    "intermediate_size": 96,
    "num_attention_heads": 4,
    "rms_norm_eps": 1e-5,
    "vocab_size": 256,
}
FOLDERS = {
    # Tied head, GQA, no biases; the folder still carries an lm_head and rotary frequencies the weight filter drops.
    "bitnet_tied": dict(BASE, model_type="bitnet", num_key_value_heads=2),
    # Untied head, both bias flags, an explicit head width, another rope base.
    "bitnet_untied_bias": dict(BASE, model_type="bitnet", head_dim=16, attention_bias=True,
                               mlp_bias=True, tie_word_embeddings=False, rope_theta=5000.0),
}


def pack(codes):
    """codes [O, N] in {0, 1, 2} -> packed [O / 4, N]: quarter k of the outputs in bit pair k."""
    q = codes.shape[0] // 4
    packed = np.zeros((q, codes.shape[1]), dtype=np.uint8)
    for k in range(4):
        packed |= (codes[k * q:(k + 1) * q].astype(np.uint8) << (2 * k))
    return packed


def unpack(packed):
    """packed [Q, N] -> ternary weights [4Q, N] of -1, 0, +1."""
    return np.concatenate([((packed >> (2 * k)) & 3).astype(np.float64) - 1 for k in range(4)])


def bitlinear(x, packed, scale, bias=None, invert=False):
    s = float(scale.reshape(-1)[0])
    y = x.astype(np.float64) @ unpack(packed).T * (1.0 / s if invert else s)
    return y + bias if bias is not None else y


def layout(c):
    h, heads = c["hidden_size"], c["num_attention_heads"]
    d = c.get("head_dim", h // heads)
    kv = c.get("num_key_value_heads", heads)
    f = c["intermediate_size"]
    return d, kv, f


def draw(c, rng):
    h, f, vocab = c["hidden_size"], c["intermediate_size"], c["vocab_size"]
    heads = c["num_attention_heads"]
    d, kv, _ = layout(c)
    ab, mb = c.get("attention_bias", False), c.get("mlp_bias", False)
    w = {"model.embed_tokens.weight": rng.normal(0, 1.0, (vocab, h)).astype(np.float32),
         "model.norm.weight": (1 + 0.1 * rng.normal(size=h)).astype(np.float32)}

    def ternary(name, n, o, bias):
        w[name + ".weight"] = pack(rng.integers(0, 3, (o, n)))
        w[name + ".weight_scale"] = np.array([rng.uniform(0.5, 1.5) / np.sqrt(n)], np.float32)
        if bias:
            w[name + ".bias"] = (0.1 * rng.normal(size=o)).astype(np.float32)

    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        for norm, width in (("input_layernorm", h), ("post_attention_layernorm", h),
                            ("self_attn.attn_sub_norm", h), ("mlp.ffn_sub_norm", f)):
            w[p + norm + ".weight"] = (1 + 0.1 * rng.normal(size=width)).astype(np.float32)
        ternary(p + "self_attn.q_proj", h, heads * d, ab)
        ternary(p + "self_attn.k_proj", h, kv * d, ab)
        ternary(p + "self_attn.v_proj", h, kv * d, ab)
        ternary(p + "self_attn.o_proj", heads * d, h, ab)
        ternary(p + "mlp.gate_proj", h, f, mb)
        ternary(p + "mlp.up_proj", h, f, mb)
        ternary(p + "mlp.down_proj", f, h, mb)
    if not c.get("tie_word_embeddings", True):
        w["lm_head.weight"] = rng.normal(0, 0.1, (vocab, h)).astype(np.float32)
    return w


def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rotate(x, positions, theta):
    """Split-half rotary embedding over the whole head width: x [heads, L, D]."""
    d = x.shape[-1]
    inv = 1.0 / theta ** (np.arange(0, d, 2, dtype=np.float64) / d)
    ang = positions[:, None] * inv[None, :]
    cos, sin = np.cos(ang), np.sin(ang)
    a, b = x[..., : d // 2], x[..., d // 2:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def logits(c, w, ids):
    h, heads, eps = c["hidden_size"], c["num_attention_heads"], c["rms_norm_eps"]
    d, kv, _ = layout(c)
    theta = c.get("rope_theta", 500000.0)
    f64 = {k: v.astype(np.float64) if v.dtype != np.uint8 else v for k, v in w.items()}

    def proj(name, x):
        return bitlinear(x, f64[name + ".weight"], f64[name + ".weight_scale"],
                         f64.get(name + ".bias"))

    n = len(ids)
    pos = np.arange(n, dtype=np.float64)
    mask = np.triu(np.full((n, n), -np.inf), 1)
    x = f64["model.embed_tokens.weight"][np.array(ids)]
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        a = rms_norm(x, f64[p + "input_layernorm.weight"], eps)
        q = proj(p + "self_attn.q_proj", a).reshape(n, heads, d).transpose(1, 0, 2)
        k = proj(p + "self_attn.k_proj", a).reshape(n, kv, d).transpose(1, 0, 2)
        v = proj(p + "self_attn.v_proj", a).reshape(n, kv, d).transpose(1, 0, 2)
        q, k = rotate(q, pos, theta), rotate(k, pos, theta)
        k, v = np.repeat(k, heads // kv, axis=0), np.repeat(v, heads // kv, axis=0)
        s = q @ k.transpose(0, 2, 1) * d ** -0.5 + mask
        s = np.exp(s - s.max(-1, keepdims=True))
        o = ((s / s.sum(-1, keepdims=True)) @ v).transpose(1, 0, 2).reshape(n, -1)
        o = rms_norm(o, f64[p + "self_attn.attn_sub_norm.weight"], eps)
        x = x + proj(p + "self_attn.o_proj", o)
        m = rms_norm(x, f64[p + "post_attention_layernorm.weight"], eps)
        g = np.maximum(proj(p + "mlp.gate_proj", m), 0) ** 2
        u = rms_norm(g * proj(p + "mlp.up_proj", m), f64[p + "mlp.ffn_sub_norm.weight"], eps)
        x = x + proj(p + "mlp.down_proj", u)
    x = rms_norm(x, f64["model.norm.weight"], eps)
    head = f64.get("lm_head.weight", f64["model.embed_tokens.weight"])
    return x @ head.T


def write_folder(name, config, seed):
    rng = np.random.default_rng(seed)
    folder = DATA / name
    folder.mkdir(parents=True, exist_ok=True)
    w = draw(config, rng)
    ref = logits(config, w, PROMPT)
    ids = list(PROMPT)
    greedy = []
    for _ in range(3):
        t = int(np.argmax(logits(config, w, ids)[-1]))
        greedy.append(t)
        ids.append(t)
    stored = dict(w)
    stored["model.layers.0.self_attn.rotary_emb.inv_freq"] = np.ones(8, np.float32)
    if config.get("tie_word_embeddings", True):
        stored["lm_head.weight"] = np.zeros((config["vocab_size"], config["hidden_size"]),
                                            np.float32)
    (folder / "config.json").write_text(json.dumps(config, indent=2) + "\n")
    save_file(stored, str(folder / "model.safetensors"))
    (folder / "reference.json").write_text(json.dumps({
        "prompt": PROMPT,
        "logits": [[round(float(v), 6) for v in row] for row in ref],
        "greedy": greedy,
    }) + "\n")


def bitlinear_cases(seed):
    rng = np.random.default_rng(seed)
    cases = []
    for n, o, rows, invert, bias, scale_len in ((4, 8, 1, False, False, 1),
                                                (12, 16, 3, True, True, 1),
                                                (36, 20, 2, False, True, 3)):
        codes = rng.integers(0, 3, (o, n))
        packed = pack(codes)
        x = rng.normal(size=(rows, n)).astype(np.float32)
        scale = rng.uniform(0.25, 2.0, scale_len).astype(np.float32)
        b = (rng.normal(size=o)).astype(np.float32) if bias else None
        y = bitlinear(x, packed, scale, b.astype(np.float64) if bias else None, invert)
        cases.append({
            "in": n, "out": o, "invert": invert,
            "packed": packed.astype(int).tolist(), "x": x.tolist(),
            "scale": scale.tolist(), "bias": b.tolist() if bias else None,
            "expected": [[round(float(v), 7) for v in r] for r in y],
        })
    (DATA / "bitlinear_cases.json").write_text(json.dumps(cases) + "\n")


def main():
    DATA.mkdir(parents=True, exist_ok=True)
    for i, (name, config) in enumerate(FOLDERS.items()):
        write_folder(name, config, 40 + i)
    bitlinear_cases(7)


if __name__ == "__main__":
    main()

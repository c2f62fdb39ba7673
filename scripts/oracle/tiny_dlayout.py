"""Tiny model folders and reference logits for the unusual dense layouts (Apertus, Nanbeige,
OpenELM, NanoChat, Lille-130m).

For each recipe of tests/dense_layouts/data/recipes.json this writes tests/dense_layouts/data/<name>/ with a
4-bit config.json and model.safetensors (weights on the 4-bit grid, drawn by make_tiny_model)
and reference_logits.json for the 16-token prompt of reference_logits.PROMPT.

Apertus and NanoChat are native in `transformers`: their reference is the library on PyTorch's
CPU, reading an fp32 folder written with its own tensor names and config keys (a recipe's
"oracle" entries go into that config only). Nanbeige, OpenELM and Lille-130m exist only as hub
remote code, which is not fetched: their reference is the float64 NumPy decoder below, written
from the families' descriptions. "extra_tensors" are written into the folder only (checkpoint
entries the family's weight filter must drop).

Run with the oracle venv: python scripts/oracle/tiny_dlayout.py [names...]
"""
import json
import math
import pathlib
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402
import tiny_dtemplate  # noqa: E402
from reference_logits import PROMPT  # noqa: E402

DATA = tiny.ROOT / "tests/dense_layouts/data"


# --- the families' derived sizes -----------------------------------------------------------

def multipliers(a, b, count):
    """a, a + s, ... (s = (b - a) / (count - 1), fused multiply-add in float32) up to b,
    rounded to two decimals with halves away from zero."""
    f32 = np.float32
    if count < 1:
        return []
    step = f32(np.inf) if count == 1 else f32(f32(b - a) / f32(count - 1))
    out = []
    for j in range(count):
        x = f32(a) if j == 0 else f32(float(j) * float(step) + a)
        if x > b:
            break
        y = f32(x * f32(100))
        out.append(float(f32(f32(math.copysign(math.floor(abs(y) + 0.5), y)) / f32(100))))
        if x == b:
            break
    return out


def make_divisible(v, divisor):
    f32 = np.float32
    b = f32(divisor)
    r = f32(math.trunc(float(f32(f32(v + b * f32(0.5)) / b))) * divisor)
    r = max(r, b)
    if r < f32(0.9) * f32(v):
        r = f32(r + b)
    return int(r)


def openelm_layers(config):
    d, dim, n = config["head_dim"], config["model_dim"], config["num_transformer_layers"]
    heads, ffn = [], []
    for m in multipliers(0.5, 1.0, n):
        heads.append(make_divisible(np.float32(dim) * np.float32(m), d * 4) // d)
    for m in multipliers(0.5, 4.0, n):
        ffn.append(make_divisible(np.float32(m) * np.float32(dim), config["ffn_dim_divisor"]))
    return heads, [h // 4 for h in heads], ffn


def lille_ffn(h):
    r = np.float32((8 * h) // 3) / np.float32(256)
    return max(1, 256 * int(math.floor(float(r) + 0.5)))


def nanochat_freqs(d, theta):
    half = d // 2
    c = np.float32(math.log(theta) / half)
    return np.array([-np.exp(np.float32(j) * c) for j in range(half)], dtype=np.float32)


# --- parameter layouts ----------------------------------------------------------------------

def parameter_shapes(config):
    t = config["model_type"]
    out = []

    def linear(name, o, i, bias=False):
        out.append((name + ".weight", (o, i), True))
        if bias:
            out.append((name + ".bias", (o,), False))

    def norm(name, n):
        out.append((name + ".weight", (n,), False))

    if t in ("apertus", "nanbeige"):
        h, inter, heads = config["hidden_size"], config["intermediate_size"], config["num_attention_heads"]
        kv = config.get("num_key_value_heads", heads)
        hd = config.get("head_dim", h // heads) if t == "nanbeige" else h // heads
        ab = config.get("attention_bias", False)
        mb = config.get("mlp_bias", False)
        out.append(("model.embed_tokens.weight", (config["vocab_size"], h), True))
        norm("model.norm", h)
        for i in range(config["num_hidden_layers"]):
            p = f"model.layers.{i}."
            linear(p + "self_attn.q_proj", heads * hd, h, ab)
            linear(p + "self_attn.k_proj", kv * hd, h, ab)
            linear(p + "self_attn.v_proj", kv * hd, h, ab)
            linear(p + "self_attn.o_proj", h, heads * hd, ab)
            if t == "apertus":
                norm(p + "self_attn.q_norm", hd)
                norm(p + "self_attn.k_norm", hd)
                norm(p + "attention_layernorm", h)
                norm(p + "feedforward_layernorm", h)
                linear(p + "mlp.up_proj", inter, h)
                linear(p + "mlp.down_proj", h, inter)
                out += [(p + "mlp.act_fn.alpha_p", (1,), False), (p + "mlp.act_fn.alpha_n", (1,), False),
                        (p + "mlp.act_fn.beta", (), False), (p + "mlp.act_fn.eps", (), False)]
            else:
                norm(p + "input_layernorm", h)
                norm(p + "post_attention_layernorm", h)
                linear(p + "mlp.gate_proj", inter, h, mb)
                linear(p + "mlp.up_proj", inter, h, mb)
                linear(p + "mlp.down_proj", h, inter, mb)
        tied = config.get("tie_word_embeddings", t == "apertus")
        if not tied:
            linear("lm_head", config["vocab_size"], h)
    elif t == "openelm":
        dim, d = config["model_dim"], config["head_dim"]
        heads, kvs, ffn = openelm_layers(config)
        out.append(("transformer.token_embeddings.weight", (config["vocab_size"], dim), True))
        norm("transformer.norm", dim)
        for i, (hh, kk, f) in enumerate(zip(heads, kvs, ffn)):
            p = f"transformer.layers.{i}."
            linear(p + "attn.qkv_proj", (hh + 2 * kk) * d, dim)
            linear(p + "attn.out_proj", dim, hh * d)
            if config.get("normalize_qk_projections", True):
                norm(p + "attn.q_norm", d)
                norm(p + "attn.k_norm", d)
            linear(p + "ffn.proj_1", 2 * f, dim)
            linear(p + "ffn.proj_2", dim, f)
            norm(p + "attn_norm", dim)
            norm(p + "ffn_norm", dim)
        if not config.get("share_input_output_layers", True):
            linear("lm_head", config["vocab_size"], dim)
    elif t == "nanochat":
        h, heads = config["hidden_size"], config["num_attention_heads"]
        kv = config.get("num_key_value_heads", heads)
        d = h // heads
        out.append(("transformer.wte.weight", (config["vocab_size"], h), True))
        for i in range(config["num_hidden_layers"]):
            p = f"transformer.h.{i}."
            linear(p + "attn.c_q", heads * d, h)
            linear(p + "attn.c_k", kv * d, h)
            linear(p + "attn.c_v", kv * d, h)
            linear(p + "attn.c_proj", h, heads * d)
            out.append((p + "attn.rope.freqs", (d // 2,), False))
            linear(p + "mlp.c_fc", config["intermediate_size"], h)
            linear(p + "mlp.c_proj", h, config["intermediate_size"])
        linear("lm_head", config["vocab_size"], h)
    elif t == "lille-130m":
        h, n, m = config["n_embd"], config["n_head"], config["n_kv_heads"]
        d, f = h // n, lille_ffn(h)
        out.append(("transformer.tok_embeddings.weight", (config["vocab_size"], h), True))
        norm("transformer.norm", h)
        for i in range(config["n_layer"]):
            p = f"transformer.layers.{i}."
            norm(p + "attention.norm", h)
            linear(p + "attention.qkv_proj", (n + 2 * m) * d, h)
            linear(p + "attention.out_proj", h, n * d)
            norm(p + "feed_forward.norm", h)
            linear(p + "feed_forward.gate_proj", f, h)
            linear(p + "feed_forward.up_proj", f, h)
            linear(p + "feed_forward.down_proj", h, f)
    else:
        raise ValueError(t)
    return out


tiny.parameter_shapes = parameter_shapes


_draw_on_grid = tiny.draw


def draw(recipe, shapes=None):
    """make_tiny_model's draw, with NanoChat's frequencies as the family computes them and the
    XIELU parameters in a plausible range."""
    weights = _draw_on_grid(recipe, shapes)
    c = recipe["config"]
    rng = np.random.default_rng(recipe["seed"] + 7)
    for name in list(weights):
        if name.endswith("rope.freqs"):
            d = c["hidden_size"] // c["num_attention_heads"]
            weights[name] = (nanochat_freqs(d, c.get("rope_theta", 10000.0)), None)
        elif name.endswith("act_fn.alpha_p") or name.endswith("act_fn.alpha_n"):
            weights[name] = (rng.uniform(0.2, 1.0, (1,)).astype(np.float32), None)
        elif name.endswith("act_fn.beta"):
            weights[name] = (np.array(rng.uniform(0.3, 0.7), dtype=np.float32), None)
        elif name.endswith("act_fn.eps"):
            weights[name] = (np.array(-rng.uniform(1e-6, 0.3), dtype=np.float32), None)
    return weights


# The folders are written by make_tiny_model and tiny_dtemplate with this file's layouts,
# draws, data folder and references.
tiny.draw = draw


# --- NumPy decoders -----------------------------------------------------------------------

def rms_norm(x, w, eps):
    y = x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)
    return y if w is None else y * w


def rotate(x, positions, theta, traditional=False):
    """x [heads, L, D], the whole head width."""
    d = x.shape[-1]
    inv = 1.0 / theta ** (np.arange(0, d, 2, dtype=np.float64) / d)
    ang = positions[:, None] * inv[None, :]
    cos, sin = np.cos(ang), np.sin(ang)
    if traditional:
        a, b = x[..., 0::2], x[..., 1::2]
        out = np.empty_like(x)
        out[..., 0::2], out[..., 1::2] = a * cos - b * sin, a * sin + b * cos
        return out
    a, b = x[..., : d // 2], x[..., d // 2:]
    return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)


def attend(q, k, v):
    """q [H, L, D], k and v [K, L, D]; causal."""
    n, d = q.shape[1], q.shape[2]
    rep = q.shape[0] // k.shape[0]
    k, v = np.repeat(k, rep, axis=0), np.repeat(v, rep, axis=0)
    s = q @ k.transpose(0, 2, 1) * d ** -0.5 + np.triu(np.full((n, n), -np.inf), 1)
    s = np.exp(s - s.max(-1, keepdims=True))
    o = (s / s.sum(-1, keepdims=True)) @ v
    return o.transpose(1, 0, 2).reshape(n, -1)


def silu(g):
    return g / (1.0 + np.exp(-g))


def numpy_logits(config, w):
    t = config["model_type"]
    w = {k: v.astype(np.float64) for k, v in w.items()}

    def lin(name, x):
        y = x @ w[name + ".weight"].T
        return y + w[name + ".bias"] if name + ".bias" in w else y

    ids = np.array(PROMPT)
    n = len(ids)
    pos = np.arange(n, dtype=np.float64)

    def heads_of(x, count):
        return x.reshape(n, count, -1).transpose(1, 0, 2)

    if t == "nanbeige":
        h, heads = config["hidden_size"], config["num_attention_heads"]
        kv, eps = config["num_key_value_heads"], config["rms_norm_eps"]
        theta = config.get("rope_theta", 10000.0)
        weights = config.get("loop_loss_weights") or []
        passes = len(weights) + 1 if weights else config.get("num_loops", 1)
        skip = config.get("skip_loop_final_norm", False)
        x = w["model.embed_tokens.weight"][ids]
        for _ in range(passes):
            for i in range(config["num_hidden_layers"]):
                p = f"model.layers.{i}."
                a = rms_norm(x, w[p + "input_layernorm.weight"], eps)
                q = rotate(heads_of(lin(p + "self_attn.q_proj", a), heads), pos, theta)
                k = rotate(heads_of(lin(p + "self_attn.k_proj", a), kv), pos, theta)
                v = heads_of(lin(p + "self_attn.v_proj", a), kv)
                x = x + lin(p + "self_attn.o_proj", attend(q, k, v))
                m = rms_norm(x, w[p + "post_attention_layernorm.weight"], eps)
                x = x + lin(p + "mlp.down_proj", silu(lin(p + "mlp.gate_proj", m)) * lin(p + "mlp.up_proj", m))
            if not skip:
                x = rms_norm(x, w["model.norm.weight"], eps)
        if skip:
            x = rms_norm(x, w["model.norm.weight"], eps)
        head = w.get("lm_head.weight", w["model.embed_tokens.weight"])
    elif t == "openelm":
        eps, d = 1e-6, config["head_dim"]
        heads, kvs, ffn = openelm_layers(config)
        x = w["transformer.token_embeddings.weight"][ids]
        for i, (hh, kk, f) in enumerate(zip(heads, kvs, ffn)):
            p = f"transformer.layers.{i}."
            a = rms_norm(x, w[p + "attn_norm.weight"], eps)
            slots = heads_of(lin(p + "attn.qkv_proj", a), hh + 2 * kk)
            q, k, v = slots[:hh], slots[hh:hh + kk], slots[hh + kk:]
            if p + "attn.q_norm.weight" in w:
                q = rms_norm(q, w[p + "attn.q_norm.weight"], eps)
                k = rms_norm(k, w[p + "attn.k_norm.weight"], eps)
            q, k = rotate(q, pos, 10000.0), rotate(k, pos, 10000.0)
            x = x + lin(p + "attn.out_proj", attend(q, k, v))
            m = rms_norm(x, w[p + "ffn_norm.weight"], eps)
            gu = lin(p + "ffn.proj_1", m)
            x = x + lin(p + "ffn.proj_2", silu(gu[:, :f]) * gu[:, f:])
        x = rms_norm(x, w["transformer.norm.weight"], eps)
        head = w.get("lm_head.weight", w["transformer.token_embeddings.weight"])
    elif t == "lille-130m":
        h, nh, m_ = config["n_embd"], config["n_head"], config["n_kv_heads"]
        d, eps, theta = h // nh, config["layer_norm_eps"], config["rope_theta"]
        x = w["transformer.tok_embeddings.weight"][ids]
        for i in range(config["n_layer"]):
            p = f"transformer.layers.{i}."
            qkv = lin(p + "attention.qkv_proj", rms_norm(x, w[p + "attention.norm.weight"], eps))
            q, rest = qkv[:, : nh * d], qkv[:, nh * d:]
            k, v = rest[:, : m_ * d], rest[:, m_ * d:]
            q = rotate(heads_of(q, nh), pos, theta, traditional=True)
            k = rotate(heads_of(k, m_), pos, theta, traditional=True)
            x = x + lin(p + "attention.out_proj", attend(q, k, heads_of(v, m_)))
            y = rms_norm(x, w[p + "feed_forward.norm.weight"], eps)
            x = x + lin(p + "feed_forward.down_proj",
                        silu(lin(p + "feed_forward.gate_proj", y)) * lin(p + "feed_forward.up_proj", y))
        x = rms_norm(x, w["transformer.norm.weight"], eps)
        head = w["transformer.tok_embeddings.weight"]
    else:
        raise ValueError(t)
    return (x @ head.T).astype(np.float32)


# --- transformers -------------------------------------------------------------------------

NANOCHAT_NAMES = [("transformer.wte.", "model.embed_tokens."), ("transformer.h.", "model.layers."),
                  (".attn.c_q.", ".self_attn.q_proj."), (".attn.c_k.", ".self_attn.k_proj."),
                  (".attn.c_v.", ".self_attn.v_proj."), (".attn.c_proj.", ".self_attn.o_proj."),
                  (".mlp.c_fc.", ".mlp.fc1."), (".mlp.c_proj.", ".mlp.fc2.")]


def oracle_folder(recipe, folder):
    """The fp32 folder in the library's own names and keys."""
    from safetensors.numpy import save_file
    c = dict(recipe["config"])
    tensors = {k: v for k, (v, _) in draw(recipe).items()}
    if c["model_type"] == "nanochat":
        renamed = {}
        for k, v in tensors.items():
            if k.endswith("rope.freqs"):
                continue  # the library computes its own
            for a, b in NANOCHAT_NAMES:
                k = k.replace(a, b)
            renamed[k] = v
        tensors = renamed
        cap = float(c.pop("logits_softcap", 15.0))
        c["final_logit_softcapping"] = cap if cap > 0 else None
        c["rope_parameters"] = {"rope_type": "default", "rope_theta": c.pop("rope_theta", 10000.0)}
        c.setdefault("rms_norm_eps", 1e-5)
    else:
        rp = {"rope_type": "default"}
        if "rope_scaling" in c:
            rp = dict(c.pop("rope_scaling"))
            rp["rope_type"] = rp.pop("type", rp.get("rope_type"))
        rp["rope_theta"] = c.pop("rope_theta", 1000000.0)
        c["rope_parameters"] = rp
        c.setdefault("tie_word_embeddings", True)
        c["hidden_act"] = "xielu"
    c.update(recipe.get("oracle", {}))
    c["dtype"] = "float32"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "config.json").write_text(json.dumps(c, indent=2) + "\n")
    save_file(tensors, str(folder / "model.safetensors"))


def transformers_logits(recipe):
    import torch
    from transformers import AutoModelForCausalLM

    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp) / recipe["name"]
        oracle_folder(recipe, folder)
        model = AutoModelForCausalLM.from_pretrained(str(folder), dtype=torch.float32)
        model.eval()
        with torch.no_grad():
            return model(torch.tensor([PROMPT]), use_cache=False).logits[0].numpy().astype(np.float32)


def reference(recipe):
    if recipe.get("reference") == "numpy":
        return numpy_logits(recipe["config"], {k: v for k, (v, _) in draw(recipe).items()})
    return transformers_logits(recipe)


def write_folder(recipe):
    tiny_dtemplate.DATA = DATA
    tiny_dtemplate.reference = reference
    tiny.parameter_shapes = parameter_shapes
    tiny_dtemplate.write_folder(recipe)


if __name__ == "__main__":
    only = set(sys.argv[1:])
    for recipe in json.loads((DATA / "recipes.json").read_text()):
        if not only or recipe["name"] in only:
            write_folder(recipe)

"""Oracle data of the convolution-hybrid tests (tests/conv_hybrids/data/).

folders: for each recipe of tests/conv_hybrids/data/recipes.json a tiny folder in the checkpoints'
original layout (conv weights [D, 1, K], one tensor per expert, LFM2 MoE's w1/w2/w3 names),
4-bit on the 4-bit grid through make_tiny_model's writer, with the logits of `transformers`
(PyTorch CPU, float32, used only as an oracle) for PROMPT in reference_logits.json.

Run with the oracle venv: python scripts/oracle/tiny_convhyb.py [recipe names]
"""
import json
import math
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402
from reference_logits import PROMPT  # noqa: E402

DATA = tiny.ROOT / "tests/conv_hybrids/data"


def lfm2_attention_layers(config):
    if "full_attn_idxs" in config:
        return set(config["full_attn_idxs"])
    types = config.get("layer_types")
    if types is not None:
        return {i for i, t in enumerate(types) if t == "full_attention"}
    return set(range(config["num_hidden_layers"])) if config["model_type"] == "lfm2" else set()


def lfm2_width(config):
    f = config.get("block_ff_dim", config["hidden_size"])
    if not config.get("block_auto_adjust_ff_dim", True):
        return f
    m = config.get("block_multiple_of", 256)
    f = int(config.get("block_ffn_dim_multiplier", 1.0) * int(2 * f / 3))
    return m * ((f + m - 1) // m)


def lfm2_shapes(config):
    h, v = config["hidden_size"], config["vocab_size"]
    heads, kv = config["num_attention_heads"], config["num_key_value_heads"]
    hd = h // heads
    k = config.get("conv_L_cache", 3)
    bias = config.get("conv_bias", False)
    moe = config["model_type"] == "lfm2_moe"
    attention = lfm2_attention_layers(config)
    out = [("model.embed_tokens.weight", (v, h), True), ("model.embedding_norm.weight", (h,), False)]

    def mlp(prefix, width):
        return [(prefix + "w1.weight", (width, h), True), (prefix + "w3.weight", (width, h), True),
                (prefix + "w2.weight", (h, width), True)]
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        out += [(p + "operator_norm.weight", (h,), False), (p + "ffn_norm.weight", (h,), False)]
        if i in attention:
            a = p + "self_attn."
            out += [(a + "q_proj.weight", (heads * hd, h), True), (a + "k_proj.weight", (kv * hd, h), True),
                    (a + "v_proj.weight", (kv * hd, h), True), (a + "out_proj.weight", (h, heads * hd), True),
                    (a + "q_layernorm.weight", (hd,), False), (a + "k_layernorm.weight", (hd,), False)]
        else:
            c = p + "conv."
            out += [(c + "in_proj.weight", (3 * h, h), True), (c + "conv.weight", (h, 1, k), False),
                    (c + "out_proj.weight", (h, h), True)]
            if bias:
                out += [(c + "in_proj.bias", (3 * h,), False), (c + "conv.bias", (h,), False),
                        (c + "out_proj.bias", (h,), False)]
        f = p + "feed_forward."
        if not moe:
            out += mlp(f, lfm2_width(config))
        elif i < config["num_dense_layers"]:
            out += mlp(f, config["intermediate_size"])
        else:
            out.append((f + "gate.weight", (config["num_experts"], h), True))
            if config["use_expert_bias"]:
                out.append((f + "expert_bias", (config["num_experts"],), False))
            for e in range(config["num_experts"]):
                out += mlp(f + f"experts.{e}.", config["moe_intermediate_size"])
    return out


def jamba_shapes(config):
    h, v, f = config["hidden_size"], config["vocab_size"], config["intermediate_size"]
    heads, kv = config["num_attention_heads"], config["num_key_value_heads"]
    hd = h // heads
    inner, n, k = config["mamba_expand"] * h, config["mamba_d_state"], config["mamba_d_conv"]
    r = config.get("mamba_dt_rank", math.ceil(h / 16))
    experts = config["num_experts"]
    out = [("model.embed_tokens.weight", (v, h), True), ("model.final_layernorm.weight", (h,), False)]
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        out += [(p + "input_layernorm.weight", (h,), False), (p + "pre_ff_layernorm.weight", (h,), False)]
        if i % config["attn_layer_period"] == config["attn_layer_offset"]:
            a = p + "self_attn."
            out += [(a + "q_proj.weight", (heads * hd, h), True), (a + "k_proj.weight", (kv * hd, h), True),
                    (a + "v_proj.weight", (kv * hd, h), True), (a + "o_proj.weight", (h, heads * hd), True)]
        else:
            m = p + "mamba."
            out += [(m + "in_proj.weight", (2 * inner, h), True), (m + "conv1d.weight", (inner, 1, k), False),
                    (m + "x_proj.weight", (r + 2 * n, inner), True), (m + "dt_proj.weight", (inner, r), False),
                    (m + "dt_proj.bias", (inner,), False), (m + "A_log", (inner, n), False),
                    (m + "D", (inner,), False), (m + "out_proj.weight", (h, inner), True),
                    (m + "dt_layernorm.weight", (r,), False), (m + "b_layernorm.weight", (n,), False),
                    (m + "c_layernorm.weight", (n,), False)]
            if config.get("mamba_conv_bias", True):
                out.append((m + "conv1d.bias", (inner,), False))
            if config.get("mamba_proj_bias", False):
                out += [(m + "in_proj.bias", (2 * inner,), False), (m + "out_proj.bias", (h,), False)]

        def mlp(prefix):
            return [(prefix + "gate_proj.weight", (f, h), True), (prefix + "up_proj.weight", (f, h), True),
                    (prefix + "down_proj.weight", (h, f), True)]
        fp = p + "feed_forward."
        if experts >= 2 and i % config["expert_layer_period"] == config["expert_layer_offset"]:
            out.append((fp + "router.weight", (experts, h), True))
            for e in range(experts):
                out += mlp(fp + f"experts.{e}.")
        else:
            out += mlp(fp)
    if not config.get("tie_word_embeddings", True):
        out.append(("lm_head.weight", (v, h), True))
    return out


def baichuan_heads(config, i):
    swa = i in config["sliding_window_layers"]
    hq = config.get("num_swa_attention_heads", config["num_attention_heads"]) if swa else config["num_attention_heads"]
    hkv = config.get("num_swa_key_value_heads", config["num_key_value_heads"]) if swa else config["num_key_value_heads"]
    return swa, hq, hkv, config["hidden_size"] // hq


def baichuan_shapes(config):
    h, v, f, w = config["hidden_size"], config["vocab_size"], config["intermediate_size"], config["conv_window"]
    out = [("model.embed_tokens.weight", (v, h), True), ("model.norm.weight", (h,), False)]
    for i in range(config["num_hidden_layers"]):
        _, hq, hkv, dh = baichuan_heads(config, i)
        p = f"model.layers.{i}."
        out += [(p + "input_layernorm.weight", (h,), False), (p + "post_attention_layernorm.weight", (h,), False),
                (p + "self_attn.W_pack.weight", (h + 2 * hkv * dh, h), True),
                (p + "self_attn.o_proj.weight", (h, hq * dh), True),
                (p + "self_attn.conv_k", (1, 1, hkv, 1, w), False), (p + "self_attn.conv_v", (1, 1, hkv, 1, w), False),
                (p + "mlp.gate_proj.weight", (f, h), True), (p + "mlp.up_proj.weight", (f, h), True),
                (p + "mlp.down_proj.weight", (h, f), True)]
    if not config["tie_word_embeddings"]:
        # Float, so the head is normalised at load in both the 4-bit folder and its float twin.
        out.append(("lm_head.weight", (v, h), False))
    return out


SHAPES = {"lfm2": lfm2_shapes, "lfm2_moe": lfm2_shapes, "jamba": jamba_shapes, "baichuan_m1": baichuan_shapes}


def baichuan_reference(recipe, prompt):
    """Baichuan-M1 in float64 NumPy, straight from the model's description: the packed
    projection, the two-tap key/value convolution (a zero row before the first position),
    rotary positions on every layer, causal attention within the window on sliding layers,
    the row-normalised head."""
    import numpy as np
    config = recipe["config"]
    t = {name: w.astype(np.float64) for name, (w, _) in draw(recipe).items()}
    eps, theta, window = config["rms_norm_eps"], config["rope_theta"], config["sliding_window"]
    n = len(prompt)

    def rms(x, weight):
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * weight

    def rope(x):  # [heads, n, dh], halves rotated
        dh = x.shape[-1]
        inv = theta ** (-np.arange(0, dh, 2) / dh)
        angles = np.arange(n)[:, None] * inv[None, :]
        cos, sin = np.cos(angles), np.sin(angles)
        a, b = x[..., : dh // 2], x[..., dh // 2:]
        return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)

    def silu(x):
        return x / (1 + np.exp(-x))

    h = t["model.embed_tokens.weight"][prompt]
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        swa, hq, hkv, dh = baichuan_heads(config, i)
        x = rms(h, t[p + "input_layernorm.weight"])
        packed = x @ t[p + "self_attn.W_pack.weight"].T
        d = config["hidden_size"]
        q = packed[:, :d].reshape(n, hq, dh).transpose(1, 0, 2)
        k = packed[:, d: d + hkv * dh].reshape(n, hkv, dh).transpose(1, 0, 2)
        v = packed[:, d + hkv * dh:].reshape(n, hkv, dh).transpose(1, 0, 2)

        def conv(u, w):
            w = w.reshape(hkv, -1)
            prev = np.concatenate([np.zeros((hkv, 1, dh)), u[:, :-1]], axis=1)
            return prev * w[:, 0, None, None] + u * w[:, 1, None, None]
        k, v = conv(k, t[p + "self_attn.conv_k"]), conv(v, t[p + "self_attn.conv_v"])
        q, k = rope(q), rope(k)
        allowed = np.tril(np.ones((n, n), dtype=bool))
        if swa:
            allowed &= (np.arange(n)[:, None] - np.arange(n)[None, :]) < window
        out = np.zeros((hq, n, dh))
        for head in range(hq):
            kv = head // (hq // hkv)
            scores = q[head] @ k[kv].T / np.sqrt(dh)
            scores = np.where(allowed, scores, -np.inf)
            scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
            out[head] = (scores / scores.sum(axis=-1, keepdims=True)) @ v[kv]
        h = h + out.transpose(1, 0, 2).reshape(n, hq * dh) @ t[p + "self_attn.o_proj.weight"].T
        x = rms(h, t[p + "post_attention_layernorm.weight"])
        mlp = silu(x @ t[p + "mlp.gate_proj.weight"].T) * (x @ t[p + "mlp.up_proj.weight"].T)
        h = h + mlp @ t[p + "mlp.down_proj.weight"].T
    h = rms(h, t["model.norm.weight"])
    if config["tie_word_embeddings"]:
        head = t["model.embed_tokens.weight"]
    else:
        head = t["lm_head.weight"]
        head = head / (np.sqrt((head * head).sum(axis=-1, keepdims=True)) + 1e-7)
    return (h @ head.T).astype(np.float32)


def parameter_shapes(config):
    return SHAPES[config["model_type"]](config)


def draw(recipe, base=tiny.draw):
    """Conv filters in [-1, 1] so the convolution is not drowned by the residual stream."""
    tensors = base(recipe)
    for name, (w, triple) in tensors.items():
        if name.endswith(("conv.weight", "conv1d.weight", "expert_bias", "conv_k", "conv_v")):
            tensors[name] = ((w * 10.0).astype(w.dtype), triple)
    return tensors


def reference_logits(recipe):
    config = recipe["config"]
    if config["model_type"] == "baichuan_m1":  # not a transformers type
        return baichuan_reference(recipe, PROMPT)
    from transformers import AutoModelForCausalLM

    def check(model):
        if config["model_type"] == "jamba":
            return
        theta = model.config.rope_parameters["rope_theta"]
        want = config.get("rope_parameters", {}).get("rope_theta", config.get("rope_theta"))
        assert math.isclose(theta, want), (theta, want)
    return tiny.oracle_logits(recipe, AutoModelForCausalLM, PROMPT, check)


if __name__ == "__main__":
    tiny.parameter_shapes = parameter_shapes
    tiny.draw = draw
    recipes = json.loads((DATA / "recipes.json").read_text())
    tiny.write_oracle_folders(recipes, DATA, reference_logits, PROMPT, set(sys.argv[1:]))

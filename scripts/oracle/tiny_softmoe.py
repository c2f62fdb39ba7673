"""Tiny random-weight folders of the softmax-routed expert families (mixtral, phimoe, olmoe,
qwen3_moe) and their reference logits from `transformers` (PyTorch CPU, float32, eager
attention), used only as an oracle.

Each recipe becomes tests/softmoe/data/<name>/ with config.json, model.safetensors and
reference_logits.safetensors (logits [16, 256] for PROMPT). Storage is "fp32" (float32 values)
or "q4" (every linear, embedding and expert matrix in MLX's 4-bit affine layout, group 32,
float16 scales/biases, values drawn on the 4-bit grid so the dequantized float model is exactly
what the oracle ran). Experts are either stacked ("switch_mlp", [E, out, in]) or one matrix per
expert in the checkpoint's own naming ("experts.<e>.w1/w2/w3" for Mixtral and PhiMoE,
"experts.<e>.gate_proj/up_proj/down_proj" otherwise), quantized per expert in a q4 folder.

The oracle's own deviations, fed in so it computes our reading:
  - PhiMoE's recipes use equal mscales (or no rope_scaling with max = original positions,
    where both scales are 1), so a prefill shorter than the original length scales as the
    whole prompt does (the reference picks the scale per call).

Run with the oracle venv: python scripts/oracle/tiny_softmoe.py [name ...]
"""
import json
import pathlib
import sys
import tempfile

import numpy as np
import torch
from safetensors.numpy import save_file as save_numpy

from tiny_mla import GROUP, BITS, PROMPT, grid_matrix

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/softmoe/data"

COMMON = {"hidden_size": 64, "num_attention_heads": 4, "vocab_size": 256, "rms_norm_eps": 1e-6}
LONG = [1.0, 1.1, 1.3, 1.7, 2.2, 3.0, 4.5, 6.0]

RECIPES = [
    {"name": "mixtral_per_expert", "seed": 21, "storage": "fp32", "layout": "per_expert", "config": {
        **COMMON, "model_type": "mixtral", "num_hidden_layers": 2, "intermediate_size": 32,
        "num_key_value_heads": 2, "num_local_experts": 4, "num_experts_per_tok": 2,
        "rope_theta": 10000.0, "tie_word_embeddings": True}},
    {"name": "mixtral_stacked_q4", "seed": 22, "storage": "q4", "layout": "stacked", "config": {
        **COMMON, "model_type": "mixtral", "num_hidden_layers": 2, "intermediate_size": 32,
        "num_local_experts": 8, "num_experts_per_tok": 3, "rope_theta": 10000.0}},
    {"name": "phimoe_per_expert", "seed": 23, "storage": "fp32", "layout": "per_expert", "config": {
        **COMMON, "model_type": "phimoe", "num_hidden_layers": 2, "intermediate_size": 32,
        "num_key_value_heads": 2, "num_local_experts": 4, "num_experts_per_tok": 2,
        "max_position_embeddings": 4096, "original_max_position_embeddings": 4096,
        "rope_theta": 10000.0, "rms_norm_eps": 1e-5}},
    {"name": "phimoe_per_expert_q4", "seed": 224, "storage": "q4", "layout": "per_expert", "config": {
        **COMMON, "model_type": "phimoe", "num_hidden_layers": 2, "intermediate_size": 32,
        "num_key_value_heads": 4, "num_local_experts": 4, "num_experts_per_tok": 2,
        "max_position_embeddings": 4096, "original_max_position_embeddings": 256,
        "rope_theta": 10000.0, "rms_norm_eps": 1e-5,
        "rope_scaling": {"type": "longrope", "long_factor": LONG, "short_factor": LONG,
                         "long_mscale": 1.25, "short_mscale": 1.25}}},
    {"name": "olmoe_per_expert", "seed": 25, "storage": "fp32", "layout": "per_expert", "config": {
        **COMMON, "model_type": "olmoe", "num_hidden_layers": 2, "intermediate_size": 32,
        "num_key_value_heads": 4, "num_experts": 4, "num_experts_per_tok": 2,
        "max_position_embeddings": 256, "rope_theta": 10000.0}},
    {"name": "olmoe_stacked_q4", "seed": 26, "storage": "q4", "layout": "stacked", "config": {
        **COMMON, "model_type": "olmoe", "num_hidden_layers": 2, "intermediate_size": 32,
        "num_key_value_heads": 2, "num_experts": 8, "num_experts_per_tok": 2, "norm_topk_prob": True,
        "attention_bias": True, "tie_word_embeddings": False, "max_position_embeddings": 256,
        "rope_theta": 10000.0}},
    {"name": "qwen3_moe_per_expert", "seed": 27, "storage": "fp32", "layout": "per_expert", "config": {
        **COMMON, "model_type": "qwen3_moe", "num_hidden_layers": 3, "intermediate_size": 48,
        "moe_intermediate_size": 32, "num_key_value_heads": 2, "head_dim": 32, "num_experts": 4,
        "num_experts_per_tok": 2, "decoder_sparse_step": 1, "mlp_only_layers": [0],
        "norm_topk_prob": True, "rope_theta": 10000.0, "tie_word_embeddings": True}},
    {"name": "qwen3_moe_per_expert_q4", "seed": 28, "storage": "q4", "layout": "per_expert", "config": {
        **COMMON, "model_type": "qwen3_moe", "num_hidden_layers": 4, "intermediate_size": 64,
        "moe_intermediate_size": 32, "num_key_value_heads": 2, "head_dim": 16, "num_experts": 8,
        "num_experts_per_tok": 2, "decoder_sparse_step": 2, "mlp_only_layers": [],
        "norm_topk_prob": False, "rope_theta": 10000.0,
        "rope_scaling": {"type": "linear", "factor": 2.0}}},
]


def head_dim(config):
    return config.get("head_dim") or config["hidden_size"] // config["num_attention_heads"]


def is_expert_layer(config, i):
    if config["model_type"] != "qwen3_moe":
        return True
    return (i not in config["mlp_only_layers"] and config["num_experts"] > 0
            and (i + 1) % config["decoder_sparse_step"] == 0)


def moe_key(config):
    return "block_sparse_moe" if config["model_type"] in ("mixtral", "phimoe") else "mlp"


def experts_of(config):
    return config.get("num_local_experts") or config.get("num_experts")


def parameters(config):
    """(name, shape, kind) in our module layout; kind is "linear", "norm", "norm_bias", "bias",
    "router", "embedding", "head" or "experts" ([E, out, in])."""
    t = config["model_type"]
    h, heads, vocab = config["hidden_size"], config["num_attention_heads"], config["vocab_size"]
    kv = config.get("num_key_value_heads", heads)
    d = head_dim(config)
    layer_norm = t == "phimoe"
    attn_bias = t == "phimoe" or config.get("attention_bias", False)
    out = [("model.embed_tokens.weight", (vocab, h), "embedding"), ("model.norm.weight", (h,), "norm")]
    if layer_norm:
        out.append(("model.norm.bias", (h,), "norm_bias"))
    if not config.get("tie_word_embeddings", t == "olmoe"):
        out.append(("lm_head.weight", (vocab, h), "head"))
        if t == "phimoe":
            out.append(("lm_head.bias", (vocab,), "bias"))
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        for n in ("input_layernorm", "post_attention_layernorm"):
            out.append((p + n + ".weight", (h,), "norm"))
            if layer_norm:
                out.append((p + n + ".bias", (h,), "norm_bias"))
        a = p + "self_attn."
        for n, rows, cols in (("q_proj", heads * d, h), ("k_proj", kv * d, h), ("v_proj", kv * d, h),
                              ("o_proj", h, heads * d)):
            out.append((a + n + ".weight", (rows, cols), "linear"))
            if attn_bias:
                out.append((a + n + ".bias", (rows,), "bias"))
        if t == "olmoe":
            out += [(a + "q_norm.weight", (heads * d,), "norm"), (a + "k_norm.weight", (kv * d,), "norm")]
        if t == "qwen3_moe":
            out += [(a + "q_norm.weight", (d,), "norm"), (a + "k_norm.weight", (d,), "norm")]
        m = p + moe_key(config) + "."
        if is_expert_layer(config, i):
            x = experts_of(config)
            im = config.get("moe_intermediate_size", config["intermediate_size"])
            out += [(m + "gate.weight", (x, h), "router"),
                    (m + "switch_mlp.gate_proj.weight", (x, im, h), "experts"),
                    (m + "switch_mlp.up_proj.weight", (x, im, h), "experts"),
                    (m + "switch_mlp.down_proj.weight", (x, h, im), "experts")]
        else:
            im = config["intermediate_size"]
            out += [(m + "gate_proj.weight", (im, h), "linear"), (m + "up_proj.weight", (im, h), "linear"),
                    (m + "down_proj.weight", (h, im), "linear")]
    return out


PER_EXPERT_NAMES = {"mixtral": {"gate_proj": "w1", "down_proj": "w2", "up_proj": "w3"},
                    "phimoe": {"gate_proj": "w1", "down_proj": "w2", "up_proj": "w3"}}


def per_expert_name(config, stacked, e):
    """"….switch_mlp.<p>.<suffix>" → the checkpoint's name of expert e."""
    prefix, rest = stacked.split(".switch_mlp.")
    proj, suffix = rest.split(".", 1)
    proj = PER_EXPERT_NAMES.get(config["model_type"], {}).get(proj, proj)
    return f"{prefix}.experts.{e}.{proj}.{suffix}"


def draw(recipe):
    """name -> float32 value for every parameter, and the stored tensors."""
    rng = np.random.default_rng(recipe["seed"])
    config = recipe["config"]
    values, stored = {}, {}

    def store_matrix(name, rows, cols):
        if recipe["storage"] == "fp32":
            w = rng.uniform(-0.25, 0.25, (rows, cols)).astype(np.float32)
            return w, {name: w}
        w, (packed, scales, biases) = grid_matrix(rng, rows, cols)
        base = name[: -len(".weight")]
        return w, {name: packed, base + ".scales": scales, base + ".biases": biases}

    for name, shape, kind in parameters(config):
        if kind == "norm":
            w = (1.0 + rng.uniform(-0.25, 0.25, shape)).astype(np.float32)
            values[name], stored[name] = w, w
        elif kind in ("bias", "norm_bias"):
            w = rng.uniform(-0.1, 0.1, shape).astype(np.float32)
            values[name], stored[name] = w, w
        elif kind == "router":
            w = rng.uniform(-0.5, 0.5, shape).astype(np.float32)
            values[name], stored[name] = w, w
        elif kind == "experts":
            x, rows, cols = shape
            per = [store_matrix(name, rows, cols) for _ in range(x)]
            values[name] = np.stack([w for w, _ in per])
            if recipe["layout"] == "stacked":
                for key in per[0][1]:
                    stored[key] = np.stack([s[key] for _, s in per])
            else:
                for e, (_, s) in enumerate(per):
                    for key, a in s.items():
                        stored[per_expert_name(config, key, e)] = a
        else:
            rows, cols = shape
            w, s = store_matrix(name, rows, cols)
            values[name] = w
            stored.update(s)
    return values, stored


def write_folder(recipe):
    folder = DATA / recipe["name"]
    folder.mkdir(parents=True, exist_ok=True)
    _, stored = draw(recipe)
    config = dict(recipe["config"])
    if recipe["storage"] == "q4":
        config["quantization"] = {"group_size": GROUP, "bits": BITS}
    (folder / "config.json").write_text(json.dumps(config, indent=2) + "\n")
    save_numpy({k: np.ascontiguousarray(a) for k, a in stored.items()}, str(folder / "model.safetensors"))
    return folder


def oracle_model(recipe):
    from transformers import AutoConfig, AutoModelForCausalLM

    config = dict(recipe["config"])
    t = config["model_type"]
    if t == "phimoe":
        config.update({"attention_bias": True, "lm_head_bias": True, "tie_word_embeddings": False})
    # Our fallbacks where transformers has its own (8 key-value heads for Mixtral; OLMoE ties).
    config.setdefault("num_key_value_heads", config["num_attention_heads"])
    if t == "olmoe" and "tie_word_embeddings" not in config:
        config["tie_word_embeddings"] = True
    with tempfile.TemporaryDirectory() as tmp:
        (pathlib.Path(tmp) / "config.json").write_text(json.dumps(config))
        hf_config = AutoConfig.from_pretrained(tmp)
    hf_config._attn_implementation = "eager"
    torch.manual_seed(0)
    model = AutoModelForCausalLM.from_config(hf_config, dtype=torch.float32)
    model.eval()
    return model


def load_oracle_weights(model, config, values):
    t = config["model_type"]
    state = {}
    for name, w in values.items():
        name = name.replace(".block_sparse_moe.", ".mlp.")
        if t == "phimoe":
            name = name.replace(".mlp.gate.", ".mlp.router.")
        if ".switch_mlp." in name:
            prefix, proj = name.split(".switch_mlp.")
            if proj == "down_proj.weight":
                state[prefix + ".experts.down_proj"] = torch.from_numpy(w)
            elif proj == "gate_proj.weight":
                up = values[name.replace(".mlp.", "." + moe_key(config) + ".").replace("gate_proj", "up_proj")]
                state[prefix + ".experts.gate_up_proj"] = torch.from_numpy(np.concatenate([w, up], axis=1))
            continue
        state[name] = torch.from_numpy(w)
    own = model.state_dict()
    missing = [k for k in own if k not in state and "rotary_emb" not in k
               and not (k == "lm_head.weight" and model.config.tie_word_embeddings)]
    unexpected = [k for k in state if k not in own]
    if missing or unexpected:
        raise RuntimeError(f"oracle mapping: missing {missing[:5]}, unexpected {unexpected[:5]}")
    for k, v in state.items():
        if own[k].shape != v.shape:
            raise RuntimeError(f"{k}: oracle {tuple(own[k].shape)} vs ours {tuple(v.shape)}")
    model.load_state_dict(state, strict=False)
    if model.config.tie_word_embeddings:
        model.tie_weights()


def reference_logits(recipe):
    values, _ = draw(recipe)
    model = oracle_model(recipe)
    load_oracle_weights(model, recipe["config"], values)
    with torch.no_grad():
        return model(torch.tensor([PROMPT]), use_cache=False).logits[0].numpy().astype(np.float32)


if __name__ == "__main__":
    only = set(sys.argv[1:])
    for recipe in RECIPES:
        if only and recipe["name"] not in only:
            continue
        folder = write_folder(recipe)
        logits = reference_logits(recipe)
        save_numpy({"logits": logits, "prompt": np.array(PROMPT, np.int32)},
                   str(folder / "reference_logits.safetensors"))
        print(folder.name, logits.shape, float(np.abs(logits).max()))

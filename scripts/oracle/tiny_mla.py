"""Tiny random-weight folders of the latent-attention expert families (deepseek_v2, deepseek_v3,
glm4_moe_lite) and their reference logits from `transformers` (PyTorch CPU, float32, eager
attention), used only as an oracle.

Each recipe below becomes tests/mla/data/<name>/ with config.json, model.safetensors in the form
a real checkpoint of that kind ships:
  - "q4": every linear, embedding and expert matrix in MLX's 4-bit affine layout (group 32,
    uint32 words of eight values, lowest bits first, float16 "<layer>.scales"/"<layer>.biases"), drawn
    on the 4-bit grid so the float folder the C++ tests rebuild by dequantizing holds exactly the
    values the oracle ran;
  - "fp8": every linear matrix but embeddings, head and router in F8_E4M3 codes with a float32
    "<layer>.weight_scale_inv" per 128 x 128 block (the oracle runs code value x block scale),
    embeddings and head in bfloat16;
experts either stacked ("switch_mlp") or one matrix per expert ("experts.<e>"), extra layers of
a multi-token-prediction module where asked; and reference_logits.safetensors (logits [16, 256]
for PROMPT).

The GLM-4 MoE Lite "kv_b_proj" of a q4 folder is drawn with one power-of-two scale and zero on
its grid, every group along both axes holding the grid's two ends: MLX then requantizes the
load-time split (grouped along the other axis) exactly, so the quantized model equals the oracle.

The oracle's own deviations, fed in so it computes our reading: DeepSeek-V3 latent norms use
epsilon 1e-5 (transformers hard-codes 1e-6 there).

Run with the oracle venv: python scripts/oracle/tiny_mla.py [name ...]
"""
import json
import pathlib
import sys
import tempfile

import numpy as np
import torch
from safetensors.numpy import save_file as save_numpy
from safetensors.torch import save_file as save_torch

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/mla/data"
GROUP = 32
BITS = 4
PROMPT = [(7 * i + 3) % 256 for i in range(16)]

COMMON = {"hidden_size": 64, "num_attention_heads": 4, "num_key_value_heads": 4, "vocab_size": 256,
          "max_position_embeddings": 256, "rms_norm_eps": 1e-6, "rope_theta": 10000.0,
          "attention_bias": False, "tie_word_embeddings": False}

RECIPES = [
    {"name": "deepseek_v2_group_limited", "seed": 11, "storage": "q4", "layout": "stacked", "config": {
        **COMMON, "model_type": "deepseek_v2", "num_hidden_layers": 3, "intermediate_size": 96,
        "moe_intermediate_size": 32, "n_routed_experts": 16, "n_shared_experts": 2,
        "num_experts_per_tok": 3, "topk_method": "group_limited_greedy", "n_group": 4, "topk_group": 2,
        "routed_scaling_factor": 1.5, "first_k_dense_replace": 1, "moe_layer_freq": 1,
        "kv_lora_rank": 32, "q_lora_rank": None, "qk_nope_head_dim": 16, "qk_rope_head_dim": 16,
        "v_head_dim": 16,
        "rope_scaling": {"type": "yarn", "factor": 4.0, "original_max_position_embeddings": 64,
                         "beta_fast": 32, "beta_slow": 1, "mscale": 0.707, "mscale_all_dim": 0.707}}},
    {"name": "deepseek_v2_per_expert", "seed": 12, "storage": "q4", "layout": "per_expert", "config": {
        **COMMON, "model_type": "deepseek_v2", "num_hidden_layers": 2, "intermediate_size": 96,
        "moe_intermediate_size": 32, "n_routed_experts": 8, "n_shared_experts": 1,
        "num_experts_per_tok": 2, "topk_method": "greedy", "routed_scaling_factor": 1.0,
        "first_k_dense_replace": 0, "moe_layer_freq": 1, "kv_lora_rank": 32, "q_lora_rank": 32,
        "qk_nope_head_dim": 16, "qk_rope_head_dim": 16, "v_head_dim": 16, "attention_bias": True}},
    {"name": "deepseek_v3_stacked", "seed": 13, "storage": "q4", "layout": "stacked", "config": {
        **COMMON, "model_type": "deepseek_v3", "num_hidden_layers": 3, "intermediate_size": 96,
        "moe_intermediate_size": 32, "n_routed_experts": 16, "n_shared_experts": 1,
        "num_experts_per_tok": 4, "n_group": 4, "topk_group": 2, "norm_topk_prob": True,
        "routed_scaling_factor": 2.5, "first_k_dense_replace": 1, "moe_layer_freq": 1,
        "kv_lora_rank": 32, "q_lora_rank": 32, "qk_nope_head_dim": 16, "qk_rope_head_dim": 16,
        "v_head_dim": 16}},
    {"name": "deepseek_v3_fp8_mtp", "seed": 14, "storage": "fp8", "layout": "per_expert", "mtp_layers": 1,
     "config": {
        **COMMON, "model_type": "deepseek_v3", "num_hidden_layers": 2, "intermediate_size": 160,
        "moe_intermediate_size": 32, "n_routed_experts": 8, "n_shared_experts": 1,
        "num_experts_per_tok": 2, "n_group": 2, "topk_group": 1, "norm_topk_prob": False,
        "routed_scaling_factor": 2.0, "first_k_dense_replace": 1, "moe_layer_freq": 1,
        "kv_lora_rank": 32, "q_lora_rank": 32, "qk_nope_head_dim": 16, "qk_rope_head_dim": 16,
        "v_head_dim": 16, "num_nextn_predict_layers": 1,
        "rope_scaling": {"type": "yarn", "factor": 4.0, "original_max_position_embeddings": 64,
                         "beta_fast": 32, "beta_slow": 1, "mscale": 1.0, "mscale_all_dim": 1.0}}},
    {"name": "glm4_moe_lite_q_proj", "seed": 15, "storage": "q4", "layout": "stacked", "float_kv_b": True,
     "config": {
        **COMMON, "model_type": "glm4_moe_lite", "num_hidden_layers": 3, "intermediate_size": 96,
        "moe_intermediate_size": 32, "n_routed_experts": 8, "n_shared_experts": 1,
        "num_experts_per_tok": 2, "n_group": 1, "topk_group": 1, "norm_topk_prob": True,
        "routed_scaling_factor": 1.8, "first_k_dense_replace": 1, "kv_lora_rank": 32,
        "q_lora_rank": None, "qk_nope_head_dim": 32, "qk_rope_head_dim": 32, "v_head_dim": 32,
        "topk_method": "noaux_tc", "partial_rotary_factor": 1.0, "num_nextn_predict_layers": 0}},
    {"name": "glm4_moe_lite_quantized_kv_b", "seed": 16, "storage": "q4", "layout": "per_expert",
     "mtp_layers": 1, "config": {
        **COMMON, "model_type": "glm4_moe_lite", "num_hidden_layers": 2, "intermediate_size": 96,
        "moe_intermediate_size": 32, "n_routed_experts": 8, "n_shared_experts": 1,
        "num_experts_per_tok": 3, "n_group": 2, "topk_group": 1, "norm_topk_prob": True,
        "routed_scaling_factor": 1.5, "first_k_dense_replace": 1, "kv_lora_rank": 32,
        "q_lora_rank": 32, "qk_nope_head_dim": 32, "qk_rope_head_dim": 32, "v_head_dim": 32,
        "topk_method": "noaux_tc", "partial_rotary_factor": 1.0, "num_nextn_predict_layers": 1,
        "rope_scaling": {"rope_type": "deepseek_yarn", "factor": 4.0,
                         "original_max_position_embeddings": 64, "beta_fast": 32, "beta_slow": 1,
                         "mscale": 1.0, "mscale_all_dim": 1.0}}},
]


def is_expert_layer(config, i):
    return ("n_routed_experts" in config and i >= config["first_k_dense_replace"]
            and i % config.get("moe_layer_freq", 1) == 0)


def layer_parameters(config, i):
    """(name, shape, kind) of one decoder layer; kind is "linear", "norm", "bias", "router",
    "router_bias" or "experts" (shape [X, out, in])."""
    t = config["model_type"]
    h, heads = config["hidden_size"], config["num_attention_heads"]
    nope, rope, v = config["qk_nope_head_dim"], config["qk_rope_head_dim"], config["v_head_dim"]
    c, q = config["kv_lora_rank"], config.get("q_lora_rank")
    bias = config.get("attention_bias", False)
    p = f"model.layers.{i}."
    out = [(p + "input_layernorm.weight", (h,), "norm"), (p + "post_attention_layernorm.weight", (h,), "norm")]
    a = p + "self_attn."
    if q:
        out += [(a + "q_a_proj.weight", (q, h), "linear"), (a + "q_a_layernorm.weight", (q,), "norm"),
                (a + "q_b_proj.weight", (heads * (nope + rope), q), "linear")]
        if bias:
            out.append((a + "q_a_proj.bias", (q,), "bias"))
    else:
        out.append((a + "q_proj.weight", (heads * (nope + rope), h), "linear"))
    out += [(a + "kv_a_proj_with_mqa.weight", (c + rope, h), "linear"), (a + "kv_a_layernorm.weight", (c,), "norm"),
            (a + "kv_b_proj.weight", (heads * (nope + v), c), "kv_b"), (a + "o_proj.weight", (h, heads * v), "linear")]
    if bias:
        out += [(a + "kv_a_proj_with_mqa.bias", (c + rope,), "bias"), (a + "o_proj.bias", (h,), "bias")]
    m = p + "mlp."
    if is_expert_layer(config, i):
        x, im = config["n_routed_experts"], config["moe_intermediate_size"]
        out.append((m + "gate.weight", (x, h), "router"))
        if t != "deepseek_v2":
            out.append((m + "gate.e_score_correction_bias", (x,), "router_bias"))
        out += [(m + "switch_mlp.gate_proj.weight", (x, im, h), "experts"),
                (m + "switch_mlp.up_proj.weight", (x, im, h), "experts"),
                (m + "switch_mlp.down_proj.weight", (x, h, im), "experts")]
        shared = config.get("n_shared_experts")
        if shared:
            out += [(m + "shared_experts.gate_proj.weight", (im * shared, h), "linear"),
                    (m + "shared_experts.up_proj.weight", (im * shared, h), "linear"),
                    (m + "shared_experts.down_proj.weight", (h, im * shared), "linear")]
    else:
        inter = config["intermediate_size"]
        out += [(m + "gate_proj.weight", (inter, h), "linear"), (m + "up_proj.weight", (inter, h), "linear"),
                (m + "down_proj.weight", (h, inter), "linear")]
    return out


def parameters(config):
    h, vocab = config["hidden_size"], config["vocab_size"]
    out = [("model.embed_tokens.weight", (vocab, h), "embedding"), ("model.norm.weight", (h,), "norm"),
           ("lm_head.weight", (vocab, h), "head")]
    for i in range(config["num_hidden_layers"]):
        out += layer_parameters(config, i)
    return out


def pack(q):
    rows, cols = q.shape
    per_word = 32 // BITS
    words = q.reshape(rows, cols // per_word, per_word).astype(np.uint32)
    packed = np.zeros((rows, cols // per_word), dtype=np.uint32)
    for j in range(per_word):
        packed |= words[:, :, j] << np.uint32(BITS * j)
    return packed


def grid_matrix(rng, rows, cols):
    """A matrix on the 4-bit grid: (float32 values, (packed, scales, biases))."""
    groups = cols // GROUP
    q = rng.integers(0, 2**BITS, size=(rows, cols), dtype=np.uint32)
    # Scales and biases stored as float16 (half the bytes); the values are computed in float32
    # from exactly those numbers, as the model computes them.
    scales = ((1.0 + rng.random((rows, groups))) / 128.0).astype(np.float16)
    biases = (scales.astype(np.float32) * (rng.random((rows, groups)).astype(np.float32) - np.float32(8.0))).astype(np.float16)
    s32, b32 = scales.astype(np.float32), biases.astype(np.float32)
    w = (np.repeat(s32, GROUP, axis=1) * q.astype(np.float32) + np.repeat(b32, GROUP, axis=1)).astype(np.float32)
    return w, (pack(q), scales, biases)


def requantizable_kv_b(rng, config):
    """kv_b_proj on one power-of-two grid with zero on it, each group along the latent axis and
    along the no-rotary rows holding both ends of the grid (so either grouping requantizes
    exactly)."""
    heads, nope, v, c = (config["num_attention_heads"], config["qk_nope_head_dim"], config["v_head_dim"],
                         config["kv_lora_rank"])
    rows = []
    for _ in range(heads):
        a, b, d = (int(rng.integers(0, 8)) * 2 + 1, int(rng.integers(0, 8)) * 2 + 1, int(rng.integers(0, 16)))
        n = np.arange(nope + v)[:, None]
        j = np.arange(c)[None, :]
        rows.append((a * n + b * j + d) % 16)
    q = np.concatenate(rows).astype(np.uint32)
    scale = np.float32(1.0 / 64.0)
    w = (scale * (q.astype(np.float32) - np.float32(8.0))).astype(np.float32)
    groups = c // GROUP
    scales = np.full((q.shape[0], groups), scale, np.float32)
    biases = np.full((q.shape[0], groups), -8.0 * scale, np.float32)
    return w, (pack(q), scales, biases)


def fp8_matrix(rng, rows, cols):
    """F8_E4M3 codes with one scale per 128 x 128 block: (float32 values, (codes, scale_inv))."""
    codes = torch.from_numpy(rng.uniform(-2.0, 2.0, (rows, cols)).astype(np.float32)).to(torch.float8_e4m3fn)
    br, bc = -(-rows // 128), -(-cols // 128)
    scale = rng.uniform(0.02, 0.06, (br, bc)).astype(np.float32)
    full = np.repeat(np.repeat(scale, 128, axis=0), 128, axis=1)[:rows, :cols]
    w = (codes.to(torch.float32).numpy() * full).astype(np.float32)
    return w, (codes, torch.from_numpy(scale))


def draw(recipe, shapes=None):
    """name -> (float32 values, stored form) for every parameter, plus extra stored tensors;
    `shapes` (as parameters() gives them) for families this file does not know."""
    rng = np.random.default_rng(recipe["seed"])
    config = recipe["config"]
    values, stored = {}, {}

    def store_matrix(name, rows, cols, fp8_allowed=True):
        if recipe["storage"] in ("fp8", "bf16"):
            if fp8_allowed and recipe["storage"] == "fp8":
                w, (codes, scale) = fp8_matrix(rng, rows, cols)
                return w, {name: codes, name + "_scale_inv": scale}
            # Embeddings and head stay bfloat16, as such checkpoints ship them.
            w = torch.from_numpy(rng.uniform(-0.5, 0.5, (rows, cols)).astype(np.float32)).to(torch.bfloat16)
            return w.to(torch.float32).numpy(), {name: w}
        w, (packed, scales, biases) = grid_matrix(rng, rows, cols)
        base = name[: -len(".weight")]
        return w, {name: packed, base + ".scales": scales, base + ".biases": biases}

    for name, shape, kind in shapes if shapes is not None else parameters(config):
        if kind == "norm":
            w = (1.0 + rng.uniform(-0.25, 0.25, shape)).astype(np.float32)
            values[name], stored[name] = w, w
        elif kind in ("bias", "router_bias"):
            w = rng.uniform(-0.05, 0.05, shape).astype(np.float32)
            values[name], stored[name] = w, w
        elif kind == "router":
            w = rng.uniform(-0.3, 0.3, shape).astype(np.float32)
            values[name], stored[name] = w, w
        elif kind == "kv_b" and config["model_type"] == "glm4_moe_lite" and recipe["storage"] == "q4":
            if recipe.get("float_kv_b"):
                w = rng.uniform(-0.1, 0.1, shape).astype(np.float16)  # exact in float32 too
                values[name], stored[name] = w.astype(np.float32), w
            else:
                w, (packed, scales, biases) = requantizable_kv_b(rng, config)
                base = name[: -len(".weight")]
                values[name] = w
                stored.update({name: packed, base + ".scales": scales, base + ".biases": biases})
        elif kind == "experts":
            x, rows, cols = shape
            per = [store_matrix(name, rows, cols) for _ in range(x)]
            values[name] = np.stack([w for w, _ in per])
            if recipe["layout"] == "stacked":
                for key in per[0][1]:
                    parts = [s[key] for _, s in per]
                    stored[key] = torch.stack(parts) if isinstance(parts[0], torch.Tensor) else np.stack(parts)
            else:
                for e, (_, s) in enumerate(per):
                    for key, a in s.items():
                        stored[key.replace(".switch_mlp.", f".experts.{e}.")] = a
        else:
            rows, cols = shape
            w, s = store_matrix(name, rows, cols, fp8_allowed=kind not in ("embedding", "head"))
            values[name] = w
            stored.update(s)
    # A multi-token-prediction module after the last layer: what a checkpoint appends (the model
    # drops it).
    for n in range(recipe.get("mtp_layers", 0)):
        i = config["num_hidden_layers"] + n
        h = config["hidden_size"]
        for name in (f"model.layers.{i}.enorm.weight", f"model.layers.{i}.hnorm.weight",
                     f"model.layers.{i}.input_layernorm.weight"):
            stored[name] = np.ones((h,), np.float32)
        stored[f"model.layers.{i}.eh_proj.weight"] = rng.uniform(-0.1, 0.1, (h, 2 * h)).astype(np.float32)
    return values, stored


def write_folder(recipe, data=DATA, stored=None):
    """config.json and model.safetensors of `stored` (the recipe's own draw when absent)."""
    folder = data / recipe["name"]
    folder.mkdir(parents=True, exist_ok=True)
    if stored is None:
        _, stored = draw(recipe)
    config = dict(recipe["config"])  # a null stays null: an absent key is the oracle's default
    if recipe["storage"] == "q4":
        config["quantization"] = {"group_size": GROUP, "bits": BITS}
    (folder / "config.json").write_text(json.dumps(config, indent=2) + "\n")
    if any(isinstance(a, torch.Tensor) for a in stored.values()):
        save_torch({k: (a if isinstance(a, torch.Tensor) else torch.from_numpy(np.ascontiguousarray(a)))
                    for k, a in stored.items()}, str(folder / "model.safetensors"))
    else:
        save_numpy(stored, str(folder / "model.safetensors"))
    return folder


def oracle_model(recipe):
    from transformers import AutoConfig, AutoModelForCausalLM

    config = dict(recipe["config"])
    t = config["model_type"]
    if t == "glm4_moe_lite":
        config["mlp_layer_types"] = ["sparse" if is_expert_layer(config, i) else "dense"
                                     for i in range(config["num_hidden_layers"])]
    if t == "deepseek_v3":
        config["rope_interleave"] = True
    scaling = config.get("rope_scaling")
    if scaling and scaling.get("rope_type") == "deepseek_yarn":
        # The family reads it as YaRN; the oracle knows only that name.
        config["rope_scaling"] = {**scaling, "rope_type": "yarn"}
    with tempfile.TemporaryDirectory() as tmp:
        (pathlib.Path(tmp) / "config.json").write_text(json.dumps(config))
        hf_config = AutoConfig.from_pretrained(tmp)
    hf_config._attn_implementation = "eager"
    torch.manual_seed(0)
    model = AutoModelForCausalLM.from_config(hf_config, dtype=torch.float32)
    model.eval()
    if t == "deepseek_v3":
        for layer in model.model.layers:
            layer.self_attn.q_a_layernorm.variance_epsilon = 1e-5
            layer.self_attn.kv_a_layernorm.variance_epsilon = 1e-5
    return model


def load_oracle_weights(model, values):
    state = {}
    for name, w in values.items():
        if ".switch_mlp." in name:
            prefix, proj = name.split(".switch_mlp.")
            proj = proj[: -len(".weight")]
            if proj == "down_proj":
                state[prefix + ".experts.down_proj"] = torch.from_numpy(w)
            continue
        state[name] = torch.from_numpy(w)
    for name in list(values):
        if name.endswith(".switch_mlp.gate_proj.weight"):
            prefix = name[: -len(".switch_mlp.gate_proj.weight")]
            gate = values[name]
            up = values[prefix + ".switch_mlp.up_proj.weight"]
            state[prefix + ".experts.gate_up_proj"] = torch.from_numpy(np.concatenate([gate, up], axis=1))
    load_state_checked(model, state)


def load_state_checked(model, state):
    """Loads `state` into the oracle once every parameter (rotary buffers aside) has its array of
    the oracle's shape and nothing is left over."""
    own = model.state_dict()
    missing = [k for k in own if k not in state and "rotary_emb" not in k]
    unexpected = [k for k in state if k not in own]
    if missing or unexpected:
        raise RuntimeError(f"oracle mapping: missing {missing[:5]}, unexpected {unexpected[:5]}")
    for k, v in state.items():
        if own[k].shape != v.shape:
            raise RuntimeError(f"{k}: oracle {tuple(own[k].shape)} vs ours {tuple(v.shape)}")
    model.load_state_dict(state, strict=False)


def reference_logits(recipe):
    values, _ = draw(recipe)
    model = oracle_model(recipe)
    load_oracle_weights(model, values)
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

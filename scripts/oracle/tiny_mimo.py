"""Tiny random-weight MiMo-V2-Flash folders ("mimo_v2_flash") and their reference logits from
`transformers` (PyTorch CPU, float32, eager attention), used only as an oracle.

Each recipe becomes tests/mimo/data/<name>/ with config.json (our keys), model.safetensors in the
form a real checkpoint of that kind ships, and reference_logits.safetensors (logits [16, 256] for
PROMPT):
  - "q4": every linear, embedding and expert matrix in MLX's 4-bit affine layout (group 32, float16
    scales/biases), drawn on the 4-bit grid so the values are exact;
  - "bf16": every matrix in bfloat16 (exact in float32);
  - "fp8": every linear matrix but embeddings, head and router in F8_E4M3 codes with a float32
    "<layer>.weight_scale_inv" per 128 x 128 block (the oracle runs code value x block scale),
    embeddings and head in bfloat16;
experts stacked ("switch_mlp") or one matrix per expert ("experts.<e>"), and, where asked, a
"model.mtp" module the model drops.

The oracle's class knows one head layout for both kinds (sliding layers with twice the key/value
heads) and sinks on sliding layers only, and scales the values by "attention_value_scale"; the
recipes keep to that layout, the scale is set to 1, and the oracle is given what it lacks: sinks
on full layers (or none on sliding ones) and shared experts beside the routed ones. Its
"sliding_window" counts the query too: our "sliding_window_size" + 1, as it reads that key.

Run with the oracle venv: python scripts/oracle/tiny_mimo.py [name ...]
"""
import json
import pathlib
import sys
import tempfile

import numpy as np
import torch
from safetensors.numpy import save_file as save_numpy

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tiny_mla  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/mimo/data"
PROMPT = [(7 * i + 3) % 256 for i in range(16)]

COMMON = {
    "model_type": "mimo_v2_flash", "vocab_size": 256, "hidden_size": 64, "intermediate_size": 96,
    "moe_intermediate_size": 32, "num_attention_heads": 4, "num_key_value_heads": 1,
    "swa_num_attention_heads": 4, "swa_num_key_value_heads": 2, "head_dim": 48, "v_head_dim": 16,
    "swa_head_dim": 48, "swa_v_head_dim": 16, "partial_rotary_factor": 0.334,
    "rope_theta": 50000.0, "swa_rope_theta": 10000.0, "layernorm_epsilon": 1e-5,
    "max_position_embeddings": 256, "topk_method": "noaux_tc", "scoring_func": "sigmoid",
    "norm_topk_prob": True, "num_experts_per_tok": 2, "n_routed_experts": 8, "n_group": 1,
    "topk_group": 1,
}

RECIPES = [
    # The decode recipe: window 3, one full layer first.
    {"name": "mimo_per_expert_q4", "seed": 21, "storage": "q4", "layout": "per_expert", "config": {
        **COMMON, "num_hidden_layers": 4, "hybrid_layer_pattern": [0, 1, 1, 1],
        "moe_layer_freq": [0, 1, 0, 1], "sliding_window_size": 3,
        "add_swa_attention_sink_bias": True, "add_full_attention_sink_bias": False}},
    # Sinks on both kinds, grouped routing, shared experts, a factor; the only full layer has
    # pattern value 2 and comes after a sliding one, so its mask must come from its own cache.
    # Head widths that a 32-wide KV-cache quantization group divides.
    {"name": "mimo_stacked_shared", "seed": 22, "storage": "bf16", "layout": "stacked", "config": {
        **COMMON, "head_dim": 64, "swa_head_dim": 64, "v_head_dim": 32, "swa_v_head_dim": 32,
        "partial_rotary_factor": 0.5, "num_hidden_layers": 2, "hybrid_layer_pattern": [1, 2],
        "moe_layer_freq": [1, 0], "sliding_window_size": 4, "n_group": 2, "topk_group": 1,
        "n_shared_experts": 1, "routed_scaling_factor": 1.5,
        "add_swa_attention_sink_bias": True, "add_full_attention_sink_bias": True}},
    # Block-scaled 8-bit weights (the 96-wide MLP pads to one 128 block), no sinks, an MTP module.
    {"name": "mimo_fp8_mtp", "seed": 23, "storage": "fp8", "layout": "per_expert", "mtp": True,
     "config": {
        **COMMON, "num_hidden_layers": 3, "hybrid_layer_pattern": [0, 1, 1],
        "moe_layer_freq": [0, 1, 1], "sliding_window_size": 4,
        "add_swa_attention_sink_bias": False, "add_full_attention_sink_bias": False}},
]


def sliding(config, i):
    return config["hybrid_layer_pattern"][i] == 1


def expert_layer(config, i):
    return config["moe_layer_freq"][i] == 1


def kind(config, i):
    p = "swa_" if sliding(config, i) else ""
    return (config[p + "num_attention_heads"], config[p + "num_key_value_heads"], config[p + "head_dim"],
            config[p + "v_head_dim"])


def has_sinks(config, i):
    return config["add_swa_attention_sink_bias" if sliding(config, i) else "add_full_attention_sink_bias"]


def parameters(config):
    """(name, shape, kind) of every parameter; "attention_sink_bias" only where it is read."""
    h, vocab = config["hidden_size"], config["vocab_size"]
    out = [("model.embed_tokens.weight", (vocab, h), "embedding"), ("model.norm.weight", (h,), "norm"),
           ("lm_head.weight", (vocab, h), "head")]
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        n, nkv, hd, vd = kind(config, i)
        out += [(p + "input_layernorm.weight", (h,), "norm"), (p + "post_attention_layernorm.weight", (h,), "norm"),
                (p + "self_attn.q_proj.weight", (n * hd, h), "linear"),
                (p + "self_attn.k_proj.weight", (nkv * hd, h), "linear"),
                (p + "self_attn.v_proj.weight", (nkv * vd, h), "linear"),
                (p + "self_attn.o_proj.weight", (h, n * vd), "linear")]
        if has_sinks(config, i):
            out.append((p + "self_attn.attention_sink_bias", (n,), "bias"))
        if expert_layer(config, i):
            e, fm = config["n_routed_experts"], config["moe_intermediate_size"]
            out += [(p + "mlp.gate.weight", (e, h), "router"),
                    (p + "mlp.gate.e_score_correction_bias", (e,), "router_bias"),
                    (p + "mlp.switch_mlp.gate_proj.weight", (e, fm, h), "experts"),
                    (p + "mlp.switch_mlp.up_proj.weight", (e, fm, h), "experts"),
                    (p + "mlp.switch_mlp.down_proj.weight", (e, h, fm), "experts")]
            if config.get("n_shared_experts"):
                s = fm * config["n_shared_experts"]
                out += [(p + "mlp.shared_experts.gate_proj.weight", (s, h), "linear"),
                        (p + "mlp.shared_experts.up_proj.weight", (s, h), "linear"),
                        (p + "mlp.shared_experts.down_proj.weight", (h, s), "linear")]
        else:
            f = config["intermediate_size"]
            out += [(p + "mlp.gate_proj.weight", (f, h), "linear"), (p + "mlp.up_proj.weight", (f, h), "linear"),
                    (p + "mlp.down_proj.weight", (h, f), "linear")]
    return out


def draw(recipe):
    """name -> (float32 values, stored form) for every parameter, plus the "model.mtp" module."""
    values, stored = tiny_mla.draw(recipe, parameters(recipe["config"]))
    if recipe.get("mtp"):
        h = recipe["config"]["hidden_size"]
        rng = np.random.default_rng(recipe["seed"] + 1000)
        stored["model.mtp.layers.0.enorm.weight"] = np.ones((h,), np.float32)
        stored["model.mtp.layers.0.eh_proj.weight"] = rng.uniform(-0.1, 0.1, (h, 2 * h)).astype(np.float32)
    return values, stored


class SharedExperts(torch.nn.Module):
    def __init__(self, w):
        super().__init__()
        self.gate, self.up, self.down = (torch.from_numpy(w[k]) for k in ("gate", "up", "down"))

    def forward(self, x):
        return torch.nn.functional.silu(x @ self.gate.T) * (x @ self.up.T) @ self.down.T


def oracle_model(recipe, values):
    from transformers import AutoConfig, AutoModelForCausalLM

    c = recipe["config"]
    layers = c["num_hidden_layers"]
    for i in range(layers):
        n, nkv, hd, vd = kind(c, i)
        assert (n, hd, vd) == (c["num_attention_heads"], c["head_dim"], c["v_head_dim"])
        assert nkv == c["num_key_value_heads"] * (2 if sliding(c, i) else 1)

    def rope(theta):
        return {"rope_type": "default", "rope_theta": theta, "partial_rotary_factor": c["partial_rotary_factor"]}

    hf = {
        "model_type": "mimo_v2_flash", "vocab_size": c["vocab_size"], "hidden_size": c["hidden_size"],
        "intermediate_size": c["intermediate_size"], "num_hidden_layers": layers,
        "num_attention_heads": c["num_attention_heads"], "num_key_value_heads": c["num_key_value_heads"],
        "rms_norm_eps": c["layernorm_epsilon"], "moe_intermediate_size": c["moe_intermediate_size"],
        "num_experts_per_tok": c["num_experts_per_tok"], "n_routed_experts": c["n_routed_experts"],
        "routed_scaling_factor": c.get("routed_scaling_factor", 1.0), "n_group": c["n_group"],
        "topk_group": c["topk_group"], "norm_topk_prob": c["norm_topk_prob"], "head_dim": c["head_dim"],
        "v_head_dim": c["v_head_dim"], "sliding_window": c["sliding_window_size"] + 1,
        "max_position_embeddings": c["max_position_embeddings"], "attention_value_scale": 1.0,
        "layer_types": ["sliding_attention" if sliding(c, i) else "full_attention" for i in range(layers)],
        "mlp_layer_types": ["sparse" if expert_layer(c, i) else "dense" for i in range(layers)],
        "rope_parameters": {"full_attention": rope(c["rope_theta"]), "sliding_attention": rope(c["swa_rope_theta"])},
        "tie_word_embeddings": False,
    }
    with tempfile.TemporaryDirectory() as tmp:
        (pathlib.Path(tmp) / "config.json").write_text(json.dumps(hf))
        hf_config = AutoConfig.from_pretrained(tmp)
    hf_config._attn_implementation = "eager"
    torch.manual_seed(0)
    model = AutoModelForCausalLM.from_config(hf_config, dtype=torch.float32)
    model.eval()
    assert model.config.sliding_window == c["sliding_window_size"] + 1

    state = {}
    for name, w in values.items():
        if ".switch_mlp." in name or ".shared_experts." in name:
            continue
        state[name.replace(".attention_sink_bias", ".sinks")] = torch.from_numpy(w)
    for i, layer in enumerate(model.model.layers):
        p = f"model.layers.{i}."
        attention = layer.self_attn
        # Sinks where our record asks for them, whatever the oracle's class would hold.
        attention.sinks = torch.nn.Parameter(torch.zeros(c["num_attention_heads"])) if has_sinks(c, i) else None
        if not expert_layer(c, i):
            continue
        gate = values[p + "mlp.switch_mlp.gate_proj.weight"]
        up = values[p + "mlp.switch_mlp.up_proj.weight"]
        state[p + "mlp.experts.gate_up_proj"] = torch.from_numpy(np.concatenate([gate, up], axis=1))
        state[p + "mlp.experts.down_proj"] = torch.from_numpy(values[p + "mlp.switch_mlp.down_proj.weight"])
        if c.get("n_shared_experts"):
            shared = SharedExperts({k: values[p + f"mlp.shared_experts.{k}_proj.weight"] for k in ("gate", "up", "down")})
            routed = layer.mlp.forward
            layer.mlp.forward = lambda x, routed=routed, shared=shared: routed(x) + shared(x)
    tiny_mla.load_state_checked(model, state)
    return model


def reference_logits(recipe, values):
    model = oracle_model(recipe, values)
    with torch.no_grad():
        return model(torch.tensor([PROMPT]), use_cache=False).logits[0].numpy().astype(np.float32)


if __name__ == "__main__":
    only = set(sys.argv[1:])
    for recipe in RECIPES:
        if only and recipe["name"] not in only:
            continue
        values, stored = draw(recipe)
        folder = tiny_mla.write_folder(recipe, DATA, stored)
        logits = reference_logits(recipe, values)
        save_numpy({"logits": logits, "prompt": np.array(PROMPT, np.int32)},
                   str(folder / "reference_logits.safetensors"))
        print(folder.name, logits.shape, float(np.abs(logits).max()))

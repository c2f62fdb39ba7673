"""Tiny Gemma 4 folders with the oracle's logits, for tests/gemma4/.

Writes two 4-bit folders under tests/gemma4/data/ (weights on the 4-bit grid, drawn as
make_tiny_model.py draws them, so the C++ tests' dequantized float twin is exactly the oracle's
model), each with reference_logits.json: the logits of `transformers`' Gemma4ForCausalLM
("gemma4_text", PyTorch CPU, float32) for a 16-token prompt run through its cache, then 5
decode steps past the 6-token window, one row per position (21 rows).

- gemma4_text/: "model_type" "gemma4_text", 6 layers [s, s, f, s, s, f], the last 2 KV-shared
  (double-wide MLPs), own output head, proportional RoPE (factor 0.25) on full layers, logit cap
  2.0; the checkpoint also holds a rotary table and key/value weights of a shared layer, which
  sanitizing drops.
- gemma4/: the wrapper ("model_type" "gemma4", text settings under "text_config" with its own
  "vocab_size" and none at the top level), K=V full layers with 2 key/value heads, 4 experts
  (top 2) beside the dense MLP, tied head; weights under "model.language_model." beside vision
  and audio tower tensors and an "lm_head.weight" copy; experts stored fused ("gate_up_proj").

Router logits are checked to keep a clear gap between the chosen experts and the rest, so the
runtime's choice cannot flip on rounding.

Run with the oracle venv: python scripts/oracle/tiny_gemma4.py
"""
import json
import pathlib
import sys
import tempfile

import numpy as np
import torch
from safetensors.numpy import save_file
from transformers import AutoModelForCausalLM

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402
import tiny_gemma3n as gemma3n_oracle  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/gemma4/data"
PROMPT, DECODE = gemma3n_oracle.PROMPT, gemma3n_oracle.DECODE

S, F = "sliding_attention", "full_attention"
ROPE = {"sliding_attention": {"rope_type": "default", "rope_theta": 10000.0},
        "full_attention": {"rope_type": "proportional", "partial_rotary_factor": 0.25,
                           "rope_theta": 1000000.0}}
DENSE = {
    "model_type": "gemma4_text", "hidden_size": 64, "num_hidden_layers": 6,
    "intermediate_size": 96, "num_attention_heads": 2, "head_dim": 32, "global_head_dim": 64,
    "rms_norm_eps": 1e-6, "vocab_size": 256, "vocab_size_per_layer_input": 256,
    "num_key_value_heads": 1, "num_kv_shared_layers": 2, "hidden_size_per_layer_input": 32,
    "sliding_window": 6, "max_position_embeddings": 512, "attention_k_eq_v": False,
    "final_logit_softcapping": 2.0, "use_double_wide_mlp": True, "enable_moe_block": False,
    "layer_types": [S, S, F, S, S, F], "tie_word_embeddings": False, "rope_parameters": ROPE,
}
MOE = dict(DENSE, attention_k_eq_v=True, num_global_key_value_heads=2, enable_moe_block=True,
           num_experts=4, top_k_experts=2, moe_intermediate_size=16, tie_word_embeddings=True,
           final_logit_softcapping=30.0)
FOLDERS = {"gemma4_text": (DENSE, 41), "gemma4": (MOE, 43)}


def shapes(c):
    h, n, p = c["hidden_size"], c["num_hidden_layers"], c["hidden_size_per_layer_input"]
    heads, first_shared = c["num_attention_heads"], n - c["num_kv_shared_layers"]
    out = [("embed_tokens.weight", (c["vocab_size"], h), True),
           ("embed_tokens_per_layer.weight", (c["vocab_size_per_layer_input"], n * p), True),
           ("per_layer_model_projection.weight", (n * p, h), True),
           ("per_layer_projection_norm.weight", (p,), False),
           ("norm.weight", (h,), False)]
    for i, kind in enumerate(c["layer_types"]):
        q = f"layers.{i}."
        full = kind == F
        d = c["global_head_dim"] if full else c["head_dim"]
        keqv = c["attention_k_eq_v"] and full
        kv = c.get("num_global_key_value_heads") if keqv else c["num_key_value_heads"]
        shared = i >= first_shared
        width = c["intermediate_size"] * (2 if shared and c["use_double_wide_mlp"] else 1)
        out += [(q + name + ".weight", (h,), False) for name in (
            "input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
            "post_feedforward_layernorm", "post_per_layer_input_norm")]
        out += [(q + "self_attn.q_proj.weight", (heads * d, h), True),
                (q + "self_attn.o_proj.weight", (h, heads * d), True),
                (q + "self_attn.q_norm.weight", (d,), False)]
        if not shared:
            out += [(q + "self_attn.k_proj.weight", (kv * d, h), True),
                    (q + "self_attn.k_norm.weight", (d,), False)]
            if not keqv:
                out += [(q + "self_attn.v_proj.weight", (kv * d, h), True)]
        out += [(q + "mlp.gate_proj.weight", (width, h), True),
                (q + "mlp.up_proj.weight", (width, h), True),
                (q + "mlp.down_proj.weight", (h, width), True),
                (q + "per_layer_input_gate.weight", (p, h), True),
                (q + "per_layer_projection.weight", (h, p), True),
                (q + "layer_scalar", (1,), False)]
        if c["enable_moe_block"]:
            e, m = c["num_experts"], c["moe_intermediate_size"]
            out += [(q + name + ".weight", (h,), False) for name in (
                "post_feedforward_layernorm_1", "post_feedforward_layernorm_2",
                "pre_feedforward_layernorm_2")]
            out += [(q + "router.proj.weight", (e, h), True),
                    (q + "router.scale", (h,), False),
                    (q + "router.per_expert_scale", (e,), False),
                    (q + "experts.gate_up_proj", (e, 2 * m, h), False),
                    (q + "experts.down_proj", (e, h, m), False)]
    if not c["tie_word_embeddings"]:
        out.append(("lm_head.weight", (c["vocab_size"], h), True))
    return out


def drawn(config, seed):
    weights = tiny.draw({"seed": seed, "config": config}, shapes(config))
    rng = np.random.default_rng(seed + 1000)
    for name in list(weights):
        shape = weights[name][0].shape
        if name.endswith("layer_scalar"):
            weights[name] = (rng.uniform(0.6, 1.4, shape).astype(np.float32), None)
        elif name.endswith("router.scale"):  # scale · hidden^-0.5 near 1: routing well apart
            weights[name] = (rng.uniform(6.0, 10.0, shape).astype(np.float32), None)
        elif name.endswith("per_expert_scale"):
            weights[name] = (rng.uniform(0.75, 1.25, shape).astype(np.float32), None)
        elif ".experts." in name:
            weights[name] = (rng.uniform(-0.2, 0.2, shape).astype(np.float32), None)
    return weights


def write_runtime_folder(name, config, seed):
    folder = DATA / name
    folder.mkdir(parents=True, exist_ok=True)
    wrapper = name == "gemma4"
    prefix = "model.language_model." if wrapper else "model."
    tensors = {}
    for key, (w, triple) in drawn(config, seed).items():
        key = key if key.startswith("lm_head.") else prefix + key
        if triple is None:
            tensors[key] = w
        else:
            base = key[: -len(".weight")]
            tensors[base + ".weight"], tensors[base + ".scales"], tensors[base + ".biases"] = triple
    # What sanitizing must drop.
    ones = np.ones((4, 4), dtype=np.float32)
    tensors[prefix + "layers.5.self_attn.k_proj.weight"] = ones
    tensors[prefix + "layers.4.self_attn.v_proj.weight"] = ones
    tensors[prefix + "layers.0.self_attn.rotary_emb.inv_freq"] = np.ones((16,), dtype=np.float32)
    if wrapper:
        for stray in ("model.vision_tower.encoder.layers.0.mlp.weight",
                      "model.audio_tower.conv.weight", "model.embed_vision.embedding_projection.weight",
                      "model.embed_audio.embedding_projection.weight",
                      "model.multi_modal_projector.weight", "lm_head.weight"):
            tensors[stray] = ones
        text = {k: v for k, v in config.items() if k != "model_type"}
        text["model_type"] = "gemma4_text"
        out = {"model_type": "gemma4", "text_config": text,
               "vision_config": {"model_type": "gemma4_vision"}}
    else:
        out = dict(config)
    out["quantization"] = {"group_size": tiny.GROUP, "bits": tiny.BITS}
    (folder / "config.json").write_text(json.dumps(out, indent=2) + "\n")
    save_file(tensors, str(folder / "model.safetensors"))
    (folder / "model.safetensors").chmod(0o644)
    return folder


def oracle_model(config, seed):
    weights = {"model." + k: w for k, (w, _) in drawn(config, seed).items()}
    if "model.lm_head.weight" in weights:
        weights["lm_head.weight"] = weights.pop("model.lm_head.weight")
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        (folder / "config.json").write_text(json.dumps(config))
        save_file(weights, str(folder / "model.safetensors"))
        model = AutoModelForCausalLM.from_pretrained(
            str(folder), dtype=torch.float32, attn_implementation="eager")
    model.eval()
    # Every weight of the file must have been taken.
    state = model.state_dict()
    for key, w in weights.items():
        assert key in state, key
        assert np.array_equal(state[key].numpy(), w), key
    return model


def cached_logits(model, config):
    """The oracle's rows for the prompt then the decode steps (tiny_gemma3n's run: the same
    tokens), with the router gaps checked on the way."""
    gaps = []
    if config["enable_moe_block"]:
        k = config["top_k_experts"]

        def record(_, __, out):
            top = torch.sort(out.reshape(-1, out.shape[-1]), dim=-1, descending=True).values
            gaps.append(float((top[:, k - 1] - top[:, k]).min()))
        for layer in model.model.layers:
            layer.router.proj.register_forward_hook(record)
    values = gemma3n_oracle.cached_logits(model)
    if gaps:
        print("smallest router gap", min(gaps))
        assert min(gaps) > 1e-3, min(gaps)
    return values


if __name__ == "__main__":
    for name, (config, seed) in FOLDERS.items():
        folder = write_runtime_folder(name, config, seed)
        gemma3n_oracle.write_logits(folder / "reference_logits.json", PROMPT + DECODE,
                                    cached_logits(oracle_model(config, seed), config))

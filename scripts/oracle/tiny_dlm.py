"""Oracle data of the block-diffusion model tests (tests/dlm/data/<name>/).

Each recipe gives a tiny "nemotron_labs_diffusion" folder (random float32 weights under
"encoder.*" and "diffusion_head.weight") and reference.json: for a 16-token prompt the causal
logits and the bidirectional logits of `transformers`' Llama causal model on the same weights
(encoder.* -> model.*, diffusion_head -> lm_head; PyTorch CPU, float32, used only as an
oracle), the bidirectional ones with an all-zero 4-D attention mask. Fixed seeds.

Run with the oracle venv: python scripts/oracle/tiny_dlm.py
"""
import json
import pathlib

import numpy as np
import torch
from safetensors.numpy import save_file
from transformers import LlamaConfig, LlamaForCausalLM

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/dlm/data"
PROMPT = [3, 17, 42, 5, 99, 7, 64, 23, 11, 80, 2, 56, 31, 90, 14, 8]

RECIPES = [
    ("dlm_plain", 1, {"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
                      "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 128,
                      "max_position_embeddings": 256, "rope_theta": 10000.0, "mask_token_id": 127}),
    ("dlm_gqa_bias", 2, {"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
                         "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32,
                         "rms_norm_eps": 1e-6, "vocab_size": 128, "attention_bias": True,
                         "mlp_bias": True, "max_position_embeddings": 256,
                         "rope_parameters": {"rope_theta": 500000.0, "rope_type": "default"},
                         "mask_token_id": 127}),
]


def shapes(c):
    h, n, kv = c["hidden_size"], c["num_attention_heads"], c.get("num_key_value_heads", c["num_attention_heads"])
    d = c.get("head_dim", h // n)
    f, v = c["intermediate_size"], c["vocab_size"]
    out = {"encoder.embed_tokens.weight": (v, h), "encoder.norm.weight": (h,), "diffusion_head.weight": (v, h)}
    for i in range(c["num_hidden_layers"]):
        p = f"encoder.layers.{i}."
        out.update({p + "self_attn.q_proj.weight": (n * d, h), p + "self_attn.k_proj.weight": (kv * d, h),
                    p + "self_attn.v_proj.weight": (kv * d, h), p + "self_attn.o_proj.weight": (h, n * d),
                    p + "mlp.gate_proj.weight": (f, h), p + "mlp.up_proj.weight": (f, h),
                    p + "mlp.down_proj.weight": (h, f), p + "input_layernorm.weight": (h,),
                    p + "post_attention_layernorm.weight": (h,)})
        if c.get("attention_bias"):
            out.update({p + "self_attn.q_proj.bias": (n * d,), p + "self_attn.k_proj.bias": (kv * d,),
                        p + "self_attn.v_proj.bias": (kv * d,), p + "self_attn.o_proj.bias": (h,)})
        if c.get("mlp_bias"):
            out.update({p + "mlp.gate_proj.bias": (f,), p + "mlp.up_proj.bias": (f,), p + "mlp.down_proj.bias": (h,)})
    return out


def draw(rng, name, shape):
    if name.endswith("norm.weight"):
        return (1.0 + 0.1 * rng.standard_normal(shape)).astype(np.float32)
    scale = 0.02 if name.endswith("bias") else 0.5 / np.sqrt(shape[-1])
    if "embed_tokens" in name:
        scale = 1.0
    return (scale * rng.standard_normal(shape)).astype(np.float32)


def reference(c, weights):
    theta = c.get("rope_theta", (c.get("rope_parameters") or {}).get("rope_theta", 1e6))
    lc = LlamaConfig(hidden_size=c["hidden_size"], num_hidden_layers=c["num_hidden_layers"],
                     intermediate_size=c["intermediate_size"], num_attention_heads=c["num_attention_heads"],
                     num_key_value_heads=c.get("num_key_value_heads", c["num_attention_heads"]),
                     head_dim=c.get("head_dim", c["hidden_size"] // c["num_attention_heads"]),
                     rms_norm_eps=c["rms_norm_eps"], vocab_size=c["vocab_size"],
                     max_position_embeddings=c["max_position_embeddings"], rope_theta=theta,
                     attention_bias=c.get("attention_bias", False), mlp_bias=c.get("mlp_bias", False),
                     tie_word_embeddings=False, attn_implementation="eager")
    model = LlamaForCausalLM(lc).eval()
    state = {k.replace("encoder.", "model.").replace("diffusion_head", "lm_head"): torch.from_numpy(v)
             for k, v in weights.items()}
    missing, unexpected = model.load_state_dict(state, strict=False)
    assert not unexpected and all("rotary" in m for m in missing), (missing, unexpected)
    ids = torch.tensor([PROMPT])
    with torch.no_grad():
        causal = model(ids).logits[0]
        zero = torch.zeros(1, 1, len(PROMPT), len(PROMPT))
        bidirectional = model(ids, attention_mask=zero).logits[0]
    return causal.numpy(), bidirectional.numpy()


def main():
    for name, seed, config in RECIPES:
        rng = np.random.default_rng(seed)
        weights = {k: draw(rng, k, s) for k, s in shapes(config).items()}
        folder = DATA / name
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "config.json").write_text(json.dumps({"model_type": "nemotron_labs_diffusion", **config}, indent=1))
        save_file(weights, str(folder / "model.safetensors"))
        causal, bidirectional = reference(config, weights)
        rows = lambda a: [[round(float(x), 6) for x in r] for r in a]
        (folder / "reference.json").write_text(json.dumps(
            {"prompt": PROMPT, "causal": rows(causal), "bidirectional": rows(bidirectional)},
            separators=(",", ":")) + "\n")
        print("wrote", name)


if __name__ == "__main__":
    main()

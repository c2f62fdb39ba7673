"""A tiny random-weight GPT-OSS folder in the published layout (MXFP4-packed experts, fused
row-interleaved gate_up with biases), its converted twin (separate gate/up/down weights, the
same bfloat16 expert values) and reference logits from `transformers`' GptOss (PyTorch CPU,
float32, eager attention), used only as an oracle. The oracle's expert weights come from its own
MXFP4 dequantisation (transformers.integrations.mxfp4.convert_moe_packed_tensors).

Writes tests/gptoss/data/{packed,converted}/ (config.json, model.safetensors) and
tests/gptoss/data/reference_logits.safetensors (logits [16, 256] for PROMPT).

Run with the oracle venv: python scripts/oracle/tiny_gptoss.py
"""
import json
import pathlib

import numpy as np
import torch
from safetensors.torch import save_file
from transformers import GptOssConfig, GptOssForCausalLM
from transformers.integrations.mxfp4 import convert_moe_packed_tensors

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/gptoss/data"
PROMPT = [(7 * i + 3) % 256 for i in range(16)]

CONFIG = {
    "model_type": "gpt_oss", "num_hidden_layers": 4, "num_local_experts": 4,
    "num_experts_per_tok": 2, "vocab_size": 256, "rms_norm_eps": 1e-5, "hidden_size": 64,
    "intermediate_size": 32, "head_dim": 16, "num_attention_heads": 4, "num_key_value_heads": 2,
    "sliding_window": 3, "rope_theta": 150000.0, "max_position_embeddings": 131072,
    "rope_scaling": {"rope_type": "yarn", "factor": 32.0, "original_max_position_embeddings": 4096,
                     "beta_fast": 32.0, "beta_slow": 1.0},
    "tie_word_embeddings": False,
}


def packed(rng, shape):
    """Random MXFP4 blocks [.., G, 16] and scales [.., G] near 2^-3."""
    blocks = torch.from_numpy(rng.integers(0, 256, size=shape + [16], dtype=np.uint8))
    scales = torch.from_numpy(rng.integers(123, 128, size=shape, dtype=np.uint8))
    return blocks, scales


def main():
    torch.manual_seed(44)
    rng = np.random.default_rng(44)
    cfg = GptOssConfig(**CONFIG)
    cfg._attn_implementation = "eager"
    model = GptOssForCausalLM(cfg).float().eval()
    E, H, I = CONFIG["num_local_experts"], CONFIG["hidden_size"], CONFIG["intermediate_size"]
    state = {k: v.detach().clone() for k, v in model.state_dict().items()}
    for name in list(state):
        if "sinks" in name:
            state[name] = torch.randn(state[name].shape) * 0.5
        elif name.endswith("bias") and "experts" not in name:
            state[name] = torch.randn(state[name].shape) * 0.05
    published, converted = {}, {}
    for layer in range(CONFIG["num_hidden_layers"]):
        p = f"model.layers.{layer}.mlp.experts."
        gu_blocks, gu_scales = packed(rng, [E, 2 * I, H // 32])
        d_blocks, d_scales = packed(rng, [E, H, I // 32])
        # The oracle's dequantisation returns its own input-major layout; ours is output-major.
        gate_up_hf = convert_moe_packed_tensors(gu_blocks, gu_scales)  # [E, H, 2I] bf16
        down_hf = convert_moe_packed_tensors(d_blocks, d_scales)       # [E, I, H] bf16
        gate_up = gate_up_hf.transpose(1, 2).contiguous()
        down = down_hf.transpose(1, 2).contiguous()
        gu_bias = torch.randn(E, 2 * I) * 0.05
        d_bias = torch.randn(E, H) * 0.05
        state[p + "gate_up_proj"] = gate_up_hf.float()
        state[p + "down_proj"] = down_hf.float()
        state[p + "gate_up_proj_bias"] = gu_bias
        state[p + "down_proj_bias"] = d_bias
        published.update({p + "gate_up_proj_blocks": gu_blocks, p + "gate_up_proj_scales": gu_scales,
                          p + "down_proj_blocks": d_blocks, p + "down_proj_scales": d_scales,
                          p + "gate_up_proj_bias": gu_bias, p + "down_proj_bias": d_bias})
        converted.update({p + "gate_proj.weight": gate_up[:, 0::2].contiguous(),
                          p + "up_proj.weight": gate_up[:, 1::2].contiguous(),
                          p + "down_proj.weight": down.contiguous(),
                          p + "gate_proj.bias": gu_bias[:, 0::2].contiguous(),
                          p + "up_proj.bias": gu_bias[:, 1::2].contiguous(),
                          p + "down_proj.bias": d_bias})
    model.load_state_dict(state)
    for name, value in state.items():
        if ".mlp.experts." in name:
            continue
        published[name] = value.contiguous()
        converted[name] = value.contiguous()
    with torch.no_grad():
        logits = model(torch.tensor([PROMPT])).logits[0].float()
    for folder, weights, extra in (("packed", published, {"quantization_config": {
            "quant_method": "mxfp4", "modules_to_not_convert": ["model.layers.*.self_attn",
                                                                "model.layers.*.mlp.router",
                                                                "model.embed_tokens", "lm_head"]}}),
                                   ("converted", converted, {})):
        out = DATA / folder
        out.mkdir(parents=True, exist_ok=True)
        (out / "config.json").write_text(json.dumps({**CONFIG, **extra}, indent=1) + "\n")
        save_file(weights, str(out / "model.safetensors"))
    save_file({"logits": logits.contiguous(), "prompt": torch.tensor(PROMPT, dtype=torch.int32)},
              str(DATA / "reference_logits.safetensors"))
    print("logits", tuple(logits.shape), float(logits.abs().max()))


if __name__ == "__main__":
    main()

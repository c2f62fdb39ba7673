"""Oracle data of the Falcon-H1 tests (tests/falconh1/data/).

For each recipe a tiny float32 folder in the published checkpoints' layout (conv weights
[C, 1, K], muP multipliers in config.json and not in the weights) with random weights, and the
logits of `transformers`' FalconH1ForCausalLM (PyTorch CPU, float32, used only as an oracle) for
PROMPT in reference_logits.json. "<name>_q4" folders hold the same recipes with projections and
embeddings in MLX's 4-bit affine layout (groups of 32); the oracle reads the weights those stand
for.

Run with the oracle venv: python scripts/oracle/tiny_falconh1.py
"""
import pathlib
import sys

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tiny_mamba2h  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/falconh1/data"

MULTIPLIERS = {
    "embedding_multiplier": 1.5, "lm_head_multiplier": 0.7, "attention_in_multiplier": 0.9,
    "attention_out_multiplier": 1.2, "key_multiplier": 0.8, "ssm_in_multiplier": 1.3,
    "ssm_out_multiplier": 0.75, "ssm_multipliers": [0.6, 1.4, 0.8, 1.2, 0.9],
    "mlp_multipliers": [1.1, 0.85],
}

BASE = {
    "model_type": "falcon_h1", "vocab_size": 256, "hidden_size": 64, "intermediate_size": 96,
    "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16,
    "mamba_d_ssm": 64, "mamba_n_heads": 4, "mamba_d_head": 16, "mamba_n_groups": 1,
    "mamba_d_state": 16, "mamba_d_conv": 4, "mamba_chunk_size": 256, "rms_norm_eps": 1e-5,
    "rope_theta": 10000.0, "max_position_embeddings": 512, **MULTIPLIERS,
}

RECIPES = {
    # untied; gated norm after the gate; biases on attention, feed-forward, in_proj and
    # out_proj; 32-wide heads (quantized attention caches take groups of 32)
    "falcon_h1_norm_biases": {
        **BASE, "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 32,
        "mamba_proj_bias": True, "tie_word_embeddings": False, "mamba_rms_norm": True,
        "mamba_norm_before_gate": False, "attention_bias": True, "mlp_bias": True,
        "projectors_bias": True, "mamba_conv_bias": True,
    },
    # tied; no gated norm; two groups, a 3-tap convolution, no conv bias
    "falcon_h1_tied_g2": {
        **BASE, "tie_word_embeddings": True, "mamba_rms_norm": False, "mamba_n_groups": 2,
        "mamba_d_conv": 3, "mamba_conv_bias": False, "mamba_d_state": 16,
    },
    # untied; gated norm before the gate; one key-value head per query head, 32 wide
    "falcon_h1_norm_first": {
        **BASE, "tie_word_embeddings": False, "mamba_rms_norm": True,
        "mamba_norm_before_gate": True, "num_attention_heads": 2, "num_key_value_heads": 2,
        "head_dim": 32,
    },
}


def build(config):
    from transformers import FalconH1Config, FalconH1ForCausalLM
    kwargs = {k: v for k, v in config.items() if k not in ("model_type", "rope_theta")}
    kwargs["rope_parameters"] = {"rope_type": "default", "rope_theta": config["rope_theta"]}
    return FalconH1ForCausalLM(FalconH1Config(**kwargs)).float()


def main():
    torch.manual_seed(0)
    tiny_mamba2h.DATA = DATA  # its folder writer, into our data folder
    for name, config in RECIPES.items():
        for q in (False, True):
            tiny_mamba2h.write(name + ("_q4" if q else ""), config, build(config), quantized=q)


if __name__ == "__main__":
    main()

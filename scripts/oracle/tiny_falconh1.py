"""Oracle data of the Falcon-H1 tests (tests/falconh1/data/).

For each recipe a tiny float32 folder in the published checkpoints' layout (conv weights
[C, 1, K], muP multipliers in config.json and not in the weights) with random weights, and the
logits of `transformers`' FalconH1ForCausalLM (PyTorch CPU, float32, used only as an oracle) for
PROMPT in reference_logits.json. "<name>_q4" folders hold the same recipes with projections and
embeddings in MLX's 4-bit affine layout (groups of 32); the oracle reads the weights those stand
for.

Run with the oracle venv: python scripts/oracle/tiny_falconh1.py
"""
import json
import pathlib
import sys

import torch
from safetensors.torch import save_file

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from reference_logits import PROMPT  # noqa: E402
from tiny_mamba2h import GROUP, BITS, dequantized, grid, packed, quantizable, randomize  # noqa: E402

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


def write(name, config, quantized):
    from transformers import FalconH1Config, FalconH1ForCausalLM
    kwargs = {k: v for k, v in config.items() if k not in ("model_type", "rope_theta")}
    kwargs["rope_parameters"] = {"rope_type": "default", "rope_theta": config["rope_theta"]}
    model = FalconH1ForCausalLM(FalconH1Config(**kwargs)).float()
    randomize(model, sum(map(ord, name)))
    if config["tie_word_embeddings"]:
        with torch.no_grad():
            model.get_output_embeddings().weight.copy_(model.get_input_embeddings().weight)
    if quantized:
        with torch.no_grad():
            for key, p in model.named_parameters():
                if quantizable(key, tuple(p.shape)):
                    p.copy_(dequantized(*grid(p.detach())))
    model.eval()
    with torch.no_grad():
        logits = model(torch.tensor([PROMPT])).logits[0].float()
    tensors = {k: v.detach().contiguous().clone() for k, v in model.state_dict().items()}
    if config["tie_word_embeddings"]:
        tensors.pop("lm_head.weight", None)
    if quantized:
        for key in [k for k, v in tensors.items() if quantizable(k, tuple(v.shape))]:
            q, scales, biases = grid(tensors[key])
            base = key[: -len(".weight")]
            tensors[key] = packed(q)
            tensors[base + ".scales"], tensors[base + ".biases"] = scales, biases
    folder = DATA / (name + ("_q4" if quantized else ""))
    folder.mkdir(parents=True, exist_ok=True)
    save_file(tensors, str(folder / "model.safetensors"))
    saved = dict(config)
    if quantized:
        saved["quantization"] = {"group_size": GROUP, "bits": BITS}
    (folder / "config.json").write_text(json.dumps(saved, indent=2) + "\n")
    rows = [[float(f"{v:.7g}") for v in row] for row in logits.tolist()]
    (folder / "reference_logits.json").write_text(
        json.dumps({"prompt": PROMPT, "logits": rows}, separators=(",", ":")) + "\n")
    print(folder)


def main():
    torch.manual_seed(0)
    for name, config in RECIPES.items():
        for q in (False, True):
            write(name, config, q)


if __name__ == "__main__":
    main()

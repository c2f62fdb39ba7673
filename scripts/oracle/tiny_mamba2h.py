"""Oracle data of the Mamba-2 and Nemotron-H tests (tests/mamba2h/data/).

For each recipe below a tiny float32 folder in the checkpoints' own layout (conv weights
[C, 1, K], one tensor per expert) with random weights, and the logits of `transformers`'
Mamba2ForCausalLM / NemotronHForCausalLM (PyTorch CPU, float32, used only as an oracle) for
PROMPT in reference_logits.json.

"<name>_q4" folders hold the same recipes with their projections and embeddings in MLX's 4-bit
affine layout (groups of 32 inputs); the oracle reads the weights those stand for.

Run with the oracle venv: python scripts/oracle/tiny_mamba2h.py [--q4-only]
"""
import json
import pathlib
import sys

import torch
from safetensors.torch import save_file

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from reference_logits import PROMPT  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/mamba2h/data"

MAMBA2 = {
    # N = 16, one group, untied, default time-step limit
    "mamba2_n16_g1": {
        "model_type": "mamba2", "num_heads": 8, "head_dim": 16, "vocab_size": 256,
        "hidden_size": 64, "state_size": 16, "num_hidden_layers": 2, "layer_norm_epsilon": 1e-5,
        "conv_kernel": 4, "n_groups": 1, "expand": 2, "use_bias": False, "use_conv_bias": True,
        "tie_word_embeddings": False, "chunk_size": 256,
    },
    # N = 32, two groups, tied, projection biases, a finite limit
    "mamba2_n32_g2": {
        "model_type": "mamba2", "num_heads": 4, "head_dim": 32, "vocab_size": 256,
        "hidden_size": 64, "state_size": 32, "num_hidden_layers": 2, "layer_norm_epsilon": 1e-5,
        "conv_kernel": 3, "n_groups": 2, "expand": 2, "use_bias": True, "use_conv_bias": True,
        "tie_word_embeddings": True, "time_step_limit": [0.0, 4.0], "chunk_size": 256,
    },
}

NEMOTRON_H = {
    # all four block kinds; N = 32, two mamba groups, two expert groups, a shared expert
    "nemotron_h_all_blocks": {
        "model_type": "nemotron_h", "vocab_size": 256, "hidden_size": 64,
        "num_hidden_layers": 6, "num_attention_heads": 4, "num_key_value_heads": 2,
        "head_dim": 16, "mamba_num_heads": 8, "mamba_head_dim": 16, "ssm_state_size": 32,
        "conv_kernel": 4, "n_groups": 2, "expand": 2, "intermediate_size": 96,
        "moe_intermediate_size": 32, "moe_shared_expert_intermediate_size": 48,
        "n_routed_experts": 8, "n_shared_experts": 1, "num_experts_per_tok": 2,
        "n_group": 2, "topk_group": 1, "norm_topk_prob": True, "routed_scaling_factor": 1.5,
        "hybrid_override_pattern": "M-M*-E", "layer_norm_epsilon": 1e-5,
        "use_conv_bias": True, "mamba_proj_bias": False, "attention_bias": False,
        "mlp_bias": False, "tie_word_embeddings": False, "chunk_size": 256,
    },
    # N = 16, one group, attention first, the pattern as an array of strings, tied
    "nemotron_h_n16_g1": {
        "model_type": "nemotron_h", "vocab_size": 256, "hidden_size": 64,
        "num_hidden_layers": 4, "num_attention_heads": 4, "num_key_value_heads": 4,
        "mamba_num_heads": 4, "mamba_head_dim": 32, "ssm_state_size": 16,
        "conv_kernel": 3, "n_groups": 1, "expand": 2, "intermediate_size": 64,
        "moe_intermediate_size": 32, "moe_shared_expert_intermediate_size": 32,
        "n_routed_experts": 4, "n_shared_experts": 1, "num_experts_per_tok": 1,
        "norm_topk_prob": False,
        "hybrid_override_pattern": ["*M", "EM"], "layer_norm_epsilon": 1e-5,
        "use_conv_bias": False, "mamba_proj_bias": False, "attention_bias": False,
        "mlp_bias": True, "tie_word_embeddings": True, "chunk_size": 256,
    },
}


def randomize(model, seed):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("A_log"):
                p.copy_(torch.rand(p.shape, generator=g) * 1.5 - 1.0)
            elif name.endswith("dt_bias"):
                p.copy_(torch.randn(p.shape, generator=g) * 0.5)
            elif name.endswith("norm.weight") or name.endswith("norm_f.weight") or name.endswith(".D"):
                p.copy_(1.0 + torch.randn(p.shape, generator=g) * 0.2)
            elif name.endswith("e_score_correction_bias"):
                p.copy_(torch.randn(p.shape, generator=g) * 0.3)
            else:
                p.copy_(torch.randn(p.shape, generator=g) * 0.1)


def checkpoint_layout(tensors, experts):
    """transformers' NemotronH keys ("model.", stacked experts) to the published checkpoints'
    ("backbone.", one tensor per expert)."""
    out = {}
    for key, value in tensors.items():
        key = "backbone." + key[len("model."):] if key.startswith("model.") else key
        for proj in ("up_proj", "down_proj"):
            if key.endswith(".experts." + proj):
                base = key[: -len(proj)]
                for e in range(experts):
                    out[f"{base}{e}.{proj}.weight"] = value[e].contiguous().clone()
                break
        else:
            out[key] = value
    return out


GROUP, BITS = 32, 4


def quantizable(key, shape):
    if len(shape) != 2 or shape[1] % GROUP:
        return False
    if "experts." in key or key.endswith("gate.weight"):
        return False  # routers and experts stay float in these folders
    return key.endswith(("embeddings.weight", "embed_tokens.weight", "lm_head.weight", "proj.weight"))


def grid(w):
    """(q, scales, biases) of MLX's affine quantization: per group, bias = min, scale =
    (max - min) / 15."""
    rows, cols = w.shape
    g = w.reshape(rows, cols // GROUP, GROUP)
    lo, hi = g.min(dim=2).values, g.max(dim=2).values
    scales = ((hi - lo) / (2**BITS - 1)).clamp(min=1e-8)
    q = torch.round((g - lo[..., None]) / scales[..., None]).clamp(0, 2**BITS - 1)
    return q.to(torch.int64).reshape(rows, cols), scales, lo


def dequantized(q, scales, biases):
    rows, cols = q.shape
    g = q.reshape(rows, cols // GROUP, GROUP).float()
    return (g * scales[..., None] + biases[..., None]).reshape(rows, cols)


def packed(q):
    rows, cols = q.shape
    per_word = 32 // BITS
    words = q.reshape(rows, cols // per_word, per_word)
    out = torch.zeros(rows, cols // per_word, dtype=torch.int64)
    for j in range(per_word):
        out |= words[:, :, j] << (BITS * j)
    return out.to(torch.uint32)


def write(name, config, model, convert=None, quantized=False):
    folder = DATA / name
    folder.mkdir(parents=True, exist_ok=True)
    randomize(model, sum(map(ord, name)))
    if config.get("tie_word_embeddings"):
        # a model built from a config is not always tied yet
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
    if convert:
        tensors = convert(tensors)
    if config.get("tie_word_embeddings"):
        tensors.pop("lm_head.weight", None)
    if quantized:
        for key in [k for k, v in tensors.items() if quantizable(k, tuple(v.shape))]:
            q, scales, biases = grid(tensors[key])
            base = key[: -len(".weight")]
            tensors[key] = packed(q)
            tensors[base + ".scales"], tensors[base + ".biases"] = scales, biases
    save_file(tensors, str(folder / "model.safetensors"))
    saved = {k: v for k, v in config.items() if k not in ("expand", "chunk_size")}
    if quantized:
        saved["quantization"] = {"group_size": GROUP, "bits": BITS}
    (folder / "config.json").write_text(json.dumps(saved, indent=2) + "\n")
    rows = [[float(f"{v:.7g}") for v in row] for row in logits.tolist()]
    (folder / "reference_logits.json").write_text(
        json.dumps({"prompt": PROMPT, "logits": rows}, separators=(",", ":")) + "\n")
    print(folder)


def main():
    torch.manual_seed(0)
    from transformers import Mamba2Config, Mamba2ForCausalLM, NemotronHConfig, NemotronHForCausalLM
    variants = [True] if "--q4-only" in sys.argv else [False, True]
    for name, config in MAMBA2.items():
        kwargs = {k: v for k, v in config.items() if k != "model_type"}
        for q in variants:
            write(name + ("_q4" if q else ""), config,
                  Mamba2ForCausalLM(Mamba2Config(**kwargs)).float(), quantized=q)
    for name, config in NEMOTRON_H.items():
        kwargs = {k: v for k, v in config.items() if k not in ("model_type", "num_hidden_layers")}
        pattern = kwargs["hybrid_override_pattern"]
        if isinstance(pattern, list):
            kwargs["hybrid_override_pattern"] = "".join(pattern)
        # transformers' own head_dim default (128) is not the checkpoints' (hidden / heads)
        kwargs.setdefault("head_dim", config["hidden_size"] // config["num_attention_heads"])
        experts = config["n_routed_experts"]
        for q in variants:
            write(name + ("_q4" if q else ""), config,
                  NemotronHForCausalLM(NemotronHConfig(**kwargs)).float(),
                  lambda t, e=experts: checkpoint_layout(t, e), quantized=q)


if __name__ == "__main__":
    main()

"""Oracle data of the Granite MoE hybrid tests (tests/granitehyb/data/).

For each recipe below a tiny float32 folder in the published checkpoints' layout (conv weights
[C, 1, K]; experts as block_sparse_moe.input_linear [E, 2F, D] and output_linear [E, D, F]
with the router at router.layer; a dense model's MLP as shared_mlp.input_linear [2F, D] and
output_linear) with random weights, and the logits of `transformers`'
GraniteMoeHybridForCausalLM (PyTorch CPU, float32, used only as an oracle) for PROMPT in
reference_logits.json.

"<name>_q4" folders hold the same recipes as a 4-bit conversion writes them (the runtime's own
module layout, projections and embeddings in MLX's affine layout with groups of 32; routers and
experts stay float); the oracle reads the weights those stand for.

Run with the oracle venv: python scripts/oracle/tiny_granitehyb.py
"""
import json
import pathlib
import sys

import torch
from safetensors.torch import save_file

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from reference_logits import PROMPT  # noqa: E402
from tiny_mamba2h import dequantized, grid, packed, randomize  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/granitehyb/data"
GROUP = 32

RECIPES = {
    # experts with a shared MLP, rotary attention, untied, default time-step limits
    "granitemoehybrid_moe": {
        "model_type": "granitemoehybrid", "vocab_size": 256, "hidden_size": 64,
        "intermediate_size": 32, "num_hidden_layers": 3, "max_position_embeddings": 512,
        "num_attention_heads": 4, "num_key_value_heads": 2, "attention_bias": False,
        "embedding_multiplier": 4.0, "attention_multiplier": 0.125, "logits_scaling": 8.0,
        "residual_multiplier": 0.5,
        "layer_types": ["mamba", "attention", "mamba"],
        "rms_norm_eps": 1e-5, "rope_theta": 10000.0,
        "num_local_experts": 4, "num_experts_per_tok": 2, "shared_intermediate_size": 48,
        "mamba_n_heads": 8, "mamba_d_head": 16, "mamba_proj_bias": False, "mamba_d_state": 16,
        "mamba_d_conv": 4, "mamba_n_groups": 1, "mamba_conv_bias": True,
        "position_embedding_type": "rope", "tie_word_embeddings": False,
    },
    # dense MLP, no positions, tied, biases, a clipping time-step limit
    "granitemoehybrid_dense": {
        "model_type": "granitemoehybrid", "vocab_size": 256, "hidden_size": 64,
        "intermediate_size": 48, "num_hidden_layers": 3, "max_position_embeddings": 512,
        "num_attention_heads": 4, "num_key_value_heads": 4, "attention_bias": True,
        "embedding_multiplier": 2.0, "attention_multiplier": 0.3, "logits_scaling": 2.5,
        "residual_multiplier": 0.7,
        "layer_types": ["attention", "mamba", "mamba"],
        "rms_norm_eps": 1e-5, "rope_theta": 10000.0,
        "num_local_experts": 0, "shared_intermediate_size": 48,
        "mamba_n_heads": 4, "mamba_d_head": 32, "mamba_proj_bias": True, "mamba_d_state": 32,
        "mamba_d_conv": 3, "mamba_n_groups": 1, "mamba_conv_bias": False,
        "position_embedding_type": "nope", "tie_word_embeddings": True,
        "time_step_limit": [0.0, 1.0],
    },
}


def published_layout(tensors):
    """transformers' keys (experts.gate_up_proj, experts.down_proj, router.weight) to the
    published checkpoints' (input_linear, output_linear, router.layer)."""
    out = {}
    for key, value in tensors.items():
        key = key.replace(".block_sparse_moe.experts.gate_up_proj", ".block_sparse_moe.input_linear.weight")
        key = key.replace(".block_sparse_moe.experts.down_proj", ".block_sparse_moe.output_linear.weight")
        key = key.replace(".block_sparse_moe.router.weight", ".block_sparse_moe.router.layer.weight")
        out[key] = value
    return out


def converted_layout(tensors, moe):
    """The published layout as the runtime's modules name it (what a conversion writes)."""
    out = {}
    for key, value in tensors.items():
        if key.endswith("conv1d.weight"):
            out[key] = value.transpose(1, 2).contiguous()
        elif moe and key.endswith("block_sparse_moe.input_linear.weight"):
            base = key[: -len("input_linear.weight")] + "switch_mlp."
            half = value.shape[1] // 2
            out[base + "gate_proj.weight"] = value[:, :half].contiguous()
            out[base + "up_proj.weight"] = value[:, half:].contiguous()
        elif moe and key.endswith("block_sparse_moe.output_linear.weight"):
            out[key[: -len("output_linear.weight")] + "switch_mlp.down_proj.weight"] = value
        elif not moe and key.endswith("shared_mlp.input_linear.weight"):
            base = key[: -len("shared_mlp.input_linear.weight")] + "mlp."
            half = value.shape[0] // 2
            out[base + "gate_proj.weight"] = value[:half].contiguous()
            out[base + "up_proj.weight"] = value[half:].contiguous()
        elif not moe and key.endswith("shared_mlp.output_linear.weight"):
            out[key[: -len("shared_mlp.output_linear.weight")] + "mlp.down_proj.weight"] = value
        else:
            out[key] = value
    return out


def quantizable(key, shape):
    if len(shape) != 2 or shape[1] % GROUP:
        return False
    if "block_sparse_moe" in key:
        return False  # routers and experts stay float in these folders
    return key.endswith(("embed_tokens.weight", "lm_head.weight", "proj.weight", "linear.weight"))


def oracle_view(model, key):
    """The part of the transformers parameter that a converted-layout weight holds."""
    params = dict(model.named_parameters())
    if key in params:
        return params[key]
    for proj, rows in (("gate_proj", 0), ("up_proj", 1)):
        if key.endswith(".mlp." + proj + ".weight"):
            full = params[key[: -len(".mlp." + proj + ".weight")] + ".shared_mlp.input_linear.weight"]
            half = full.shape[0] // 2
            return full[half * rows: half * (rows + 1)]
    if key.endswith(".mlp.down_proj.weight"):
        return params[key[: -len(".mlp.down_proj.weight")] + ".shared_mlp.output_linear.weight"]
    raise KeyError(key)


def hf_config(config):
    from transformers import GraniteMoeHybridConfig
    kwargs = {k: v for k, v in config.items() if k not in ("model_type", "rope_theta", "time_step_limit")}
    kwargs["rope_parameters"] = {"rope_type": "default", "rope_theta": config["rope_theta"]}
    kwargs["mamba_expand"] = config["mamba_n_heads"] * config["mamba_d_head"] // config["hidden_size"]
    # the runtime's limits when the record names none
    kwargs["time_step_limit"] = tuple(config.get("time_step_limit", (0.001, 100.0)))
    return GraniteMoeHybridConfig(**kwargs)


def write(name, config, quantized):
    from transformers import GraniteMoeHybridForCausalLM
    folder = DATA / name
    folder.mkdir(parents=True, exist_ok=True)
    model = GraniteMoeHybridForCausalLM(hf_config(config)).float()
    randomize(model, sum(map(ord, name)))
    tied = config["tie_word_embeddings"]
    if tied:
        with torch.no_grad():
            model.get_output_embeddings().weight.copy_(model.get_input_embeddings().weight)
    tensors = {k: v.detach().contiguous().clone() for k, v in model.state_dict().items()}
    tensors = published_layout(tensors)
    if tied:
        tensors.pop("lm_head.weight", None)
    if quantized:
        tensors = converted_layout(tensors, config["num_local_experts"] > 0)
        for key in [k for k, v in tensors.items() if quantizable(k, tuple(v.shape))]:
            q, scales, biases = grid(tensors[key])
            base = key[: -len(".weight")]
            tensors[key] = packed(q)
            tensors[base + ".scales"], tensors[base + ".biases"] = scales, biases
            # the oracle runs the weights the 4-bit grid stands for
            with torch.no_grad():
                oracle_view(model, key).copy_(dequantized(q, scales, biases))
        if tied:
            with torch.no_grad():
                model.get_output_embeddings().weight.copy_(model.get_input_embeddings().weight)
    model.eval()
    with torch.no_grad():
        logits = model(torch.tensor([PROMPT])).logits[0].float()
    save_file(tensors, str(folder / "model.safetensors"))
    saved = dict(config)
    if quantized:
        saved["quantization"] = {"group_size": GROUP, "bits": 4}
    (folder / "config.json").write_text(json.dumps(saved, indent=2) + "\n")
    rows = [[float(f"{v:.7g}") for v in row] for row in logits.tolist()]
    (folder / "reference_logits.json").write_text(
        json.dumps({"prompt": PROMPT, "logits": rows}, separators=(",", ":")) + "\n")
    print(folder)


def main():
    torch.manual_seed(0)
    for name, config in RECIPES.items():
        for q in (False, True):
            write(name + ("_q4" if q else ""), config, q)


if __name__ == "__main__":
    main()

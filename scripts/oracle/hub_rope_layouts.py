"""Configurations as the installed transformers writes them, with its own rotary tables.

For each case: tests/loading_config/data/hub_layouts/<case>/config.json, written by the
configuration class's save_pretrained and left as written, and rotary.json beside it: a fixed
input x [1, 1, 8, head_dim] and, per layer kind, x rotated at positions 0..7 with the cos/sin
tables of the model's own rotary embedding (its attention scaling included), float32.

Run: ~/.cache/corlith/venv-oracle/bin/python scripts/oracle/hub_rope_layouts.py
"""
import json
import pathlib
import tempfile
import zlib

import numpy as np
import torch
import transformers as T

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/loading_config/data/hub_layouts"
L = 8

SMALL = dict(hidden_size=64, intermediate_size=32, vocab_size=32, num_hidden_layers=2,
             num_attention_heads=4, num_key_value_heads=2, head_dim=16, max_position_embeddings=256)


def cases():
    yield "llama_theta", T.LlamaConfig(**SMALL, rope_parameters={"rope_type": "default", "rope_theta": 50000.0})
    yield "llama_linear", T.LlamaConfig(
        **SMALL, rope_parameters={"rope_type": "linear", "factor": 2.0, "rope_theta": 20000.0})
    # No original_max_position_embeddings given: the class fills in max_position_embeddings.
    yield "llama_llama3", T.LlamaConfig(
        **SMALL, rope_parameters={"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0,
                                  "high_freq_factor": 4.0, "rope_theta": 500000.0})
    yield "llama_dynamic", T.LlamaConfig(
        **SMALL, rope_parameters={"rope_type": "dynamic", "factor": 2.0, "rope_theta": 10000.0})
    # A call of 8 positions past a context length of 4: the base grows.
    yield "llama_dynamic_grown", T.LlamaConfig(
        **{**SMALL, "max_position_embeddings": 4},
        rope_parameters={"rope_type": "dynamic", "factor": 2.0, "rope_theta": 10000.0})
    # The settings the reference reads beyond factor and length.
    yield "qwen3_yarn_untruncated", T.Qwen3Config(
        **SMALL, rope_parameters={"rope_type": "yarn", "factor": 4.0, "original_max_position_embeddings": 64,
                                  "rope_theta": 1000000.0, "truncate": False, "attention_factor": 1.25,
                                  "beta_fast": 16.0})
    yield "qwen3_yarn", T.Qwen3Config(
        **SMALL, rope_parameters={"rope_type": "yarn", "factor": 4.0, "original_max_position_embeddings": 64,
                                  "rope_theta": 1000000.0})
    yield "phi3_longrope", T.Phi3Config(
        **{**SMALL, "num_key_value_heads": 4}, pad_token_id=0, bos_token_id=1, eos_token_id=2, original_max_position_embeddings=64,
        rope_parameters={"rope_type": "longrope", "rope_theta": 10000.0,
                         "short_factor": [1.0 + 0.1 * i for i in range(8)],
                         "long_factor": [1.0 + 0.5 * i for i in range(8)]})
    # Past its pretraining length of 4 the long factors turn.
    yield "phi3_longrope_long", T.Phi3Config(
        **{**SMALL, "num_key_value_heads": 4}, pad_token_id=0, bos_token_id=1, eos_token_id=2,
        original_max_position_embeddings=4,
        rope_parameters={"rope_type": "longrope", "rope_theta": 10000.0,
                         "short_factor": [1.0 + 0.1 * i for i in range(8)],
                         "long_factor": [1.0 + 0.5 * i for i in range(8)]})
    yield "gemma3_text_per_kind", T.Gemma3TextConfig(
        **{**SMALL, "num_hidden_layers": 6}, sliding_window=16,
        rope_parameters={"full_attention": {"rope_type": "linear", "factor": 4.0, "rope_theta": 200000.0},
                         "sliding_attention": {"rope_type": "default", "rope_theta": 20000.0}})
    # One base for both kinds, YaRN on the full layers only.
    yield "olmo3_per_kind", T.Olmo3Config(
        **{**SMALL, "num_hidden_layers": 4}, sliding_window=16,
        rope_parameters={"full_attention": {"rope_type": "yarn", "factor": 4.0, "rope_theta": 500000.0,
                                            "original_max_position_embeddings": 64},
                         "sliding_attention": {"rope_type": "default", "rope_theta": 500000.0}})
    yield "mamba2_infinity", T.Mamba2Config(hidden_size=64, num_hidden_layers=2, num_heads=8, head_dim=16,
                                            vocab_size=32, state_size=8, n_groups=1)


def rotate_half(x):
    a, b = x[..., : x.shape[-1] // 2], x[..., x.shape[-1] // 2:]
    return torch.cat((-b, a), dim=-1)


def rotary_tables(config, x):
    model = T.AutoModelForCausalLM.from_config(config).eval()
    rotary = getattr(model.model, "rotary_emb", None)
    if rotary is None:
        return None
    pos = torch.arange(L)[None, :]
    kinds = sorted(set(config.layer_types)) if getattr(config, "layer_types", None) and \
        isinstance(config.rope_parameters, dict) and "full_attention" in config.rope_parameters else [None]
    out = {}
    for kind in kinds:
        with torch.no_grad():
            cos, sin = rotary(x, pos) if kind is None else rotary(x, pos, kind)
        rotated = x * cos[:, None] + rotate_half(x) * sin[:, None]
        out[kind or "default"] = rotated.reshape(-1).tolist()
    return out


def main():
    for name, config in cases():
        torch.manual_seed(zlib.crc32(name.encode()))
        folder = OUT / name
        folder.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory() as tmp:
            config.save_pretrained(tmp)
            (folder / "config.json").write_bytes((pathlib.Path(tmp) / "config.json").read_bytes())
        head_dim = getattr(config, "head_dim", None)
        if not head_dim or not hasattr(config, "rope_parameters"):
            continue
        x = torch.randn(1, 1, L, head_dim, dtype=torch.float32)
        tables = rotary_tables(config, x)
        if tables is None:
            continue
        record = {"head_dim": head_dim, "positions": L, "x": x.reshape(-1).tolist(), "rotated": tables}
        (folder / "rotary.json").write_text(json.dumps(record, indent=1) + "\n")
        print(name, list(tables))


if __name__ == "__main__":
    main()

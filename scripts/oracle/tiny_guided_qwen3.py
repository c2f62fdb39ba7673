"""A tiny random-weight Qwen3 folder whose vocabulary is the byte-level test tokenizer's
(256 single bytes, then one end token), for schema-guided runs over a real model forward.

Writes tests/guided/data/qwen3_bytes/ (4-bit, MLX layout). Fixed seed: reruns give the same
bytes. Run with the oracle venv: python scripts/oracle/tiny_guided_qwen3.py
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from make_tiny_model import ROOT, write_quantized_folder  # noqa: E402

RECIPE = {
    "name": "qwen3_bytes",
    "seed": 57,
    "config": {
        "model_type": "qwen3",
        "hidden_size": 64,
        "num_hidden_layers": 2,
        "intermediate_size": 96,
        "num_attention_heads": 4,
        "num_key_value_heads": 2,
        "head_dim": 16,
        "vocab_size": 257,
        "rms_norm_eps": 1e-06,
        "rope_theta": 1000000.0,
        "max_position_embeddings": 512,
        "tie_word_embeddings": True,
        "eos_token_id": 256,
    },
}

if __name__ == "__main__":
    write_quantized_folder(RECIPE, ROOT / "tests/guided/data/qwen3_bytes")

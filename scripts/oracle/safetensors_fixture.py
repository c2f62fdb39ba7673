"""Writes tests/nn/data/reference.safetensors with the reference safetensors writer (padded
header, metadata), so our header checks are run against a file we did not write ourselves.
Run with the oracle venv: python scripts/oracle/safetensors_fixture.py"""
import pathlib

import numpy as np
from safetensors.numpy import save_file

out = pathlib.Path(__file__).resolve().parents[2] / "tests/nn/data/reference.safetensors"
tensors = {
    "model.embed_tokens.weight": np.arange(12, dtype=np.float16).reshape(4, 3),
    "model.norm.weight": np.array([1.0, 2.0, 3.0], dtype=np.float32),
    "position_ids": np.arange(5, dtype=np.int64),
    "flag": np.array([True, False]),
    "empty": np.zeros((0, 3), dtype=np.float32),
}
save_file(tensors, str(out), metadata={"format": "pt"})
print(out)

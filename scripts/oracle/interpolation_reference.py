"""Writes tests/layers/data/interpolation.safetensors: an input image and its resizes by the
reference framework's interpolate (bicubic with antialiasing, nearest).
Run with the oracle venv: python scripts/oracle/interpolation_reference.py"""
import pathlib

import numpy as np
import torch
import torch.nn.functional as F
from safetensors.numpy import save_file

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/layers/data/interpolation.safetensors"

rng = np.random.default_rng(7)
image = rng.standard_normal((2, 3, 8, 12)).astype(np.float32)
x = torch.from_numpy(image)


def bicubic(size=None, scale=None):
    return F.interpolate(x, size=size, scale_factor=scale, mode="bicubic", align_corners=False,
                         antialias=True).numpy()


def nearest(size):
    return F.interpolate(x, size=size, mode="nearest").numpy()


tensors = {
    "input": image,
    "bicubic_aa_4x6": bicubic(size=(4, 6)),      # halving: radius 4 each axis
    "bicubic_aa_3x5": bicubic(size=(3, 5)),      # non-integer factors
    "bicubic_aa_16x24": bicubic(size=(16, 24)),  # upsampling: no antialiasing applies
    "bicubic_aa_5x20": bicubic(size=(5, 20)),    # down on one axis, up on the other
    "nearest_4x6": nearest((4, 6)),
    "nearest_5x7": nearest((5, 7)),
    "nearest_16x24": nearest((16, 24)),
}
OUT.parent.mkdir(parents=True, exist_ok=True)
save_file({k: np.ascontiguousarray(v) for k, v in tensors.items()}, str(OUT))
print(OUT)

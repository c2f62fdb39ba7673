"""Independent NumPy computation of the rotary layers' period tables and rotated outputs.

Writes tests/models/data/rope_tables.json: for each case the layer settings, the period array
(the per-pair value p is divided by to get the angle), an input x [1, 2, 4, D] and the rotated
output at position offset 3. All arithmetic in float32 as the layers do it.

Run: python scripts/oracle/rope_tables.py (numpy only)
"""
import json
import math
import pathlib

import numpy as np

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/models/data/rope_tables.json"
f32 = np.float32
PI = f32(3.14159250)


def base_periods(d, base):
    return np.power(f32(base), np.arange(0, d, 2, dtype=f32) / f32(d)).astype(f32)


def rotate(x, d, traditional, periods, offset, scale=1.0):
    """Rotates the first d features; angle of pair i at position p: p * scale / periods[i]."""
    x = x.astype(np.float64)
    y = x.copy()
    L = x.shape[-2]
    pos = (np.arange(L) + offset).astype(np.float64)[:, None]
    theta = pos * scale / periods.astype(np.float64)[None, :]
    c, s = np.cos(theta), np.sin(theta)
    if traditional:
        a, b = x[..., 0:d:2], x[..., 1:d:2]
        y[..., 0:d:2] = a * c - b * s
        y[..., 1:d:2] = a * s + b * c
    else:
        a, b = x[..., : d // 2], x[..., d // 2 : d]
        y[..., : d // 2] = a * c - b * s
        y[..., d // 2 : d] = a * s + b * c
    return y.astype(f32)


def llama3(d, base, cfg):
    f, low, high, old = f32(cfg["factor"]), f32(cfg["low_freq_factor"]), f32(cfg["high_freq_factor"]), f32(cfg["original_max_position_embeddings"])
    p = base_periods(d, base)
    w = f32(2) * PI * p
    low_wl, high_wl = old / low, old / high
    p1 = np.where(w > low_wl, p * f, p).astype(f32)
    medium = (w > high_wl) & (w < low_wl)
    s = ((old / w - low) / (high - low)).astype(f32)
    smooth = (p1 / ((f32(1) - s) / f + s)).astype(f32)
    return np.where(medium, smooth, p1).astype(f32)


def yarn(d, base, factor, orig, beta_fast=32.0, beta_slow=1.0, mscale=1.0, mscale_all_dim=0.0):
    factor, orig = f32(factor), f32(orig)
    ms = f32(1.0)
    if factor > 1:
        ms = (f32(0.1) * f32(mscale) * np.log(factor) + f32(1)) / (f32(0.1) * f32(mscale_all_dim) * np.log(factor) + f32(1))
    corr = lambda beta: f32(d) * np.log(orig / (f32(beta) * f32(2) * PI)) / (f32(2) * np.log(f32(base)))
    low = max(math.floor(corr(beta_fast)), 0)
    high = min(math.ceil(corr(beta_slow)), d - 1)
    high_v = f32(high) + f32(0.001) if high == low else f32(high)
    j = np.arange(d // 2, dtype=f32)
    ramp = np.clip((j - f32(low)) / (high_v - f32(low)), 0, 1).astype(f32)
    mask = f32(1) - ramp
    extra = base_periods(d, base)
    inter = factor * extra
    return (inter * extra / (inter * mask + extra * (f32(1) - mask))).astype(f32), f32(ms)


def make_x(D, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(-1, 1, (1, 2, 4, D)).astype(f32)


cases = []


def short(a):
    return [float("%.8g" % v) for v in a.ravel().tolist()]


def add(name, x, y, periods=None, **settings):
    c = dict(name=name, **settings, shape=list(x.shape), x=short(x), y=short(y))
    if periods is not None:
        c["periods"] = [float(v) for v in periods.tolist()]
    cases.append(c)


OFFSET = 3
# Plain layer, traditional pairs.
x = make_x(32, 1)
add("default_traditional", x, rotate(x, 32, True, base_periods(32, 10000.0), OFFSET),
    dims=32, base=10000.0, traditional=True, config=None)
# Linear: scale 1/factor.
x = make_x(32, 2)
add("linear", x, rotate(x, 32, False, base_periods(32, 10000.0), OFFSET, scale=0.25),
    dims=32, base=10000.0, traditional=False, config={"type": "linear", "factor": 4})
# Llama 3 with a short original context, so every band (low, medium, high) occurs.
cfg = {"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
       "original_max_position_embeddings": 64}
p = llama3(32, 500000.0, cfg)
x = make_x(32, 3)
add("llama3", x, rotate(x, 32, False, p, OFFSET), periods=p, dims=32, base=500000.0, traditional=False, config=cfg)
# YaRN, defaults for betas and mscales; a head wider than the rotated width.
p, ms = yarn(32, 10000.0, 4.0, 64)
x = make_x(40, 4)
xs = x.copy()
xs[..., :32] *= ms
add("yarn", x, rotate(xs, 32, False, p, OFFSET), periods=p, mscale=float(ms), dims=32, base=10000.0,
    traditional=False, config={"type": "yarn", "factor": 4.0, "original_max_position_embeddings": 64})
# YaRN with nothing but its type: factor 32, original 4096.
p, ms = yarn(32, 10000.0, 32.0, 4096)
x = make_x(32, 5)
add("yarn_defaults", x, rotate(x * ms, 32, False, p, OFFSET), periods=p, mscale=float(ms), dims=32,
    base=10000.0, traditional=False, config={"rope_type": "yarn"})
# Dynamic NTK alpha.
d, alpha = 32, f32(2.0)
scaled_base = f32(10000.0) * np.power(alpha, f32(d) / f32(d - 2))
p = base_periods(d, scaled_base)
x = make_x(32, 6)
add("dynamic_ntk_alpha", x, rotate(x, 32, False, p, OFFSET), periods=p, dims=32, base=10000.0,
    alpha=float(alpha), traditional=False, config=None)
# longrope past its pretraining length (the call's last position, 6, is beyond 4): long
# factors, attention scale from the context ratio.
long_factor = [1.0 + 0.25 * i for i in range(16)]
short_factor = [1.0 + 0.05 * i for i in range(16)]
p = (np.array(long_factor, dtype=f32) * base_periods(32, 10000.0)).astype(f32)
r = f32(4096) / f32(4)
scale = f32(math.sqrt(1 + math.log(r) / math.log(4)))
x = make_x(32, 7)
add("longrope", x, rotate(x * scale, 32, False, p, OFFSET), periods=p, scale=float(scale), dims=32,
    base=10000.0, traditional=False, max_position_embeddings=4096,
    config={"type": "longrope", "original_max_position_embeddings": 4, "short_factor": short_factor,
            "long_factor": long_factor})
# longrope within its pretraining length: short factors, the same attention scale.
p = (np.array(short_factor, dtype=f32) * base_periods(32, 10000.0)).astype(f32)
r = f32(4096) / f32(1024)
scale = f32(math.sqrt(1 + math.log(r) / math.log(1024)))
x = make_x(32, 9)
add("longrope_short", x, rotate(x * scale, 32, False, p, OFFSET), scale=float(scale), dims=32,
    base=10000.0, traditional=False, max_position_embeddings=4096,
    config={"type": "longrope", "original_max_position_embeddings": 1024, "short_factor": short_factor,
            "long_factor": long_factor})
# Proportional: half of each half turns; periods divided by the full width; a tail passes.
d, rdim, factor = 32, 16, f32(2.0)
p = (factor * np.power(f32(10000.0), np.arange(0, rdim, 2, dtype=f32) / f32(d))).astype(f32)
x = make_x(40, 8)
head = x[..., :d]
rot_in = np.concatenate([head[..., : rdim // 2], head[..., d // 2 : d // 2 + rdim // 2]], -1)
rot = rotate(rot_in, rdim, False, p, OFFSET)
y = x.copy()
y[..., : rdim // 2] = rot[..., : rdim // 2]
y[..., d // 2 : d // 2 + rdim // 2] = rot[..., rdim // 2 :]
add("proportional", x, y, periods=p, dims=32, base=10000.0, traditional=False,
    config={"type": "proportional", "factor": 2.0, "partial_rotary_factor": 0.5})

OUT.write_text(json.dumps({"offset": OFFSET, "cases": cases}) + "\n")
print(OUT, len(cases))

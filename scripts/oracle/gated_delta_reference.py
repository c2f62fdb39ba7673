"""Writes tests/layers/data/gated_delta_dk{80,96,128}.safetensors: random inputs of the gated
delta rule and its outputs from a plain float64 NumPy recurrence, unmasked and masked (a masked
step keeps the state and reads out 0).
Run with the oracle venv: python scripts/oracle/gated_delta_reference.py"""
import pathlib

import numpy as np
from safetensors.numpy import save_file

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/layers/data"
B, T, HK, HV, DV = 2, 17, 1, 2, 32


def softplus(x):
    return np.logaddexp(x, 0.0)


def recurrence(q, k, v, g, beta, state, mask):
    q, k, v, g, beta, S = (x.astype(np.float64) for x in (q, k, v, g, beta, state))
    y = np.zeros((B, T, HV, DV))
    group = HV // HK
    for b in range(B):
        for h in range(HV):
            s = S[b, h].copy()  # [Dv, Dk]
            hk = h // group
            for t in range(T):
                if mask is not None and not mask[b, t]:
                    continue
                s = s * g[b, t, h]
                kv = s @ k[b, t, hk]
                delta = (v[b, t, h] - kv) * beta[b, t, h]
                s = s + np.outer(delta, k[b, t, hk])
                y[b, t, h] = s @ q[b, t, hk]
            S[b, h] = s
    return y.astype(np.float32), S.astype(np.float32)


def case(dk, rng):
    f = np.float32
    q = (rng.standard_normal((B, T, HK, dk)) / np.sqrt(dk)).astype(f)
    k = rng.standard_normal((B, T, HK, dk)).astype(f)
    k = (k / np.linalg.norm(k, axis=-1, keepdims=True)).astype(f)  # unit keys keep the rule stable
    v = rng.standard_normal((B, T, HV, DV)).astype(f)
    a = rng.standard_normal((B, T, HV)).astype(f)
    bb = rng.standard_normal((B, T, HV)).astype(f)
    a_log = (rng.standard_normal(HV) * 0.5).astype(f)
    dt_bias = (rng.standard_normal(HV) * 0.5).astype(f)
    state = (rng.standard_normal((B, HV, DV, dk)) * 0.1).astype(f)
    mask = np.ones((B, T), dtype=bool)
    mask[0, [3, 8, 16]] = False  # includes the last step
    mask[1, 0:2] = False
    g = np.exp(-np.exp(a_log.astype(np.float64)) * softplus(a.astype(np.float64) + dt_bias))
    beta = 1.0 / (1.0 + np.exp(-bb.astype(np.float64)))
    y, s = recurrence(q, k, v, g, beta, state, None)
    ym, sm = recurrence(q, k, v, g, beta, state, mask)
    return {
        "q": q, "k": k, "v": v, "a": a, "b": bb, "a_log": a_log, "dt_bias": dt_bias,
        "state": state, "mask": mask,
        "y": y, "state_out": s, "y_masked": ym, "state_out_masked": sm,
    }


rng = np.random.default_rng(20261215)
OUT.mkdir(parents=True, exist_ok=True)
for dk in (80, 96, 128):
    path = OUT / f"gated_delta_dk{dk}.safetensors"
    save_file(case(dk, rng), str(path))
    print(path)

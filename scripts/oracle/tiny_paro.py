"""Tiny rotation-quantized Qwen3.5 folders for the tests/paro suite (no real checkpoint is
available here).

For each recipe (a dense "qwen3_5" and a mixture-of-experts "qwen3_5_moe" wrapper with a nested
"text_config") this writes tests/paro/data/<name>/ in the published checkpoint layout:
- every decoder projection in the AutoAWQ GEMM packing: "qweight" [in, out/8] int32 words whose
  nibble n holds output column 8c + [0, 2, 4, 6, 1, 3, 5, 7][n], "qzeros" packed alike per group
  of GROUP inputs, "scales" [in/GROUP, out]; a weight is scales * (q - zero);
- on every projection but the fused "in_proj_ba", learned rotations: "theta" [KROT, in/2],
  "pairs" [KROT, in] int16 (a random perfect pairing of each group's channels per round) and 1-D
  "channel_scales" [in]; experts share one rotation per block, stored as
  "mlp.experts.gate_up_weight_{theta,pairs,channel_scales}" and "mlp.experts.down_weight_*",
  with their projections per expert ("mlp.experts.<e>.gate_proj.qweight", ...);
- norms, convolutions, the router and gates in float32 (tiny_qwen35's draws); embeddings and the
  output head in float32 on the 4-bit grid with both grid ends in every group, so the loader's
  own 4-bit quantization of them is exact.
"quantization_config" is {"quant_method": "paroquant", "bits": 4, "group_size": GROUP,
"krot": KROT}.

Besides, tests/paro/data/<name>_folded.safetensors holds the same model as plain float32
weights with each rotation folded into its dequantized weight: W_fold = dequantize(q) · R · diag(s),
so a Qwen3.5 model loaded from it must give the rotated model's logits. layer_cases.safetensors
holds, per case, an input x and NumPy's dequantize(q) · (R · diag(s) · x) for every rotated layer
and for one expert block (float64 maths, stored float32).

Run with the oracle venv: python scripts/oracle/tiny_paro.py
"""
import json
import pathlib
import sys

import numpy as np
from safetensors.numpy import save_file

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402
import tiny_qwen35  # noqa: E402

DATA = tiny.ROOT / "tests/paro/data"
GROUP = 32
KROT = 3
AWQ_ORDER = [0, 2, 4, 6, 1, 3, 5, 7]  # nibble n holds column 8c + AWQ_ORDER[n]

TEXT = {
    "hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2,
    "head_dim": 32, "linear_num_key_heads": 2, "linear_num_value_heads": 4, "linear_key_head_dim": 32,
    "linear_value_head_dim": 16, "linear_conv_kernel_dim": 4, "vocab_size": 256, "rms_norm_eps": 1e-06,
    "max_position_embeddings": 256, "full_attention_interval": 2, "tie_word_embeddings": False,
    "eos_token_id": 7,
    "rope_parameters": {"rope_type": "default", "rope_theta": 10000.0, "partial_rotary_factor": 0.5,
                        "mrope_section": [3, 3, 2]},
}
QUANT = {"quant_method": "paroquant", "bits": 4, "group_size": GROUP, "krot": KROT}
RECIPES = [
    {"name": "paro_dense", "seed": 5801,
     "config": {"model_type": "qwen3_5", "architectures": ["Qwen3_5ForConditionalGeneration"],
                "tie_word_embeddings": False, "quantization_config": QUANT,
                "text_config": dict(TEXT, model_type="qwen3_5_text", intermediate_size=96)}},
    {"name": "paro_moe", "seed": 5802,
     "config": {"model_type": "qwen3_5_moe", "architectures": ["Qwen3_5MoeForConditionalGeneration"],
                "tie_word_embeddings": False, "quantization_config": QUANT,
                "text_config": dict(TEXT, model_type="qwen3_5_moe_text", num_experts=4, num_experts_per_tok=2,
                                    moe_intermediate_size=32, shared_expert_intermediate_size=64)}},
]


def awq_pack(values):
    """[R, C] ints 0..15 → [R, C/8] int32 words in the AutoAWQ nibble order."""
    rows, cols = values.shape
    v = values.reshape(rows, cols // 8, 8).astype(np.uint32)
    words = np.zeros((rows, cols // 8), dtype=np.uint32)
    for n, col in enumerate(AWQ_ORDER):
        words |= v[:, :, col] << np.uint32(4 * n)
    return words.view(np.int32)


def draw_awq(rng, out, inp):
    """(dequantized float64 [out, in], AutoAWQ tensors)."""
    groups = inp // GROUP
    q = rng.integers(0, 16, size=(inp, out))
    zeros = rng.integers(0, 16, size=(groups, out))
    scales = ((1.0 + rng.random((groups, out))) / 256.0).astype(np.float32)
    deq = scales.astype(np.float64).repeat(GROUP, axis=0) * (q - zeros.repeat(GROUP, axis=0))
    return deq.T, {"qweight": awq_pack(q), "qzeros": awq_pack(zeros), "scales": scales}


def draw_rotation(rng, width):
    theta = rng.uniform(-np.pi, np.pi, size=(KROT, width // 2)).astype(np.float32)
    pairs = np.zeros((KROT, width), dtype=np.int16)
    for k in range(KROT):
        for g in range(width // GROUP):
            pairs[k, g * GROUP:(g + 1) * GROUP] = rng.permutation(GROUP)
    scales = rng.uniform(0.5, 1.5, size=(width,)).astype(np.float32)
    return {"theta": theta, "pairs": pairs, "channel_scales": scales}


def rotate(x, rot):
    """Rows of x scaled by the channel scales, then KROT rounds of pair rotations (float64)."""
    t = x.astype(np.float64) * rot["channel_scales"].astype(np.float64)
    width = t.shape[-1]
    for k in range(KROT):
        base = np.repeat(np.arange(width // GROUP) * GROUP, GROUP // 2)
        i = base + rot["pairs"][k, 0::2].astype(np.int64)
        j = base + rot["pairs"][k, 1::2].astype(np.int64)
        c = np.cos(rot["theta"][k].astype(np.float32)).astype(np.float64)
        s = np.sin(rot["theta"][k].astype(np.float32)).astype(np.float64)
        ti, tj = t[:, i].copy(), t[:, j].copy()
        t[:, i] = ti * c + tj * s
        t[:, j] = tj * c - ti * s
    return t


def fold(deq, rot):
    """dequantize(q) · R · diag(s) as float64 [out, in]."""
    return deq @ rotate(np.eye(deq.shape[1]), rot).T


def grid_weight(rng, rows, cols, divisor=256.0):
    """Float weights on the 4-bit grid of GROUP-wide groups, with both ends in every group."""
    q = rng.integers(0, 16, size=(rows, cols))
    q[:, 0::GROUP] = 0
    q[:, 1::GROUP] = 15
    scales = ((1.0 + rng.random((rows, cols // GROUP))) / divisor).astype(np.float32)
    # Zero point 8 makes the low end the larger one: 4-bit affine quantization then finds
    # exactly this grid again.
    biases = (scales * np.float32(-8.0)).astype(np.float32)
    return (np.repeat(scales, GROUP, axis=1) * q + np.repeat(biases, GROUP, axis=1)).astype(np.float32)


def build(recipe):
    """(checkpoint tensors, folded float32 tensors, rotated-layer records)."""
    rng = np.random.default_rng(recipe["seed"])
    t = recipe["config"]["text_config"]
    base_draws = tiny_qwen35.draw({"seed": recipe["seed"], "config": recipe["config"]},
                                  base=lambda r: tiny.draw(r, tiny_qwen35.parameter_shapes(r["config"])))
    ckpt, folded, layers = {}, {}, {}
    experts = t.get("num_experts", 0)
    for name, (w, triple) in base_draws.items():
        if ".mlp.experts." in name:
            continue  # drawn per expert below
        if name.endswith(("embed_tokens.weight", "lm_head.weight")):
            # Small output weights keep the logits near 0.1, where the activation rounding of
            # the quantized products stays well inside the tests' 1e-4.
            g = grid_weight(rng, *w.shape, 1024.0 if name.endswith("lm_head.weight") else 256.0)
            ckpt[name] = folded[name] = g
        elif triple is None or name.endswith(("mlp.gate.weight", "shared_expert_gate.weight")):
            ckpt[name] = folded[name] = w.astype(np.float32)
        elif name.endswith(("in_proj_b.weight", "in_proj_a.weight")):
            continue  # drawn once as the fused in_proj_ba below
        else:
            prefix = name[: -len(".weight")]
            out, inp = w.shape
            deq, awq = draw_awq(rng, out, inp)
            rot = draw_rotation(rng, inp)
            for k, v in awq.items():
                ckpt[prefix + "." + k] = v
            for k, v in rot.items():
                ckpt[prefix + "." + k] = v
            folded[name] = fold(deq, rot).astype(np.float32)
            layers[prefix] = (deq, rot)
    root = "model.language_model."
    for i in range(t["num_hidden_layers"]):
        p = f"{root}layers.{i}."
        if (i + 1) % t["full_attention_interval"]:
            a = p + "linear_attn."
            hv = t["linear_num_value_heads"]
            deq, awq = draw_awq(rng, 2 * hv, t["hidden_size"])
            for k, v in awq.items():
                ckpt[a + "in_proj_ba." + k] = v
            folded[a + "in_proj_b.weight"] = deq[:hv].astype(np.float32)
            folded[a + "in_proj_a.weight"] = deq[hv:].astype(np.float32)
        if experts:
            m = p + "mlp."
            h, inter = t["hidden_size"], t["moe_intermediate_size"]
            gate_up, down = draw_rotation(rng, h), draw_rotation(rng, inter)
            for k, v in gate_up.items():
                ckpt[m + "experts.gate_up_weight_" + k] = v
            for k, v in down.items():
                ckpt[m + "experts.down_weight_" + k] = v
            packed_gu, packed_d, block = [], [], []
            for e in range(experts):
                parts = {}
                for proj, (o, n, rot) in {"gate_proj": (inter, h, gate_up), "up_proj": (inter, h, gate_up),
                                          "down_proj": (h, inter, down)}.items():
                    deq, awq = draw_awq(rng, o, n)
                    for k, v in awq.items():
                        ckpt[f"{m}experts.{e}.{proj}.{k}"] = v
                    parts[proj] = deq
                packed_gu.append(np.concatenate([fold(parts["gate_proj"], gate_up),
                                                 fold(parts["up_proj"], gate_up)], axis=0))
                packed_d.append(fold(parts["down_proj"], down))
                block.append(parts)
            folded[m + "experts.gate_up_proj"] = np.stack(packed_gu).astype(np.float32)
            folded[m + "experts.down_proj"] = np.stack(packed_d).astype(np.float32)
            layers[m + "experts"] = (block, (gate_up, down))
    return ckpt, folded, layers


def save(tensors, path):
    # safetensors writes the raw buffer: transposed views must be made contiguous first.
    save_file({k: np.ascontiguousarray(v) for k, v in tensors.items()}, str(path))


def silu(v):
    return v / (1.0 + np.exp(-v))


def layer_cases(name, layers, rng):
    """x and the expected output of every rotated layer and of one expert block."""
    cases = {}
    for prefix in sorted(p for p in layers if not p.endswith("experts")):
        deq, rot = layers[prefix]
        x = rng.standard_normal((5, deq.shape[1])).astype(np.float32)
        cases[f"{name}:{prefix}.x"] = x
        cases[f"{name}:{prefix}.y"] = (rotate(x, rot) @ deq.T).astype(np.float32)
    for prefix in sorted(p for p in layers if p.endswith("experts"))[:1]:
        block, (gate_up, down) = layers[prefix]
        h = gate_up["channel_scales"].shape[0]
        x = rng.standard_normal((3, h)).astype(np.float32)
        indices = np.array([[0, 2], [3, 1], [2, 2]], dtype=np.uint32)
        xr = rotate(x, gate_up)
        y = np.zeros((3, 2, h))
        for r in range(3):
            for k in range(2):
                e = block[indices[r, k]]
                hidden = silu(e["gate_proj"] @ xr[r]) * (e["up_proj"] @ xr[r])
                y[r, k] = e["down_proj"] @ rotate(hidden[None, :], down)[0]
        cases[f"{name}:{prefix[: -len('.experts')]}.switch.x"] = x
        cases[f"{name}:{prefix[: -len('.experts')]}.switch.indices"] = indices
        cases[f"{name}:{prefix[: -len('.experts')]}.switch.y"] = y.astype(np.float32)
    return cases


def main():
    DATA.mkdir(parents=True, exist_ok=True)
    cases = {}
    for recipe in RECIPES:
        ckpt, folded, layers = build(recipe)
        folder = DATA / recipe["name"]
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "config.json").write_text(json.dumps(recipe["config"], indent=2) + "\n")
        (folder / "generation_config.json").write_text(json.dumps({"eos_token_id": [1, 2]}) + "\n")
        save(ckpt, folder / "model.safetensors")
        folded_config = {k: v for k, v in recipe["config"].items() if k != "quantization_config"}
        (DATA / f"{recipe['name']}_folded.json").write_text(json.dumps(folded_config, indent=2) + "\n")
        save(folded, DATA / f"{recipe['name']}_folded.safetensors")
        cases.update(layer_cases(recipe["name"], layers, np.random.default_rng(recipe["seed"] + 1)))
        print(folder, len(ckpt), "checkpoint tensors,", len(folded), "folded")
    save(cases, DATA / "layer_cases.safetensors")
    print(DATA / "layer_cases.safetensors", len(cases))


if __name__ == "__main__":
    main()

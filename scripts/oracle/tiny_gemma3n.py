"""Tiny Gemma 3n text folders with the oracle's logits, and NumPy references, for tests/gemma3n/.

Writes tests/gemma3n/data/gemma3n/: config.json (model_type "gemma3n", the text settings under
"text_config", "quantization": group size 32, 4 bits), model.safetensors (4-bit weights on the
4-bit grid, drawn as make_tiny_model.py draws them, under "model.language_model." beside stray
vision/audio tensors, 8 extra embedding rows and an "lm_head.weight" copy, all of which the
model's sanitizing must drop or cut) and reference_logits.json: the logits of `transformers`'
Gemma3nForCausalLM ("gemma3n_text", PyTorch CPU, float32) for a 16-token prompt run through its
cache, then 5 decode steps, one row per position (21 rows).

Where the oracle departs from the runtime's layers (the committed logits do not cover these):
- AltUp clips its coefficient matrices only while training; the runtime clips a copy on every
  call. The tiny weights stay far inside the clip, so the logits agree; the clip itself is
  covered by numpy_reference.json ("altup").
- The stream rescale floors the mean square at 1e-5; the runtime floors the root-mean-square at
  2^-126. The tiny streams stay far above both floors; the runtime's rescale is checked by scale
  invariance in the C++ tests.
- KV-shared layers take the source layer's keys and values of the current call and own no
  k/v projections (the oracle's weights omit them); the runtime's shared layers read the source
  layer's cache and still own the projections, which they use only without a cache. The oracle
  therefore runs with a cache, as the runtime does in generation.
- "global_attention" layers do not exist in the oracle (C++ tests compare them with
  "full_attention").
numpy_reference.json also holds the Gaussian top-k activation ("gelu_topk").

Run with the oracle venv: python scripts/oracle/tiny_gemma3n.py
"""
import json
import math
import pathlib
import sys
import tempfile

import numpy as np
import torch
from safetensors.numpy import save_file
from transformers import AutoModelForCausalLM

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/gemma3n/data"
PROMPT = [(37 * i + 11) % 256 for i in range(16)]  # holds ids past the per-layer vocabulary
DECODE = [201, 17, 250, 3, 99]
EXTRA_VOCAB_ROWS = 8

S, F = "sliding_attention", "full_attention"
TEXT = {
    "model_type": "gemma3n_text", "hidden_size": 64, "num_hidden_layers": 8,
    "intermediate_size": [96, 64, 96, 64, 96, 64, 96, 64], "num_attention_heads": 2,
    "head_dim": 32, "rms_norm_eps": 1e-6, "vocab_size": 256, "num_key_value_heads": 1,
    "num_kv_shared_layers": 4, "vocab_size_per_layer_input": 200, "sliding_window": 6,
    "max_position_embeddings": 512, "rope_local_base_freq": 10000.0, "rope_theta": 1000000.0,
    "final_logit_softcapping": 1.5, "layer_types": [S, S, S, F, S, S, S, F],
    "activation_sparsity_pattern": [0.95, 0.95, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0],
    "hidden_size_per_layer_input": 32, "altup_num_inputs": 2, "altup_coef_clip": 120.0,
    "altup_correct_scale": True, "altup_active_idx": 0, "laurel_rank": 32,
}
RECIPE = {"name": "gemma3n", "seed": 31, "config": TEXT}


def shapes(c, with_shared_kv=True, vocab_rows=None):
    h, hd, n = c["hidden_size"], c["head_dim"], c["altup_num_inputs"]
    heads, kv, p = c["num_attention_heads"], c["num_key_value_heads"], c["hidden_size_per_layer_input"]
    layers = c["num_hidden_layers"]
    first_shared = layers - c["num_kv_shared_layers"]
    out = [("embed_tokens.weight", (vocab_rows or c["vocab_size"], h), True),
           ("embed_tokens_per_layer.weight", (c["vocab_size_per_layer_input"], layers * p), True),
           ("per_layer_model_projection.weight", (layers * p, h), True),
           ("per_layer_projection_norm.weight", (p,), False),
           ("norm.weight", (h,), False)]
    for i in range(n - 1):
        out += [(f"altup_projections.{i}.weight", (h, h), True),
                (f"altup_unembed_projections.{i}.weight", (h, h), True)]
    for i in range(layers):
        q = f"layers.{i}."
        inter = c["intermediate_size"][i]
        out += [(q + name + ".weight", (h,), False) for name in (
            "input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
            "post_feedforward_layernorm", "post_per_layer_input_norm")]
        out += [(q + "self_attn.q_proj.weight", (heads * hd, h), True),
                (q + "self_attn.o_proj.weight", (h, heads * hd), True),
                (q + "self_attn.q_norm.weight", (hd,), False)]
        if with_shared_kv or i < first_shared:
            out += [(q + "self_attn.k_proj.weight", (kv * hd, h), True),
                    (q + "self_attn.v_proj.weight", (kv * hd, h), True),
                    (q + "self_attn.k_norm.weight", (hd,), False)]
        out += [(q + "mlp.gate_proj.weight", (inter, h), True),
                (q + "mlp.up_proj.weight", (inter, h), True),
                (q + "mlp.down_proj.weight", (h, inter), True),
                (q + "altup.correct_output_scale", (h,), False),
                (q + "altup.correction_coefs.weight", (n, n), False),
                (q + "altup.prediction_coefs.weight", (n * n, n), False),
                (q + "altup.modality_router.weight", (n, h), False),
                (q + "altup.router_norm.weight", (h,), False),
                (q + "laurel.linear_left.weight", (c["laurel_rank"], h), True),
                (q + "laurel.linear_right.weight", (h, c["laurel_rank"]), True),
                (q + "laurel.post_laurel_norm.weight", (h,), False),
                (q + "per_layer_input_gate.weight", (p, h), True),
                (q + "per_layer_projection.weight", (h, p), True)]
    return out


def drawn():
    """The runtime's weights (every layer with k/v, extra embedding rows), name -> (w, triple)."""
    return tiny.draw(RECIPE, shapes(TEXT, vocab_rows=TEXT["vocab_size"] + EXTRA_VOCAB_ROWS))


def write_runtime_folder(folder):
    folder.mkdir(parents=True, exist_ok=True)
    prefix = "model.language_model."
    tensors = {}
    for name, (w, triple) in drawn().items():
        if triple is None:
            tensors[prefix + name] = w
        else:
            base = prefix + name[: -len(".weight")]
            tensors[base + ".weight"], tensors[base + ".scales"], tensors[base + ".biases"] = triple
    tensors["model.vision_tower.timm_model.stem.conv.weight"] = np.ones((4, 4), dtype=np.float32)
    tensors["model.audio_tower.subsample_conv_projection.input_proj_linear.weight"] = np.ones(
        (4, 4), dtype=np.float32)
    tensors["model.embed_vision.embedding_projection.weight"] = np.ones((4, 4), dtype=np.float32)
    tensors["lm_head.weight"] = np.ones((4, 4), dtype=np.float32)
    text = {k: v for k, v in TEXT.items() if k != "model_type"}
    text["model_type"] = "gemma3n_text"
    text["query_pre_attn_scalar"] = 32  # kept, never read
    config = {"model_type": "gemma3n", "vocab_size": 999, "text_config": text,
              "vision_config": {"model_type": "gemma3n_vision"},
              "quantization": {"group_size": tiny.GROUP, "bits": tiny.BITS}}
    (folder / "config.json").write_text(json.dumps(config, indent=2) + "\n")
    save_file(tensors, str(folder / "model.safetensors"))


def oracle_model():
    first_shared = TEXT["num_hidden_layers"] - TEXT["num_kv_shared_layers"]
    weights = {}
    for name, (w, _) in drawn().items():
        parts = name.split(".")
        if (len(parts) > 3 and parts[0] == "layers" and int(parts[1]) >= first_shared
                and parts[2] == "self_attn" and parts[3] in ("k_proj", "v_proj", "k_norm")):
            continue  # the oracle's shared layers own no key/value weights
        weights["model." + name] = w
    weights["model.embed_tokens.weight"] = weights["model.embed_tokens.weight"][: TEXT["vocab_size"]]
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        (folder / "config.json").write_text(json.dumps(TEXT))
        save_file(weights, str(folder / "model.safetensors"))
        model = AutoModelForCausalLM.from_pretrained(
            str(folder), dtype=torch.float32, attn_implementation="eager")
    model.eval()
    return model


def cached_logits(model):
    rows = []
    with torch.no_grad():
        out = model(torch.tensor([PROMPT]), use_cache=True)
        rows.append(out.logits[0])
        cache = out.cache
        for token in DECODE:
            out = model(torch.tensor([[token]]), cache=cache, use_cache=True)
            cache = out.cache
            rows.append(out.logits[0])
        whole = model(torch.tensor([PROMPT + DECODE]), use_cache=False).logits[0]
    values = torch.cat(rows).numpy().astype(np.float32)
    # The cached run and one forward over all 21 tokens agree in the oracle itself.
    assert np.abs(values - whole.numpy()).max() < 1e-5, np.abs(values - whole.numpy()).max()
    return values


def write_logits(target, prompt, values):
    rows = [[float("%.7g" % v) for v in row] for row in values.tolist()]
    target.write_text(json.dumps({"prompt": prompt, "logits": rows}, separators=(",", ":")) + "\n")
    print(target, values.shape, float(np.abs(values).max()))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x**3)))


def rms_norm(x, w, eps=1e-6):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def numpy_references():
    """AltUp with a clip of 120 (coefficients of ±150 among the weights, two sequences), and the
    Gaussian top-k activation for s = 0.95, in float64."""
    rng = np.random.default_rng(7)
    n, b, l, h = 3, 2, 3, 8
    streams = rng.normal(size=(n, b, l, h)).astype(np.float32)
    activated = rng.normal(size=(b, l, h)).astype(np.float32)
    prediction = rng.uniform(-0.5, 0.5, size=(n * n, n)).astype(np.float32)
    prediction[0, 0], prediction[4, 2] = 150.0, -150.0
    correction = rng.uniform(-0.5, 0.5, size=(n, n)).astype(np.float32)
    correction[1, 1] = -150.0
    router = rng.uniform(-2.0, 2.0, size=(n, h)).astype(np.float32)
    router_norm = rng.uniform(0.5, 1.5, size=(h,)).astype(np.float32)
    clip = 120.0

    def modalities(x):
        return np.tanh(rms_norm(x.astype(np.float64), router_norm) / h @ router.T)

    active = 1
    m = modalities(streams[active])
    c = (m @ np.clip(prediction, -clip, clip).T).reshape(b, l, n, n)
    x = streams.astype(np.float64)
    predicted = x + np.einsum("blij,jblh->iblh", c, x)
    k = modalities(activated) @ np.clip(correction, -clip, clip).T + 1.0
    innovation = activated - predicted[active]
    corrected = predicted + innovation[None] * np.transpose(k, (2, 0, 1))[..., None]

    g = rng.normal(size=(2, 3, 48)).astype(np.float32) * 2.0
    multiplier = math.sqrt(2.0) * float(torch.special.erfinv(torch.tensor(2 * 0.95 - 1.0, dtype=torch.float64)))
    mean, std = g.mean(-1, keepdims=True), g.std(-1, keepdims=True)
    topk = gelu_tanh(np.maximum(g.astype(np.float64) - (mean + std * multiplier), 0.0))

    def flat(a):
        return [float("%.9g" % v) for v in np.asarray(a, dtype=np.float64).ravel()]
    return {
        "altup": {"n": n, "shape": [b, l, h], "active": active, "clip": clip,
                  "streams": flat(streams), "activated": flat(activated),
                  "prediction_coefs": flat(prediction), "correction_coefs": flat(correction),
                  "modality_router": flat(router), "router_norm": flat(router_norm),
                  "predicted": flat(predicted), "corrected": flat(corrected)},
        "gelu_topk": {"shape": list(g.shape), "sparsity": 0.95, "std_multiplier": multiplier,
                      "x": flat(g), "y": flat(topk)},
    }


if __name__ == "__main__":
    folder = DATA / "gemma3n"
    write_runtime_folder(folder)
    write_logits(folder / "reference_logits.json", PROMPT + DECODE, cached_logits(oracle_model()))
    (DATA / "numpy_reference.json").write_text(json.dumps(numpy_references()) + "\n")
    print(DATA / "numpy_reference.json")

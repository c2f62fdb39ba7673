"""Tiny random-weight MiniMax folders and their reference logits from `transformers` (PyTorch
CPU, float32, eager attention), used only as an oracle.

Each recipe of tests/minimax/data/recipes.json becomes tests/minimax/data/<name>/ with
config.json, model.safetensors in the form such a checkpoint ships, and reference_logits.json
(logits [16, 256] for PROMPT). Storage:
  - "fp32": float32 values;
  - "q4": every linear, embedding, router and expert matrix in MLX's 4-bit affine layout
    (group 32, float16 scales/biases, values on the 4-bit grid, so the dequantized float model
    is exactly what the oracle ran);
  - "fp8": every attention and expert matrix in F8_E4M3 codes with a float32
    "<layer>.weight_scale_inv" per 128 x 128 block (the oracle runs code value x block scale),
    embeddings and head in bfloat16, router and norms in float32.
Experts are stacked ("switch_mlp", [E, out, in]) or one matrix per expert
("block_sparse_moe.experts.<e>.w1/w2/w3").

transformers holds this architecture as "minimax_m2" (MiniMaxM2ForCausalLM; its "minimax" is
another one). The oracle's deviations, fed in so it computes our reading:
  - it always has query/key norms: with "use_qk_norm" false they are replaced by identities;
  - it renormalises the router weights without the 1e-20 epsilon (no float32 difference).

Run with the oracle venv: python scripts/oracle/tiny_minimax.py [name ...]
"""
import json
import pathlib
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from reference_logits import PROMPT  # noqa: E402
import tiny_mla  # noqa: E402
import tiny_softmoe  # noqa: E402
from tiny_mla import grid_matrix, fp8_matrix  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/minimax/data"

PER_EXPERT = {"gate_proj": "w1", "down_proj": "w2", "up_proj": "w3"}


def head_dim(config):
    return config.get("head_dim") or config["hidden_size"] // config["num_attention_heads"]


def parameters(config):
    """(name, shape, kind) in our module layout; kind is "linear", "norm", "router",
    "router_bias", "embedding", "head" or "experts" ([E, out, in])."""
    h, heads, vocab = config["hidden_size"], config["num_attention_heads"], config["vocab_size"]
    kv, d = config["num_key_value_heads"], head_dim(config)
    x, im = config["num_local_experts"], config["intermediate_size"]
    out = [("model.embed_tokens.weight", (vocab, h), "embedding"), ("model.norm.weight", (h,), "norm")]
    if not config["tie_word_embeddings"]:
        out.append(("lm_head.weight", (vocab, h), "head"))
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        out += [(p + "input_layernorm.weight", (h,), "norm"),
                (p + "post_attention_layernorm.weight", (h,), "norm")]
        a = p + "self_attn."
        out += [(a + "q_proj.weight", (heads * d, h), "linear"), (a + "k_proj.weight", (kv * d, h), "linear"),
                (a + "v_proj.weight", (kv * d, h), "linear"), (a + "o_proj.weight", (h, heads * d), "linear")]
        if config["use_qk_norm"]:
            out += [(a + "q_norm.weight", (heads * d,), "norm"), (a + "k_norm.weight", (kv * d,), "norm")]
        m = p + "block_sparse_moe."
        out += [(m + "gate.weight", (x, h), "router"), (m + "e_score_correction_bias", (x,), "router_bias"),
                (m + "switch_mlp.gate_proj.weight", (x, im, h), "experts"),
                (m + "switch_mlp.up_proj.weight", (x, im, h), "experts"),
                (m + "switch_mlp.down_proj.weight", (x, h, im), "experts")]
    return out


def per_expert_name(stacked, e):
    prefix, rest = stacked.split(".switch_mlp.")
    proj, suffix = rest.split(".", 1)
    return f"{prefix}.experts.{e}.{PER_EXPERT[proj]}.{suffix}"


def draw(recipe):
    """name -> float32 value for every parameter, and the stored tensors (torch)."""
    rng = np.random.default_rng(recipe["seed"])
    config, storage = recipe["config"], recipe["storage"]
    values, stored = {}, {}

    def store_matrix(name, rows, cols, kind):
        if storage == "q4":
            w, (packed, scales, biases) = grid_matrix(rng, rows, cols)
            base = name[: -len(".weight")]
            return w, {name: packed, base + ".scales": scales, base + ".biases": biases}
        if storage == "fp8" and kind in ("linear", "experts"):
            w, (codes, scale) = fp8_matrix(rng, rows, cols)
            return w, {name: codes, name + "_scale_inv": scale}
        if storage == "fp8" and kind in ("embedding", "head"):
            w = torch.from_numpy(rng.uniform(-0.5, 0.5, (rows, cols)).astype(np.float32)).to(torch.bfloat16)
            return w.to(torch.float32).numpy(), {name: w}
        span = 0.5 if kind == "router" else 0.25
        w = rng.uniform(-span, span, (rows, cols)).astype(np.float32)
        return w, {name: w}

    for name, shape, kind in parameters(config):
        if kind == "norm":
            w = (1.0 + rng.uniform(-0.25, 0.25, shape)).astype(np.float32)
            values[name], stored[name] = w, w
        elif kind == "router_bias":
            # Large enough to change the choice against the plain scores.
            w = rng.uniform(-0.3, 0.3, shape).astype(np.float32)
            values[name], stored[name] = w, w
        elif kind == "experts":
            x, rows, cols = shape
            per = [store_matrix(name, rows, cols, kind) for _ in range(x)]
            values[name] = np.stack([w for w, _ in per])
            if recipe["layout"] == "stacked":
                for key in per[0][1]:
                    parts = [torch.as_tensor(s[key]) for _, s in per]
                    stored[key] = torch.stack(parts)
            else:
                for e, (_, s) in enumerate(per):
                    for key, a in s.items():
                        stored[per_expert_name(key, e)] = a
        else:
            w, s = store_matrix(name, *shape, kind)
            values[name] = w
            stored.update(s)
    return values, stored


def oracle_model(config):
    from transformers import AutoConfig, AutoModelForCausalLM

    hf = {k: v for k, v in config.items() if k != "quantization_config"}
    hf["model_type"] = "minimax_m2"
    hf["head_dim"] = head_dim(config)
    with tempfile.TemporaryDirectory() as tmp:
        (pathlib.Path(tmp) / "config.json").write_text(json.dumps(hf))
        hf_config = AutoConfig.from_pretrained(tmp)
    hf_config._attn_implementation = "eager"
    rope = hf_config.rope_parameters
    assert rope["rope_theta"] == config["rope_theta"], rope
    assert abs(rope.get("partial_rotary_factor", 1.0) * head_dim(config) - config["rotary_dim"]) < 1e-6, rope
    torch.manual_seed(0)
    model = AutoModelForCausalLM.from_config(hf_config, dtype=torch.float32)
    model.eval()
    if not config["use_qk_norm"]:
        for layer in model.model.layers:
            layer.self_attn.q_norm = torch.nn.Identity()
            layer.self_attn.k_norm = torch.nn.Identity()
    return model


def reference_logits(recipe):
    values, _ = draw(recipe)
    model = oracle_model(recipe["config"])
    # The names of our layout are Mixtral's ("block_sparse_moe", "switch_mlp").
    tiny_softmoe.load_oracle_weights(model, {"model_type": "mixtral"}, values)
    with torch.no_grad():
        return model(torch.tensor([PROMPT]), use_cache=False).logits[0].numpy().astype(np.float32)


if __name__ == "__main__":
    # tiny_mla's folder writer, with this family's tensors and data folder.
    tiny_mla.draw, tiny_mla.DATA = draw, DATA
    only = set(sys.argv[1:])
    for recipe in json.loads((DATA / "recipes.json").read_text()):
        if only and recipe["name"] not in only:
            continue
        folder = tiny_mla.write_folder(recipe)
        logits = reference_logits(recipe)
        rows = [[float("%.7g" % v) for v in row] for row in logits.tolist()]
        (folder / "reference_logits.json").write_text(
            json.dumps({"prompt": PROMPT, "logits": rows}, separators=(",", ":")) + "\n")
        print(folder.name, logits.shape, float(np.abs(logits).max()))

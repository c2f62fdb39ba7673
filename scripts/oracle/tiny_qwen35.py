"""Oracle data of the Qwen3.5 tests (tests/qwen35/data/).

For each recipe of tests/qwen35/data/recipes.json a tiny folder in the published checkpoint
layout: "qwen3_5_text" with "model.*" keys; "qwen3_5" and "qwen3_5_moe" with a nested
"text_config", the text weights under "model.language_model.*" and a tiny vision tower under
"model.visual.*" (the runtime drops it); the tie flag of "qwen3_5" only at the top level; the
MoE experts packed per layer as "mlp.experts.gate_up_proj" [E, 2·I, H] and
"mlp.experts.down_proj" [E, H, I], kept float32.
Conv weights are [C, 1, K] and the zero-centred RMS norms store offsets from 1. The linear and
embedding weights are 4-bit on the 4-bit grid through make_tiny_model's writer; the logits of
`transformers`' Qwen3.5 classes (PyTorch CPU, float32, used only as an oracle) for PROMPT go
into reference_logits.json.

Run with the oracle venv: python scripts/oracle/tiny_qwen35.py [names...]
"""
import json
import pathlib
import sys
import tempfile

import numpy as np
from safetensors.numpy import save_file

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402
from reference_logits import PROMPT  # noqa: E402

DATA = tiny.ROOT / "tests/qwen35/data"
CONV_SCALE = 30.0
SHIFTED_NORMS = (".input_layernorm.weight", ".post_attention_layernorm.weight", "norm.weight",
                 ".q_norm.weight", ".k_norm.weight")


def text_config(config):
    return config.get("text_config", config)


def parameter_shapes(config):
    """(name, shape, quantized) of the text weights in the published layout."""
    t = text_config(config)
    nested = "text_config" in config
    root = "model.language_model." if nested else "model."
    h = t["hidden_size"]
    heads, kv, hd = t["num_attention_heads"], t["num_key_value_heads"], t["head_dim"]
    hk, hv = t["linear_num_key_heads"], t["linear_num_value_heads"]
    dk, dv = t["linear_key_head_dim"], t["linear_value_head_dim"]
    key_dim, value_dim = hk * dk, hv * dv
    conv_dim = 2 * key_dim + value_dim
    experts = t.get("num_experts", 0)
    out = [(root + "embed_tokens.weight", (t["vocab_size"], h), True), (root + "norm.weight", (h,), False)]
    for i in range(t["num_hidden_layers"]):
        p = f"{root}layers.{i}."
        out += [(p + "input_layernorm.weight", (h,), False), (p + "post_attention_layernorm.weight", (h,), False)]
        if (i + 1) % t["full_attention_interval"]:
            a = p + "linear_attn."
            out += [(a + "conv1d.weight", (conv_dim, 1, t["linear_conv_kernel_dim"]), False),
                    (a + "in_proj_qkv.weight", (conv_dim, h), True),
                    (a + "in_proj_z.weight", (value_dim, h), True),
                    (a + "in_proj_b.weight", (hv, h), True),
                    (a + "in_proj_a.weight", (hv, h), True),
                    (a + "dt_bias", (hv,), False), (a + "A_log", (hv,), False),
                    (a + "linear_norm.weight", (dv,), False),
                    (a + "out_proj.weight", (h, value_dim), True)]
        else:
            a = p + "self_attn."
            out += [(a + "q_proj.weight", (2 * heads * hd, h), True), (a + "k_proj.weight", (kv * hd, h), True),
                    (a + "v_proj.weight", (kv * hd, h), True), (a + "o_proj.weight", (h, heads * hd), True),
                    (a + "q_norm.weight", (hd,), False), (a + "k_norm.weight", (hd,), False)]
        m = p + "mlp."

        def mlp(prefix, width):
            return [(prefix + "gate_proj.weight", (width, h), True), (prefix + "up_proj.weight", (width, h), True),
                    (prefix + "down_proj.weight", (h, width), True)]
        if experts:
            inter = t["moe_intermediate_size"]
            out += [(m + "gate.weight", (experts, h), True),
                    (m + "experts.gate_up_proj", (experts, 2 * inter, h), False),
                    (m + "experts.down_proj", (experts, h, inter), False)]
            out += mlp(m + "shared_expert.", t["shared_expert_intermediate_size"])
            out.append((m + "shared_expert_gate.weight", (1, h), True))
        else:
            out += mlp(m, t["intermediate_size"])
    # A wrapper's own flag decides (its text_config may leave it at the default, false).
    if not (config if nested else t).get("tie_word_embeddings", False):
        out.append(("lm_head.weight", (t["vocab_size"], h), True))
    return out


def model_class(config):
    import transformers
    return {"qwen3_5_text": transformers.Qwen3_5ForCausalLM,
            "qwen3_5": transformers.Qwen3_5ForConditionalGeneration,
            "qwen3_5_moe": transformers.Qwen3_5MoeForConditionalGeneration}[config["model_type"]]


def vision_tensors(recipe):
    """The vision tower of a freshly built oracle model (fixed seed), float32."""
    if "vision_config" not in recipe["config"]:
        return {}
    import torch
    from transformers import AutoConfig
    torch.manual_seed(recipe["seed"])
    with tempfile.TemporaryDirectory() as tmp:
        (pathlib.Path(tmp) / "config.json").write_text(json.dumps(recipe["config"]))
        config = AutoConfig.from_pretrained(tmp)
    model = model_class(recipe["config"])(config)
    return {"model.visual." + k: v.detach().numpy().astype(np.float32).copy()
            for k, v in model.model.visual.state_dict().items()}


def draw(recipe, base=tiny.draw):
    """make_tiny_model's tensors with conv filters in [-3, 3] (queries and keys then have norms
    far above the epsilon of their normalisation), zero-centred norms as offsets in ±0.25, the
    gated norm (stored plain) about 1, experts scaled to the other weights; then the vision
    tower."""
    tensors = base(recipe)
    out = {}
    for name, (w, triple) in tensors.items():
        if name.endswith("conv1d.weight"):
            w = (w * np.float32(CONV_SCALE)).astype(np.float32)
        elif name.endswith("linear_norm.weight"):
            name = name.replace("linear_norm.weight", "norm.weight")
        elif name.endswith(SHIFTED_NORMS):
            w = (w - np.float32(1.0)).astype(np.float32)
        out[name] = (w, triple)
    for name, w in vision_tensors(recipe).items():
        out[name] = (w, None)
    return out


def recipes():
    return json.loads((DATA / "recipes.json").read_text())


def reference_logits(recipe):
    def check(model):
        rope = text_config(model.config.to_dict())["rope_parameters"]
        assert rope["rope_theta"] == text_config(recipe["config"])["rope_parameters"]["rope_theta"], rope
    return tiny.oracle_logits(recipe, model_class(recipe["config"]), PROMPT, check)


def write_folders(only):
    tiny.parameter_shapes = parameter_shapes
    tiny.draw = draw
    tiny.write_oracle_folders(recipes(), DATA, reference_logits, PROMPT, only)


if __name__ == "__main__":
    write_folders(set(sys.argv[1:]))

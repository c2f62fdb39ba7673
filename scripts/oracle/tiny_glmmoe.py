"""Tiny random-weight folders of the sigmoid-routed expert families (glm4_moe, afmoe,
bailing_moe) and their reference logits, used only as an oracle: `transformers` (PyTorch CPU,
float32, eager attention) for the types it has, a NumPy forward of our reading for the rest.

Each recipe becomes tests/glmmoe/data/<name>/ with config.json, model.safetensors and
reference_logits.safetensors (logits [16, 256] for PROMPT). Storage and expert layouts as in
tiny_softmoe.py (whose drawing this reuses with the families' parameter lists).

The oracle's own deviations, fed in so it computes our reading:
  - GLM-4 MoE's router fills dropped groups with -inf and always adds 1e-20 to the
    renormalising sum; ours fills 0.0 and renormalises without epsilon. The oracle's router is
    replaced by that rule.
  - AfMoE in transformers always takes sigmoid scores, never groups and always renormalises;
    the recipes use sigmoid, n_group 1, route_norm true and k > 1, where both agree.
  - transformers has no "bailing_moe": bailing_forward() is a float64 NumPy forward of our
    reading, whose router weights the chosen experts by their unbiased probabilities (the
    expert bias steers only the choice) and does not renormalise a single expert.

Run with the oracle venv: python scripts/oracle/tiny_glmmoe.py [name ...]
"""
import json
import pathlib
import sys
import tempfile

import numpy as np
import torch
from safetensors.numpy import save_file as save_numpy

import tiny_softmoe
from tiny_mla import GROUP, BITS, PROMPT

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/glmmoe/data"

COMMON = {"hidden_size": 64, "num_attention_heads": 4, "vocab_size": 256, "rms_norm_eps": 1e-6}

GLM = {**COMMON, "model_type": "glm4_moe", "intermediate_size": 64, "max_position_embeddings": 256,
       "moe_intermediate_size": 32, "norm_topk_prob": True, "n_group": 1, "topk_group": 1,
       "routed_scaling_factor": 1.5, "num_experts_per_tok": 2, "first_k_dense_replace": 1,
       "num_key_value_heads": 2, "rope_theta": 10000.0, "use_qk_norm": True,
       "tie_word_embeddings": False, "attention_bias": True, "partial_rotary_factor": 0.5}

AFMOE = {**COMMON, "model_type": "afmoe", "intermediate_size": 64, "moe_intermediate_size": 32,
         "num_hidden_layers": 4, "num_key_value_heads": 2, "head_dim": 16, "rope_theta": 10000.0,
         "num_experts": 8, "num_experts_per_tok": 2, "num_dense_layers": 1, "route_norm": True,
         "route_scale": 2.826, "score_func": "sigmoid", "n_group": 1, "topk_group": 1,
         "layer_types": ["sliding_attention"] * 3 + ["full_attention"], "sliding_window": 3,
         "max_position_embeddings": 256}

BAILING = {**COMMON, "model_type": "bailing_moe", "intermediate_size": 64, "moe_intermediate_size": 32,
           "num_key_value_heads": 2, "rope_theta": 10000.0, "first_k_dense_replace": 1,
           "routed_scaling_factor": 2.5, "score_function": "softmax", "norm_topk_prob": True,
           "moe_router_enable_expert_bias": False, "max_position_embeddings": 256}

RECIPES = [
    {"name": "glm4_moe_per_expert", "seed": 41, "storage": "fp32", "layout": "per_expert", "config": {
        **GLM, "num_hidden_layers": 3, "head_dim": 24, "n_routed_experts": 8, "n_shared_experts": 1,
        "n_group": 4, "topk_group": 2}},
    {"name": "glm4_moe_stacked_q4", "seed": 42, "storage": "q4", "layout": "stacked", "config": {
        **GLM, "num_hidden_layers": 2, "head_dim": 0, "n_routed_experts": 4, "n_shared_experts": 2,
        "num_experts_per_tok": 3, "use_qk_norm": False, "attention_bias": False,
        "tie_word_embeddings": True, "routed_scaling_factor": 2.0}},
    {"name": "afmoe_per_expert", "seed": 43, "storage": "fp32", "layout": "per_expert", "config": {
        **AFMOE, "num_shared_experts": 1, "mup_enabled": True, "tie_word_embeddings": False}},
    {"name": "afmoe_stacked_q4", "seed": 44, "storage": "q4", "layout": "stacked", "config": {
        **AFMOE, "num_shared_experts": 2, "mup_enabled": False, "tie_word_embeddings": True,
        "num_experts_per_tok": 3, "layer_types": ["sliding_attention", "full_attention"] * 2,
        "sliding_window": 5}},
    {"name": "bailing_moe_stacked", "seed": 45, "storage": "fp32", "layout": "stacked", "config": {
        **BAILING, "num_hidden_layers": 3, "num_experts": 8, "num_experts_per_tok": 2, "n_group": 4,
        "topk_group": 2, "num_shared_experts": 1, "moe_shared_expert_intermediate_size": 48,
        "use_bias": True, "use_qkv_bias": True, "use_qk_norm": True, "tie_word_embeddings": False,
        "partial_rotary_factor": 0.5}},
    {"name": "bailing_moe_stacked_q4", "seed": 46, "storage": "q4", "layout": "stacked", "config": {
        **BAILING, "num_hidden_layers": 2, "num_experts": 4, "num_experts_per_tok": 1, "n_group": 1,
        "topk_group": 1, "num_shared_experts": 2, "use_bias": False, "use_qkv_bias": False,
        "use_qk_norm": False, "tie_word_embeddings": True, "partial_rotary_factor": 0.75}},
]


def head_dim(config):
    return config.get("head_dim") or config["hidden_size"] // config["num_attention_heads"]


def glm4_moe_parameters(config):
    h, heads, vocab = config["hidden_size"], config["num_attention_heads"], config["vocab_size"]
    kv, d = config["num_key_value_heads"], head_dim(config)
    out = [("model.embed_tokens.weight", (vocab, h), "embedding"), ("model.norm.weight", (h,), "norm")]
    if not config["tie_word_embeddings"]:
        out.append(("lm_head.weight", (vocab, h), "head"))
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        out += [(p + "input_layernorm.weight", (h,), "norm"),
                (p + "post_attention_layernorm.weight", (h,), "norm")]
        a = p + "self_attn."
        for n, rows, cols in (("q_proj", heads * d, h), ("k_proj", kv * d, h), ("v_proj", kv * d, h),
                              ("o_proj", h, heads * d)):
            out.append((a + n + ".weight", (rows, cols), "linear"))
            if config["attention_bias"] and n != "o_proj":
                out.append((a + n + ".bias", (rows,), "bias"))
        if config["use_qk_norm"]:
            out += [(a + "q_norm.weight", (d,), "norm"), (a + "k_norm.weight", (d,), "norm")]
        m = p + "mlp."
        if "n_routed_experts" in config and i >= config["first_k_dense_replace"]:
            x, im = config["n_routed_experts"], config["moe_intermediate_size"]
            out += [(m + "gate.weight", (x, h), "router"),
                    (m + "gate.e_score_correction_bias", (x,), "bias"),
                    (m + "switch_mlp.gate_proj.weight", (x, im, h), "experts"),
                    (m + "switch_mlp.up_proj.weight", (x, im, h), "experts"),
                    (m + "switch_mlp.down_proj.weight", (x, h, im), "experts")]
            shared = config.get("n_shared_experts") or 0
            if shared >= 1:
                si = im * shared
                out += [(m + "shared_experts.gate_proj.weight", (si, h), "linear"),
                        (m + "shared_experts.up_proj.weight", (si, h), "linear"),
                        (m + "shared_experts.down_proj.weight", (h, si), "linear")]
        else:
            im = config["intermediate_size"]
            out += [(m + "gate_proj.weight", (im, h), "linear"), (m + "up_proj.weight", (im, h), "linear"),
                    (m + "down_proj.weight", (h, im), "linear")]
    return out


def afmoe_parameters(config):
    """Experts under "switch_mlp" while drawing; draw() moves them to "mlp.experts"."""
    h, heads, vocab = config["hidden_size"], config["num_attention_heads"], config["vocab_size"]
    kv, d = config["num_key_value_heads"], config["head_dim"]
    out = [("model.embed_tokens.weight", (vocab, h), "embedding"), ("model.norm.weight", (h,), "norm")]
    if not config["tie_word_embeddings"]:
        out.append(("lm_head.weight", (vocab, h), "head"))
    for i in range(len(config["layer_types"])):
        p = f"model.layers.{i}."
        out += [(p + n + ".weight", (h,), "norm") for n in
                ("input_layernorm", "post_attention_layernorm", "pre_mlp_layernorm", "post_mlp_layernorm")]
        a = p + "self_attn."
        for n, rows, cols in (("q_proj", heads * d, h), ("k_proj", kv * d, h), ("v_proj", kv * d, h),
                              ("gate_proj", heads * d, h), ("o_proj", h, heads * d)):
            out.append((a + n + ".weight", (rows, cols), "linear"))
        out += [(a + "q_norm.weight", (d,), "norm"), (a + "k_norm.weight", (d,), "norm")]
        m = p + "mlp."
        if i >= config["num_dense_layers"]:
            x, im = config["num_experts"], config["moe_intermediate_size"]
            out += [(m + "router.gate.weight", (x, h), "router"), (m + "expert_bias", (x,), "bias"),
                    (m + "switch_mlp.gate_proj.weight", (x, im, h), "experts"),
                    (m + "switch_mlp.up_proj.weight", (x, im, h), "experts"),
                    (m + "switch_mlp.down_proj.weight", (x, h, im), "experts")]
            si = im * config["num_shared_experts"]
            if si:
                out += [(m + "shared_experts.gate_proj.weight", (si, h), "linear"),
                        (m + "shared_experts.up_proj.weight", (si, h), "linear"),
                        (m + "shared_experts.down_proj.weight", (h, si), "linear")]
        else:
            im = config["intermediate_size"]
            out += [(m + "gate_proj.weight", (im, h), "linear"), (m + "up_proj.weight", (im, h), "linear"),
                    (m + "down_proj.weight", (h, im), "linear")]
    return out


def bailing_parameters(config):
    h, heads, vocab = config["hidden_size"], config["num_attention_heads"], config["vocab_size"]
    kv, d = config["num_key_value_heads"], h // heads
    bias = config["use_bias"]
    out = [("model.word_embeddings.weight", (vocab, h), "embedding"), ("model.norm.weight", (h,), "norm")]
    if not config["tie_word_embeddings"]:
        out.append(("lm_head.weight", (vocab, h), "head"))

    def mlp(prefix, width):
        rows = []
        for n, shape in (("gate_proj", (width, h)), ("up_proj", (width, h)), ("down_proj", (h, width))):
            rows.append((prefix + n + ".weight", shape, "linear"))
            if bias:
                rows.append((prefix + n + ".bias", (shape[0],), "bias"))
        return rows

    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        out += [(p + "input_layernorm.weight", (h,), "norm"),
                (p + "post_attention_layernorm.weight", (h,), "norm")]
        a = p + "attention."
        out.append((a + "query_key_value.weight", ((heads + 2 * kv) * d, h), "linear"))
        if config["use_qkv_bias"]:
            out.append((a + "query_key_value.bias", ((heads + 2 * kv) * d,), "bias"))
        out.append((a + "dense.weight", (h, heads * d), "linear"))
        if bias:
            out.append((a + "dense.bias", (h,), "bias"))
        if config["use_qk_norm"]:
            out += [(a + "query_layernorm.weight", (d,), "norm"), (a + "key_layernorm.weight", (d,), "norm")]
        m = p + "mlp."
        if config["num_experts"] >= 1 and i >= config["first_k_dense_replace"]:
            x, im = config["num_experts"], config["moe_intermediate_size"]
            out += [(m + "gate.gate_proj.weight", (x, h), "router"), (m + "gate.expert_bias", (x,), "bias")]
            for n, shape in (("gate_proj", (x, im, h)), ("up_proj", (x, im, h)), ("down_proj", (x, h, im))):
                out.append((m + "switch_mlp." + n + ".weight", shape, "experts"))
                if bias:
                    out.append((m + "switch_mlp." + n + ".bias", shape[:2], "bias"))
            if config["num_shared_experts"] >= 1:
                width = config["num_shared_experts"] * config.get("moe_shared_expert_intermediate_size", im)
                out += mlp(m + "shared_experts.", width)
        else:
            out += mlp(m, config["intermediate_size"])
    return out


PARAMETERS = {"glm4_moe": glm4_moe_parameters, "afmoe": afmoe_parameters,
              "bailing_moe": bailing_parameters}
# Where the stacked experts sit in our layout.
STACKED = {"afmoe": ".mlp.experts."}


def draw(recipe):
    tiny_softmoe.parameters = PARAMETERS[recipe["config"]["model_type"]]
    values, stored = tiny_softmoe.draw(recipe)
    infix = STACKED.get(recipe["config"]["model_type"])
    if infix:
        stored = {k.replace(".mlp.switch_mlp.", infix): v for k, v in stored.items()}
    return values, stored


def write_folder(recipe):
    folder = DATA / recipe["name"]
    folder.mkdir(parents=True, exist_ok=True)
    _, stored = draw(recipe)
    config = dict(recipe["config"])
    if recipe["storage"] == "q4":
        config["quantization"] = {"group_size": GROUP, "bits": BITS}
    (folder / "config.json").write_text(json.dumps(config, indent=2) + "\n")
    save_numpy({k: np.ascontiguousarray(a) for k, a in stored.items()}, str(folder / "model.safetensors"))
    return folder


def glm_router(self, hidden_states):
    """Our reading: dropped groups enter the choice with 0.0; no epsilon."""
    hidden_states = hidden_states.view(-1, self.hidden_dim)
    logits = torch.nn.functional.linear(hidden_states.float(), self.weight.float())
    scores = logits.sigmoid()
    choice = scores + self.e_score_correction_bias
    if self.num_group > 1:
        grouped = choice.view(-1, self.num_group, self.num_experts // self.num_group)
        group_scores = grouped.topk(2, dim=-1)[0].sum(dim=-1)
        keep = torch.topk(group_scores, k=self.topk_group, dim=-1)[1]
        mask = torch.zeros_like(group_scores).scatter_(1, keep, 1).bool()
        choice = grouped.masked_fill(~mask.unsqueeze(-1), 0.0).reshape(-1, self.num_experts)
    index = torch.topk(choice, k=self.top_k, dim=-1)[1]
    weights = scores.gather(1, index)
    if self.norm_topk_prob:
        weights = weights / weights.sum(dim=-1, keepdim=True)
    return logits, weights * self.routed_scaling_factor, index


def oracle_model(config):
    from transformers import AutoConfig, AutoModelForCausalLM
    from transformers.models.glm4_moe import modeling_glm4_moe

    modeling_glm4_moe.Glm4MoeTopkRouter.forward = glm_router
    config = dict(config)
    config["head_dim"] = head_dim(config)
    if config["model_type"] == "afmoe":
        config["global_attn_every_n_layers"] = 1
    with tempfile.TemporaryDirectory() as tmp:
        (pathlib.Path(tmp) / "config.json").write_text(json.dumps(config))
        hf_config = AutoConfig.from_pretrained(tmp)
    hf_config._attn_implementation = "eager"
    torch.manual_seed(0)
    model = AutoModelForCausalLM.from_config(hf_config, dtype=torch.float32)
    model.eval()
    return model


def rms_norm(x, w, eps):
    return (x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w).astype(np.float32)


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def linear(values, name, x):
    y = x @ values[name + ".weight"].T
    return y + values[name + ".bias"] if name + ".bias" in values else y


def rotate(x, dims, theta):
    """x [L, heads, D]: the first `dims` features of each head rotated in halves."""
    length = x.shape[0]
    inv = theta ** (-np.arange(0, dims, 2, dtype=np.float64) / dims)
    angles = np.arange(length)[:, None] * inv[None, :]
    cos, sin = np.cos(angles)[:, None, :], np.sin(angles)[:, None, :]
    half = dims // 2
    x1, x2, rest = x[..., :half], x[..., half:dims], x[..., dims:]
    return np.concatenate([x1 * cos - x2 * sin, x2 * cos + x1 * sin, rest], axis=-1)


def bailing_route(config, values, m, x):
    """Our reading: the unbiased probabilities at the biased (group-masked) choice."""
    probs = sigmoid(x @ values[m + "gate.gate_proj.weight"].T)
    choice = probs + values[m + "gate.expert_bias"]
    groups, kept = config["n_group"], config["topk_group"]
    e, k = probs.shape[-1], config["num_experts_per_tok"]
    grouped = choice.reshape(-1, groups, e // groups).copy()
    rank = np.sort(grouped, axis=-1)[..., -2:].sum(-1) if e // groups >= 2 else grouped.max(-1)
    for t in range(grouped.shape[0]):
        for g in np.argsort(rank[t])[: groups - kept]:
            grouped[t, g] = 0.0
    choice = grouped.reshape(-1, e)
    inds = np.argsort(-choice, axis=-1)[:, :k]
    weights = np.take_along_axis(probs, inds, -1)
    if config["norm_topk_prob"] and k > 1:
        weights = weights / (weights.sum(-1, keepdims=True) + 1e-20)
    return inds, weights * config["routed_scaling_factor"]


def bailing_forward(config, values):
    h, heads = config["hidden_size"], config["num_attention_heads"]
    kv, d, eps = config["num_key_value_heads"], h // heads, config["rms_norm_eps"]
    dims = int(np.float32(config["partial_rotary_factor"]) * np.float32(d))
    x = values["model.word_embeddings.weight"][PROMPT].astype(np.float64)
    length = x.shape[0]
    causal = np.triu(np.full((length, length), -np.inf), 1)
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        a = p + "attention."
        n = rms_norm(x, values[p + "input_layernorm.weight"], eps)
        qkv = linear(values, a + "query_key_value", n)
        q = qkv[:, : heads * d].reshape(length, heads, d)
        k = qkv[:, heads * d: (heads + kv) * d].reshape(length, kv, d)
        v = qkv[:, (heads + kv) * d:].reshape(length, kv, d)
        if config["use_qk_norm"]:
            q = rms_norm(q, values[a + "query_layernorm.weight"], eps)
            k = rms_norm(k, values[a + "key_layernorm.weight"], eps)
        q, k = rotate(q, dims, config["rope_theta"]), rotate(k, dims, config["rope_theta"])
        out = np.zeros((length, heads, d))
        for head in range(heads):
            g = head // (heads // kv)
            s = q[:, head] @ k[:, g].T * d ** -0.5 + causal
            s = np.exp(s - s.max(-1, keepdims=True))
            out[:, head] = (s / s.sum(-1, keepdims=True)) @ v[:, g]
        x = x + linear(values, a + "dense", out.reshape(length, heads * d))
        n = rms_norm(x, values[p + "post_attention_layernorm.weight"], eps)
        m = p + "mlp."

        def mlp(prefix, y, weights=values):
            return linear(weights, prefix + "down_proj",
                          silu(linear(weights, prefix + "gate_proj", y)) * linear(weights, prefix + "up_proj", y))

        if m + "gate.gate_proj.weight" in values:
            inds, weights = bailing_route(config, values, m, n)
            y = np.zeros_like(n)
            for t in range(length):
                for e, w in zip(inds[t], weights[t]):
                    expert = {key[len(m + "switch_mlp."):]: val[e] for key, val in values.items()
                              if key.startswith(m + "switch_mlp.")}
                    y[t] += w * mlp("", n[t], expert)
            if m + "shared_experts.gate_proj.weight" in values:
                y = y + mlp(m + "shared_experts.", n)
        else:
            y = mlp(m, n)
        x = x + y
    x = rms_norm(x, values["model.norm.weight"], eps)
    head = values.get("lm_head.weight", values["model.word_embeddings.weight"])
    return (x @ head.T).astype(np.float32)


def reference_logits(recipe):
    values, _ = draw(recipe)
    if recipe["config"]["model_type"] == "bailing_moe":
        return bailing_forward(recipe["config"], {k: v.astype(np.float64) for k, v in values.items()})
    model = oracle_model(recipe["config"])
    rotary = model.model.rotary_emb.inv_freq.shape[0] * 2
    factor = recipe["config"].get("partial_rotary_factor", 1.0)
    assert rotary == int(head_dim(recipe["config"]) * factor), rotary
    tiny_softmoe.load_oracle_weights(model, recipe["config"], values)
    with torch.no_grad():
        return model(torch.tensor([PROMPT]), use_cache=False).logits[0].numpy().astype(np.float32)


if __name__ == "__main__":
    only = set(sys.argv[1:])
    for recipe in RECIPES:
        if only and recipe["name"] not in only:
            continue
        folder = write_folder(recipe)
        logits = reference_logits(recipe)
        save_numpy({"logits": logits, "prompt": np.array(PROMPT, np.int32)},
                   str(folder / "reference_logits.safetensors"))
        print(folder.name, logits.shape, float(np.abs(logits).max()))

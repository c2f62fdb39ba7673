"""Oracle data of the Qwen3-Next tests (tests/qwen3next/data/).

scan: selective_scan.safetensors, random inputs of the selective scan and its outputs from a
plain float64 NumPy recurrence, one position at a time (a padded position leaves the state as
it was). Each case is stored under "<case>.<name>".

folders: for each recipe of tests/qwen3next/data/recipes.json a tiny "qwen3_next" folder in the
checkpoints' original layout (one tensor per expert, conv weights [C, 1, K], RMS norm weights
as offsets from 1), 4-bit on the 4-bit grid through make_tiny_model's writer, with the logits of
`transformers`' Qwen3-Next (PyTorch CPU, float32, used only as an oracle) for PROMPT in
reference_logits.json.

Run with the oracle venv: python scripts/oracle/tiny_qwen3next.py [scan] [folders]
"""
import json
import pathlib
import sys

import numpy as np
from safetensors.numpy import save_file

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_tiny_model as tiny  # noqa: E402
from reference_logits import PROMPT  # noqa: E402

DATA = tiny.ROOT / "tests/qwen3next/data"


# --- selective scan ---------------------------------------------------------------------

def sequential_scan(x, a_log, B, C, D, dt, dt_bias, state, limit, mask):
    b, l, h, p = x.shape
    g, n = B.shape[2:]
    r = h // g
    tau = np.clip(np.logaddexp(dt.astype(np.float64) + dt_bias, 0.0), limit[0], limit[1])
    A = -np.exp(a_log.astype(np.float64))
    S = np.zeros((b, h, p, n)) if state is None else state.astype(np.float64).copy()
    y = np.zeros((b, l, h, p))
    for bi in range(b):
        for t in range(l):
            for k in range(h):
                if mask is not None and not mask[bi, t]:
                    continue
                S[bi, k] = np.exp(A[k] * tau[bi, t, k]) * S[bi, k] + tau[bi, t, k] * np.outer(
                    x[bi, t, k], B[bi, t, k // r])
                y[bi, t, k] = S[bi, k] @ C[bi, t, k // r] + D[k] * x[bi, t, k]
    return y.astype(np.float32), S.astype(np.float32)


def scan_case(rng, b, l, h, p, g, n, with_state, limit, lengths=None, mask=None):
    f = np.float32
    inputs = {
        "x": rng.standard_normal((b, l, h, p)).astype(f),
        "A_log": rng.uniform(-1.0, 0.5, h).astype(f),
        "B": (rng.standard_normal((b, l, g, n)) / np.sqrt(n)).astype(f),
        "C": (rng.standard_normal((b, l, g, n)) / np.sqrt(n)).astype(f),
        "D": rng.standard_normal(h).astype(f),
        "dt": rng.standard_normal((b, l, h)).astype(f),
        "dt_bias": (rng.standard_normal(h) * 0.5).astype(f),
        "time_step_limit": np.array(limit, dtype=f),
    }
    state = (rng.standard_normal((b, h, p, n)) * 0.5).astype(f) if with_state else None
    if state is not None:
        inputs["state"] = state
    if lengths is not None:
        mask = np.arange(l)[None, :] < np.array(lengths)[:, None]
        inputs["lengths"] = np.array(lengths, dtype=np.int32)
    if mask is not None:
        mask = np.asarray(mask, dtype=bool)
        inputs["mask"] = mask
    y, s = sequential_scan(inputs["x"], inputs["A_log"], inputs["B"], inputs["C"], inputs["D"],
                           inputs["dt"], inputs["dt_bias"], state, limit, mask)
    inputs["y"], inputs["state_out"] = y, s
    return inputs


def write_scan():
    rng = np.random.default_rng(20261216)
    cases = {
        # three chunks of step 4 (4, 4, 2), state carried in
        "l10": scan_case(rng, 2, 10, 4, 3, 2, 32, True, (1e-3, 4.0)),
        # one chunk shorter than the step, no state
        "l3": scan_case(rng, 2, 3, 4, 3, 2, 32, False, (0.0, float("inf"))),
        # one position with a state: the one-step kernel
        "l1": scan_case(rng, 2, 1, 4, 3, 2, 32, True, (0.0, float("inf"))),
        # rows of 4 and 5 valid positions of 8 at step 4, state carried in
        "lengths": scan_case(rng, 2, 8, 4, 3, 2, 32, True, (0.0, float("inf")), lengths=[4, 5]),
        # row 0 padded on the left (3 positions), state carried in
        "left_padding": scan_case(rng, 2, 6, 4, 3, 2, 32, True, (0.0, float("inf")),
                                  mask=[[False] * 3 + [True] * 3, [True] * 6]),
    }
    tensors = {f"{c}.{k}": v for c, values in cases.items() for k, v in values.items()}
    DATA.mkdir(parents=True, exist_ok=True)
    save_file(tensors, str(DATA / "selective_scan.safetensors"))
    print(DATA / "selective_scan.safetensors")


# --- tiny folders -----------------------------------------------------------------------

def parameter_shapes(config):
    """(name, shape, quantized) in the original checkpoint layout."""
    h = config["hidden_size"]
    heads, kv, hd = config["num_attention_heads"], config["num_key_value_heads"], config["head_dim"]
    hk, hv = config["linear_num_key_heads"], config["linear_num_value_heads"]
    dk, dv = config["linear_key_head_dim"], config["linear_value_head_dim"]
    key_dim, value_dim = hk * dk, hv * dv
    conv_dim = 2 * key_dim + value_dim
    interval = config["full_attention_interval"]
    experts = config["num_experts"]
    out = [("model.embed_tokens.weight", (config["vocab_size"], h), True), ("model.norm.weight", (h,), False)]
    for i in range(config["num_hidden_layers"]):
        p = f"model.layers.{i}."
        out += [(p + "input_layernorm.weight", (h,), False), (p + "post_attention_layernorm.weight", (h,), False)]
        if (i + 1) % interval:
            a = p + "linear_attn."
            out += [(a + "conv1d.weight", (conv_dim, 1, config["linear_conv_kernel_dim"]), False),
                    (a + "in_proj_qkvz.weight", (2 * key_dim + 2 * value_dim, h), True),
                    (a + "in_proj_ba.weight", (2 * hv, h), True),
                    (a + "dt_bias", (hv,), False), (a + "A_log", (hv,), False),
                    (a + "norm.weight", (dv,), False),
                    (a + "out_proj.weight", (h, value_dim), True)]
        else:
            a = p + "self_attn."
            out += [(a + "q_proj.weight", (2 * heads * hd, h), True), (a + "k_proj.weight", (kv * hd, h), True),
                    (a + "v_proj.weight", (kv * hd, h), True), (a + "o_proj.weight", (h, heads * hd), True),
                    (a + "q_norm.weight", (hd,), False), (a + "k_norm.weight", (hd,), False)]
        m = p + "mlp."
        sparse = (experts > 0 and i not in config.get("mlp_only_layers", [])
                  and (i + 1) % config["decoder_sparse_step"] == 0)

        def mlp(prefix, width):
            return [(prefix + "gate_proj.weight", (width, h), True), (prefix + "up_proj.weight", (width, h), True),
                    (prefix + "down_proj.weight", (h, width), True)]
        if sparse:
            out.append((m + "gate.weight", (experts, h), True))
            for e in range(experts):
                out += mlp(m + f"experts.{e}.", config["moe_intermediate_size"])
            out += mlp(m + "shared_expert.", config["shared_expert_intermediate_size"])
            out.append((m + "shared_expert_gate.weight", (1, h), True))
        else:
            out += mlp(m, config["intermediate_size"])
    if not config.get("tie_word_embeddings", False):
        out.append(("lm_head.weight", (config["vocab_size"], h), True))
    return out


def recipes():
    return json.loads((DATA / "recipes.json").read_text())


def reference_logits(recipe):
    from transformers import AutoModelForCausalLM

    def check(model):
        rope = model.config.rope_parameters
        assert rope["rope_theta"] == recipe["config"]["rope_theta"], rope
        assert rope["partial_rotary_factor"] == recipe["config"]["partial_rotary_factor"], rope
    return tiny.oracle_logits(recipe, AutoModelForCausalLM, PROMPT, check)


CONV_SCALE = 10.0


def draw(recipe, base=tiny.draw):
    """make_tiny_model's tensors with conv filters in [-1, 1]: queries and keys then have norms
    far above the epsilon of their normalisation, whose form differs between implementations."""
    tensors = base(recipe)
    for name, (w, triple) in tensors.items():
        if name.endswith("conv1d.weight"):
            tensors[name] = ((w * np.float32(CONV_SCALE)).astype(np.float32), triple)
    return tensors


def write_folders(only):
    # make_tiny_model draws every recipe's tensors from the family's parameter list.
    tiny.parameter_shapes = parameter_shapes
    tiny.draw = draw
    tiny.write_oracle_folders(recipes(), DATA, reference_logits, PROMPT, only)


if __name__ == "__main__":
    args = set(sys.argv[1:]) or {"scan", "folders"}
    if "scan" in args:
        write_scan()
    if "folders" in args:
        write_folders(args - {"scan", "folders"})

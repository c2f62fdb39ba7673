"""Tiny random model folders as the installed `transformers` writes them, for tests/hub_folders/.

Every module scripts/oracle/hub_recipes_*.py holds `RECIPES`, a list of dicts:

  name          folder name under tests/hub_folders/data/
  model_type    the configuration's model type (AutoConfig.for_model)
  config        keyword arguments of the configuration
  config_class  optional: a transformers configuration class name (composite configurations,
                e.g. "Gemma3Config"); `config` then goes to that class
  model_class   optional: a transformers model class name (default AutoModelForCausalLM)
  seed          weights are drawn with this seed
  prompt_length optional (default 16): longer than every window of the recipe
  init_scale    optional (default 1): the matrices' standard deviation times this; sharper
                distributions keep long greedy runs off repeating one token
  weight_scales optional: {regex: factor}; the drawn tensors whose names match are multiplied
                by the factor (activations far out of the usual range, in one block only)
  greedy_tokens optional: that many tokens of the reference's greedy generation from the prompt
                (model.generate(do_sample=False)) go to greedy_tokens.json; the recipe must not
                reach an end token sooner
  classic       optional: False when the layout has no classic spelling (no twin is written),
                or a function(config dict) -> classic config dict replacing the rule below
  convert       optional: a function(model) run on the drawn float model before saving, turning
                it into a layout the reference writes from another one (a quantized checkpoint,
                with the reference's own conversion code); the saved folder is reloaded as usual

For each recipe this writes tests/hub_folders/data/<name>/:
  config.json, model.safetensors, generation_config.json: `save_pretrained` untouched (float32)
  reference_logits.json: {"prompt": [...], "logits": [[...] per position]} of the saved model
  greedy_tokens.json: {"prompt": [...], "tokens": [...], "min_margin": m} where the recipe asks
                for them (m: the smallest gap between the best and second logit of any step)
  classic_config.json: the same configuration in the flat keys published checkpoints carry,
                derived from config.json by `classic_config` (never written by hand)

Weights: every matrix (the embedding too) is redrawn N(0, s^2/fan_in) (s the recipe's
init_scale) so that the logits are
far from flat, every vector is its initial value plus N(0, 0.05^2) so norms and biases matter.

Run with the oracle venv:  python scripts/oracle/hub_fixtures.py [--only NAME ...] [--list]
"""
import argparse
import copy
import importlib
import json
import math
import pathlib
import re
import shutil
import sys

import numpy as np
import torch
import transformers

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
DATA = ROOT / "tests/hub_folders/data"


def load_recipes():
    sys.path.insert(0, str(HERE))
    recipes = []
    for path in sorted(HERE.glob("hub_recipes_*.py")):
        module = importlib.import_module(path.stem)
        recipes.extend(module.RECIPES)
    names = [r["name"] for r in recipes]
    duplicates = {n for n in names if names.count(n) > 1}
    if duplicates:
        raise SystemExit(f"duplicate recipe names: {sorted(duplicates)}")
    return recipes


def build_config(recipe):
    kwargs = copy.deepcopy(recipe["config"])
    if "config_class" in recipe:
        return getattr(transformers, recipe["config_class"])(**kwargs)
    return transformers.AutoConfig.for_model(recipe["model_type"], **kwargs)


def build_model(recipe, config):
    torch.manual_seed(recipe["seed"])
    if "model_class" in recipe:
        cls = getattr(transformers, recipe["model_class"])
        model = cls._from_config(config, attn_implementation="eager", dtype=torch.float32)
    else:
        model = transformers.AutoModelForCausalLM.from_config(
            config, attn_implementation="eager", dtype=torch.float32)
    generator = torch.Generator().manual_seed(recipe["seed"])
    scale = recipe.get("init_scale", 1.0)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if p.ndim >= 2:
                fan_in = math.prod(p.shape[1:])
                p.copy_(torch.randn(p.shape, generator=generator) * scale / math.sqrt(fan_in))
            else:
                p.add_(torch.randn(p.shape, generator=generator) * 0.05)
        for pattern, factor in recipe.get("weight_scales", {}).items():
            matched = [p for name, p in model.named_parameters() if re.search(pattern, name)]
            if not matched:
                raise SystemExit(f"{recipe['name']}: no weight matches {pattern!r}")
            for p in matched:
                p.mul_(factor)
    model.eval()
    return model


def prompt_for(recipe, vocab):
    n = recipe.get("prompt_length", 16)
    return [(7 * i + 3) % min(vocab, 256) for i in range(n)]


def text_vocab(config):
    text = config.get_text_config() if hasattr(config, "get_text_config") else config
    return text.vocab_size


def reference_logits(model, prompt):
    with torch.no_grad():
        out = model(input_ids=torch.tensor([prompt]), use_cache=False)
    return out.logits[0].float().numpy()


def write_greedy_tokens(target, model, prompt, count):
    with torch.no_grad():
        out = model.generate(torch.tensor([prompt]), do_sample=False, max_new_tokens=count,
                             output_scores=True, return_dict_in_generate=True)
    tokens = out.sequences[0, len(prompt):].tolist()
    if len(tokens) != count:
        raise SystemExit(f"{target.parent.name}: the greedy run ended after {len(tokens)} tokens")
    margin = min(float((lambda top: top[0] - top[1])(torch.topk(s[0], 2).values)) for s in out.scores)
    target.write_text(json.dumps({"prompt": prompt, "tokens": tokens, "min_margin": margin},
                                 separators=(",", ":")) + "\n")
    return tokens, margin


def write_logits(target, prompt, values):
    rows = [[float("%.8g" % v) for v in row] for row in values.tolist()]
    target.write_text(json.dumps({"prompt": prompt, "logits": rows}, separators=(",", ":")) + "\n")


# --- the classic layout -------------------------------------------------------------------

# Scaling keys a flat rope_scaling object carries (everything but the base and the factor of
# partial rotation, which published checkpoints keep at the top level).
TOP_LEVEL_ROPE_KEYS = ("rope_theta", "partial_rotary_factor")


def flat_rope(config, params):
    """rope_parameters {"rope_theta", "rope_type", ...} -> rope_theta, rope_scaling, partial_rotary_factor."""
    params = dict(params)
    for key in TOP_LEVEL_ROPE_KEYS:
        if key in params:
            config[key] = params.pop(key)
    # A plain rotation keeps its object only when it holds more (Ministral 3's query scale).
    if params.get("rope_type", "default") != "default" or set(params) - {"rope_type"}:
        config["rope_scaling"] = params
    return config


def periodic_pattern(layer_types, full="full_attention"):
    """p when layer i is full exactly when (i + 1) % p == 0 for every i, else None."""
    n = len(layer_types)
    for p in range(1, n + 1):
        if all((layer_types[i] == full) == ((i + 1) % p == 0) for i in range(n)):
            return p
    return None


def classic_gemma_per_kind(config):
    """Gemma 3 / 3n: the full kind's base and scaling at the top, the sliding kind's base as
    rope_local_base_freq, the layer list as sliding_window_pattern when it is periodic."""
    params = config.pop("rope_parameters")
    full = dict(params["full_attention"])
    sliding = dict(params.get("sliding_attention", {}))
    if set(sliding) - {"rope_theta", "rope_type"} or sliding.get("rope_type", "default") != "default":
        raise ValueError("the sliding layers' rotary scaling has no classic spelling")
    flat_rope(config, full)
    if "rope_theta" in sliding:
        config["rope_local_base_freq"] = sliding["rope_theta"]
    pattern = periodic_pattern(config.get("layer_types", []))
    config.pop("_sliding_window_pattern", None)
    if pattern is not None and config.get("model_type") == "gemma3_text":
        config.pop("layer_types")
        config["sliding_window_pattern"] = pattern
    return config


def classic_exaone4(config):
    """EXAONE 4: the layer list as the "L...G" string its checkpoints carry when it is periodic."""
    flat_rope(config, config.pop("rope_parameters"))
    layer_types = config.get("layer_types")
    if layer_types and "sliding_window_pattern" in config:
        pattern = periodic_pattern(layer_types)
        if pattern is not None:
            config["sliding_window_pattern"] = "L" * (pattern - 1) + "G"
            config.pop("layer_types")
    return config


def classic_shared_base(config):
    """Olmo 3: one base for both kinds, the scaling on the full layers (as its checkpoints' flat
    rope_theta and rope_scaling mean)."""
    params = config.pop("rope_parameters")
    full, sliding = params["full_attention"], params["sliding_attention"]
    if sliding.get("rope_type", "default") != "default" or sliding.get("rope_theta") != full.get("rope_theta"):
        raise ValueError("the sliding layers' rotary settings have no classic spelling")
    return flat_rope(config, full)


def classic_gemma4(config):
    """Gemma 4: one override for every full layer as global_head_dim (and
    num_global_key_value_heads); its rotary settings have only the per-kind spelling."""
    overrides = config.pop("per_layer_config", {})
    full = [str(i) for i, kind in enumerate(config["layer_types"]) if kind == "full_attention"]
    values = [overrides.get(i) for i in full]
    if sorted(overrides) != sorted(full) or any(v != values[0] for v in values):
        raise ValueError("per_layer_config is not one override of the full layers")
    if values:
        config["global_head_dim"] = values[0]["head_dim"]
        if "num_key_value_heads" in values[0]:
            config["num_global_key_value_heads"] = values[0]["num_key_value_heads"]
    return config


FAMILY_CLASSIC = {
    "gemma4_text": classic_gemma4,
    "gemma4_unified_text": classic_gemma4,
    "olmo3": classic_shared_base,
    "gemma3_text": classic_gemma_per_kind,
    "gemma3n_text": classic_gemma_per_kind,
    "exaone4": classic_exaone4,
}


def classic_text(config):
    # Published checkpoints of one attention kind carry no layer list.
    if set(config.get("layer_types") or []) == {"full_attention"}:
        config.pop("layer_types")
    rule = FAMILY_CLASSIC.get(config.get("model_type"))
    if rule is not None:
        return rule(config)
    params = config.pop("rope_parameters", None)
    if params is None:
        return config
    if any(isinstance(v, dict) for v in params.values()):
        raise ValueError(f"no classic rule for the per-kind rotary settings of {config.get('model_type')}")
    return flat_rope(config, params)


def classic_config(config):
    config = copy.deepcopy(config)
    if "text_config" in config:
        config["text_config"] = classic_text(config["text_config"])
        return config
    return classic_text(config)


# --- driver -------------------------------------------------------------------------------

def write_recipe(recipe):
    folder = DATA / recipe["name"]
    if folder.exists():
        shutil.rmtree(folder)
    config = build_config(recipe)
    model = build_model(recipe, config)
    if "convert" in recipe:
        recipe["convert"](model)
    model.save_pretrained(str(folder))
    prompt = prompt_for(recipe, text_vocab(config))
    # The reference is what a user gets from the saved folder, so reload it.
    reloaded = type(model).from_pretrained(str(folder), attn_implementation="eager", dtype=torch.float32)
    reloaded.eval()
    values = reference_logits(reloaded, prompt)
    write_logits(folder / "reference_logits.json", prompt, values)
    if "greedy_tokens" in recipe:
        tokens, margin = write_greedy_tokens(folder / "greedy_tokens.json", reloaded, prompt,
                                             recipe["greedy_tokens"])
        print(f"{recipe['name']}: {len(tokens)} greedy tokens, {len(set(tokens))} distinct, "
              f"smallest margin {margin:.2e}")
    classic = recipe.get("classic", classic_config)
    if classic is not False:
        saved = json.loads((folder / "config.json").read_text())
        (folder / "classic_config.json").write_text(json.dumps(classic(saved), indent=2) + "\n")
    size = sum(f.stat().st_size for f in folder.iterdir())
    print(f"{recipe['name']}: {values.shape} max|logit| {np.abs(values).max():.3f} "
          f"std {values.std():.3f} {size // 1024} KiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", nargs="*", default=[], help="recipe names to write")
    parser.add_argument("--list", action="store_true", help="print the recipe names")
    args = parser.parse_args()
    recipes = load_recipes()
    if args.list:
        print("\n".join(r["name"] for r in recipes))
        return
    known = {r["name"] for r in recipes}
    unknown = set(args.only) - known
    if unknown:
        raise SystemExit(f"unknown recipes: {sorted(unknown)}")
    for recipe in recipes:
        if args.only and recipe["name"] not in args.only:
            continue
        write_recipe(recipe)


if __name__ == "__main__":
    main()

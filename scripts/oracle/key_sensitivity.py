"""Key by key: which settings of a family's configuration change what transformers computes.

For every model type of models/model_type_table.cpp that the installed transformers has a
class for, a base folder is drawn from the family's first recipe in hub_recipes_dense.py or
hub_recipes_moe.py (vocabulary shrunk to 32, smaller sizes where the family runs with them, a
10-token prompt). Then each key of the family's configuration class (for a composite type: of
its text configuration, and the composite's own keys) is perturbed in turn:
  numbers   up and down (+1/-1 or x2/÷2 for integers, x2/÷2 for floats, x1e4 for epsilons)
  booleans  flipped
  strings   activations switched, other enumerations moved to another of their values
  lists     the first entry moved (a layer kind switched, a number up and down)
  rotary    every number of "rope_parameters" up and down, its type switched to each other type
  optional  a set value to null, a null one set
  absent    each key of the base folder's config.json (and of its "text_config") left out, as
            a folder written by an older transformers may leave it: transformers fills its
            default
A variant is kept when transformers builds it, runs it, and its logits for the prompt move by
more than 1e-3 from the base folder's.

Variants that only resize tensors (a size a loader must read to load the weights at all) are
recorded in sweep.json but not written: their bytes would be most of the fixtures.

Written to tests/keys/data/ (per type in <model_type>/):
  base/, <variant>/   config.json, generation_config.json, model.safetensors as save_pretrained
                      writes them (float32), reference_logits.safetensors ("prompt" int32 [n],
                      "logits" float32 [n, vocab]) of the folder reloaded, and
                      classic_config.json: config.json in the classic flat keys
                      (hub_fixtures.classic_config), where the settings have that spelling
  not_swept.json      the table's types without folders, and why
  sweep.json          every perturbation tried with its outcome, and for each kept one the keys
                      of config.json that differ from the base folder's (the test requires a
                      refusal to name one of them)
A variant whose model.safetensors is byte for byte the base folder's (only configuration differs,
the base's weights loaded into it) is stored without it: shared_weights.json names the base file
and its SHA-256, and the test links the base's file back in before loading. Only one variant per
key is kept with weights of other shapes, to keep the bytes small.

Run with the oracle venv:
  python scripts/oracle/key_sensitivity.py [--only TYPE ...] [--jobs N] [--list]
"""
import argparse
import copy
import dataclasses
import hashlib
import json
import math
import multiprocessing
import pathlib
import re
import shutil
import sys
import tempfile
import typing
import warnings

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
DATA = ROOT / "tests/keys/data"
sys.path.insert(0, str(HERE))

VOCAB = 32
PROMPT_LENGTH = 10
MOVES = 1e-3
# Weights a variant with other tensors may have (the fixtures stay small).
MAX_DRAWN = 2_000_000

# Keys that cannot change a forward pass' logits, or that describe the folder rather than the
# model: not tried.
NOT_TRIED = {
    "initializer_range", "use_cache", "pad_token_id", "bos_token_id", "eos_token_id",
    "output_attentions", "output_hidden_states", "return_dict", "tie_encoder_decoder",
    "torchscript", "use_return_dict", "router_aux_loss_coef", "output_router_logits",
    "aux_loss_alpha", "seq_aux", "z_loss_coef",
    "image_token_id", "image_token_index", "boi_token_index", "eoi_token_index", "boi_token_id",
    "eoi_token_id", "video_token_id", "audio_token_id", "boa_token_id", "eoa_token_index",
    "eoa_token_id", "sep_token_id", "decoder_start_token_id", "mm_tokens_per_image",
    "layer_types_mapping", "attn_implementation",
}

ACTIVATIONS = ["silu", "gelu_pytorch_tanh", "relu", "gelu"]
# Other values of string settings a family may state.
ENUMS = {
    "topk_method": ["greedy", "group_limited_greedy", "noaux_tc"],
    "scoring_func": ["softmax", "sigmoid"],
    "position_embedding_type": ["rope", "nope"],
}
LAYER_KIND_SWITCH = {
    "full_attention": "sliding_attention", "sliding_attention": "full_attention",
    "linear_attention": "full_attention", "conv": "full_attention", "attention": "mamba",
    "mamba": "attention", "moe": "mlp", "mlp": "moe", "dense": "sparse", "sparse": "dense",
}
ROPE_TYPES = ["default", "linear", "dynamic", "yarn", "llama3", "longrope"]


def rope_settings(rope_type, half_rotary):
    """Settings a rotary type needs (the base and partial factor stay as they were)."""
    return {
        "default": {},
        "linear": {"factor": 2.0},
        "dynamic": {"factor": 4.0},
        "yarn": {"factor": 4.0, "original_max_position_embeddings": 4},
        "llama3": {"factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
                   "original_max_position_embeddings": 4},
        "longrope": {"short_factor": [1.0 + 0.5 * i for i in range(half_rotary)],
                     "long_factor": [2.0 + i for i in range(half_rotary)],
                     "original_max_position_embeddings": 4},
    }[rope_type]


# --- the family bases -------------------------------------------------------------------

def table_types():
    source = (ROOT / "models/model_type_table.cpp").read_text()
    types = []
    for name in re.findall(r'\{"([a-z0-9_\-]+)",', source):
        if name not in types:
            types.append(name)
    return types


# The recipes' sizes, and the smaller ones tried first (kept when transformers builds and runs
# the family with them).
SMALLER = {"hidden_size": {32: 16, 64: 16}, "num_attention_heads": {4: 2},
           "num_key_value_heads": {2: 1, 4: 2}, "intermediate_size": {64: 32},
           # state-space heads: heads x head size is twice the hidden size
           "mamba_n_heads": {8: 4}, "mamba_num_heads": {8: 4}, "num_heads": {8: 4}}


def shrink(config, composite, smaller):
    config = copy.deepcopy(config)
    text = config["text_config"] if composite else config
    text["vocab_size"] = VOCAB
    if "vocab_size_per_layer_input" in text:
        text["vocab_size_per_layer_input"] = VOCAB
    if smaller:
        for key, sizes in SMALLER.items():
            if isinstance(text.get(key), int) and text[key] in sizes:
                text[key] = sizes[text[key]]
    return config


def runs(recipe):
    """Whether transformers builds and runs the recipe on the sweep's prompt."""
    import torch
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = new_model(recipe, build_config(recipe))
            with torch.no_grad():
                model(input_ids=torch.tensor([prompt_of()]), use_cache=False)
        return True
    except Exception:
        return False


# Composite types the recipes have no folder for: their text configuration is another
# recipe's, the tower the smallest transformers accepts.
def extra_bases(recipes):
    def text_of(name, model_type):
        config = copy.deepcopy(next(r for r in recipes if r["name"] == name)["config"])
        return dict(config, model_type=model_type)
    return {
        "mistral3": {"model_type": "mistral3", "config_class": "Mistral3Config",
                     "model_class": "Mistral3ForConditionalGeneration", "seed": 201, "config": dict(
                         text_config=dict(text_of("mistral_window", "mistral"), sliding_window=None),
                         vision_config=dict(model_type="pixtral", hidden_size=16, intermediate_size=32,
                                            num_hidden_layers=1, num_attention_heads=2, image_size=28,
                                            patch_size=14, head_dim=8),
                         image_token_index=31, spatial_merge_size=1, tie_word_embeddings=False)},
        "gemma3n": {"model_type": "gemma3n", "config_class": "Gemma3nConfig",
                    "model_class": "Gemma3nForConditionalGeneration", "seed": 202, "config": dict(
                        text_config=text_of("gemma3n_text", "gemma3n_text"))},
        "gemma4": {"model_type": "gemma4", "config_class": "Gemma4Config",
                   "model_class": "Gemma4ForConditionalGeneration", "seed": 203, "config": dict(
                       text_config=text_of("gemma4_text", "gemma4_text"))},
    }


# Types whose transformers class is another architecture than the one the table builds under
# that name: no reference to sweep against.
OTHER_ARCHITECTURE = {
    "minimax": "transformers' MiniMax is MiniMax-Text-01 (lightning attention layers, softmax "
               "routing); the table's minimax is the sigmoid-routed layout with rotary_dim, "
               "use_qk_norm and shared_intermediate_size, keys transformers' class does not have",
}


def family_bases():
    import hub_recipes_dense
    import hub_recipes_moe
    from transformers import CONFIG_MAPPING
    # The families' first folders, not the cases written for single faults.
    recipes = hub_recipes_dense.RECIPES + hub_recipes_moe.RECIPES + hub_recipes_moe.KNOWN
    extras = extra_bases(recipes)
    bases = {}
    for model_type in table_types():
        if model_type not in CONFIG_MAPPING or model_type in OTHER_ARCHITECTURE:
            continue
        recipe = extras.get(model_type) or next((r for r in recipes if r["model_type"] == model_type), None)
        if recipe is None:
            raise SystemExit(f"{model_type}: no recipe to start from")
        recipe = copy.deepcopy(recipe)
        recipe["composite"] = "text_config" in recipe["config"]
        recipe.pop("convert", None)
        recipe.pop("greedy_tokens", None)
        recipe.pop("classic", None)
        bases[model_type] = recipe
    return bases


def sized(recipe):
    """The recipe at the smaller sizes where the family runs with them."""
    smaller = dict(recipe, config=shrink(recipe["config"], recipe["composite"], True))
    if runs(smaller):
        return smaller
    return dict(recipe, config=shrink(recipe["config"], recipe["composite"], False))


# --- perturbations ----------------------------------------------------------------------

def number_moves(value, integer):
    """(direction, candidates in order): the first one transformers builds is the variant."""
    if integer:
        up = [value + 1, value * 2] if value > 0 else [value + 1]
        down = [value - 1, value // 2] if value > 1 else ([value - 1] if value == 1 else [])
        return [("up", up), ("down", [d for d in down if d >= 0])]
    if value == 0:
        return [("up", [0.5]), ("down", [-0.5])]
    if 0 < abs(value) < 1e-2:
        return [("up", [value * 1e4]), ("down", [value / 2])]
    return [("up", [value * 2]), ("down", [value / 2])]


def set_values(key, field_type):
    """What a null setting is set to."""
    kind = str(field_type)
    if "window" in key:
        return [4]
    if "softcap" in key:
        return [5.0]
    if "head_dim" in key:
        return [16]
    if "bool" in kind:
        return [True]
    if "float" in kind:
        return [0.5, 2.0]
    if "int" in kind:
        return [2, 1]
    return []


def literal_options(field_type):
    for arg in typing.get_args(field_type) or ():
        if typing.get_origin(arg) is typing.Literal:
            return list(typing.get_args(arg))
    if typing.get_origin(field_type) is typing.Literal:
        return list(typing.get_args(field_type))
    return None


def string_moves(key, value, field_type):
    options = literal_options(field_type)
    if options is None and key in ENUMS:
        options = ENUMS[key]
    if options is None and ("act" in key and "fact" not in key):
        options = ACTIVATIONS
    if options is None:
        return []
    return [(str(v), [v]) for v in options if v != value][:3]


def list_moves(key, value):
    if not value:
        return [("set", [[0]])]
    first = value[0]
    moves = []
    if isinstance(first, str):
        other = LAYER_KIND_SWITCH.get(first)
        if other is not None:
            moves.append((f"first_{other}", [[other] + list(value[1:])]))
    elif isinstance(first, bool):
        moves.append(("first_flip", [[not first] + list(value[1:])]))
    elif isinstance(first, (int, float)):
        for direction, candidates in number_moves(first, isinstance(first, int)):
            moves.append((f"first_{direction}", [[c] + list(value[1:]) for c in candidates]))
    return moves


def rope_moves(path, params, head_dim):
    """Moves of one rotary settings object at `path` (a list of keys)."""
    moves = []
    rotary = int(head_dim * params.get("partial_rotary_factor", 1.0))
    current = params.get("rope_type", "default")
    for rope_type in ROPE_TYPES:
        if rope_type == current:
            continue
        replaced = {k: v for k, v in params.items() if k in ("rope_theta", "partial_rotary_factor")}
        replaced.update(rope_settings(rope_type, rotary // 2), rope_type=rope_type)
        moves.append((path + ["rope_type"], rope_type, [replaced]))
    for key, value in params.items():
        if key == "rope_type" or key == "type":
            continue
        if isinstance(value, bool):
            moves.append((path + [key], "flip", [dict(params, **{key: not value})]))
        elif isinstance(value, (int, float)):
            for direction, candidates in number_moves(value, isinstance(value, int) and key != "rope_theta"):
                moves.append((path + [key], direction, [dict(params, **{key: c}) for c in candidates]))
        elif isinstance(value, list) and value and isinstance(value[0], (int, float)):
            for tag, candidates in list_moves(key, value):
                moves.append((path + [key], tag, [dict(params, **{key: c}) for c in candidates]))
    if "partial_rotary_factor" not in params:
        moves.append((path + ["partial_rotary_factor"], "set", [dict(params, partial_rotary_factor=0.5)]))
    return moves


def perturbations(text_config, config_class):
    """(path, tag, [candidate values of the top-level key]) for every key of the family."""
    from transformers import PreTrainedConfig
    generic = {f.name for f in dataclasses.fields(PreTrainedConfig)}
    values = text_config.to_dict()
    head_dim = values.get("head_dim") or values.get("hidden_size", 0) // values.get("num_attention_heads", 1)
    out = []
    for field in dataclasses.fields(config_class):
        key = field.name
        if key in generic or key in NOT_TRIED or key.startswith("_") or key.endswith("dropout"):
            continue
        if key in ("text_config", "vision_config", "audio_config", "sub_configs"):
            continue
        value = values.get(key, field.default if field.default is not dataclasses.MISSING else None)
        moves = []
        if key == "rope_parameters" and isinstance(value, dict):
            if value and all(isinstance(v, dict) for v in value.values()):
                for kind, params in value.items():
                    for path, tag, candidates in rope_moves([kind], params, head_dim):
                        out.append(([key] + path, tag, [dict(value, **{kind: c}) for c in candidates]))
            else:
                for path, tag, candidates in rope_moves([], value, head_dim):
                    out.append(([key] + path, tag, candidates))
            continue
        if isinstance(value, bool):
            moves = [("flip", [not value])]
        elif isinstance(value, (int, float)) and value is not None:
            moves = number_moves(value, isinstance(value, int))
        elif isinstance(value, str):
            moves = string_moves(key, value, field.type)
        elif isinstance(value, list):
            moves = list_moves(key, value)
        elif value is None:
            candidates = set_values(key, field.type)
            if candidates:
                moves = [("set", candidates)]
        elif isinstance(value, dict):
            for sub, subvalue in value.items():
                if isinstance(subvalue, (int, float)) and not isinstance(subvalue, bool):
                    for direction, candidates in number_moves(subvalue, isinstance(subvalue, int)):
                        out.append(([key, sub], direction, [dict(value, **{sub: c}) for c in candidates]))
        if value is not None and not isinstance(value, dict):
            moves.append(("null", [None]))
        for tag, candidates in moves:
            out.append(([key], tag, candidates))
    return out


# --- building and running ----------------------------------------------------------------

def build_config(recipe):
    import hub_fixtures
    return hub_fixtures.build_config(recipe)


def model_class(recipe):
    import transformers
    if "model_class" in recipe:
        return getattr(transformers, recipe["model_class"])
    return None


def new_model(recipe, config):
    import torch
    import transformers
    cls = model_class(recipe)
    if cls is not None:
        return cls._from_config(config, attn_implementation="eager", dtype=torch.float32)
    return transformers.AutoModelForCausalLM.from_config(config, attn_implementation="eager",
                                                          dtype=torch.float32)


def shapes(model):
    return {k: tuple(v.shape) for k, v in model.state_dict().items()}


def tensor_kinds(shape_map):
    """The weights' names with the layer index dropped: what a setting adds or removes."""
    return {re.sub(r"\.\d+\.", ".N.", k) for k in shape_map}


def prompt_of():
    return [(7 * i + 3) % VOCAB for i in range(PROMPT_LENGTH)]


def logits_of(folder, recipe):
    import torch
    import transformers
    cls = model_class(recipe) or transformers.AutoModelForCausalLM
    model = cls.from_pretrained(str(folder), attn_implementation="eager", dtype=torch.float32)
    model.eval()
    with torch.no_grad():
        out = model(input_ids=torch.tensor([prompt_of()]), use_cache=False)
    return out.logits[0].float()


def write_logits(folder, values):
    import torch
    from safetensors.torch import save_file
    save_file({"prompt": torch.tensor(prompt_of(), dtype=torch.int32),
               "logits": values.contiguous()}, str(folder / "reference_logits.safetensors"))


def write_classic(folder):
    """classic_config.json: config.json in the flat keys published checkpoints carry (the
    driver's rule), where the settings have such a spelling."""
    import hub_fixtures
    try:
        classic = hub_fixtures.classic_config(json.loads((folder / "config.json").read_text()))
    except ValueError:
        return
    except KeyError:  # a folder left without a key the flat spelling is made from
        return
    (folder / "classic_config.json").write_text(json.dumps(classic, indent=2) + "\n")


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def flat(value, prefix=""):
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            out.update(flat(v, f"{prefix}{k}."))
        return out or {prefix[:-1]: {}}
    return {prefix[:-1]: value}


IGNORED_IN_DIFF = {"transformers_version", "architectures"}


def config_difference(base, variant):
    a, b = flat(base), flat(variant)
    keys = sorted(k for k in set(a) | set(b)
                  if a.get(k, "<absent>") != b.get(k, "<absent>") and k.split(".")[0] not in IGNORED_IN_DIFF)
    return keys


def with_change(recipe, path, value):
    """The recipe with config[path[0]] set to value (config["text_config"][path[1]] for a path
    into the text configuration)."""
    variant = copy.deepcopy(recipe)
    target = variant["config"]
    if path[0] == "text_config":
        target, path = target["text_config"], path[1:]
    target[path[0]] = copy.deepcopy(value)
    return variant


def folder_name(path, tag):
    return re.sub(r"[^A-Za-z0-9_.=-]", "_", ".".join(path) + "=" + tag)


class Family:
    def __init__(self, model_type, recipe):
        self.model_type = model_type
        self.recipe = sized(recipe)
        self.root = DATA / model_type
        self.tried = []
        self.reshaped_keys = set()

    def run(self):
        import torch
        import hub_fixtures
        if self.root.exists():
            shutil.rmtree(self.root)
        self.root.mkdir(parents=True)
        config = build_config(self.recipe)
        model = hub_fixtures.build_model(self.recipe, config)
        base = self.root / "base"
        model.save_pretrained(str(base))
        self.base_state = {k: v.clone() for k, v in model.state_dict().items()}
        self.base_shapes = shapes(model)
        self.base_logits = logits_of(base, self.recipe)
        write_logits(base, self.base_logits)
        write_classic(base)
        self.base_config = json.loads((base / "config.json").read_text())
        self.base_weights = sha256(base / "model.safetensors")
        moves = perturbations(config, type(config))
        if self.recipe["composite"]:
            # The text decoder's settings, and the composite's own (a tied head, ...).
            text = config.get_text_config()
            moves = [(["text_config"] + path, tag, candidates)
                     for path, tag, candidates in perturbations(text, type(text))] + moves
        for path, tag, candidates in moves:
            self.try_move(path, tag, candidates)
        for path in absent_paths(self.base_config):
            self.try_absent(path)
        summary = {
            "model_type": self.model_type,
            "recipe": {k: v for k, v in self.recipe.items() if k != "composite"},
            "composite": self.recipe["composite"],
            "prompt": prompt_of(),
            "tried": self.tried,
        }
        (self.root / "sweep.json").write_text(json.dumps(summary, indent=1, default=str) + "\n")
        kept = sum(1 for t in self.tried if t["outcome"] == "kept")
        size = sum(f.stat().st_size for f in self.root.rglob("*") if f.is_file())
        print(f"{self.model_type}: {len(self.tried)} tried, {kept} kept, {size // 1024} KiB", flush=True)

    def try_move(self, path, tag, candidates):
        import torch
        import hub_fixtures
        entry = {"key": ".".join(path), "change": tag}
        reasons = []
        for value in candidates:
            variant = with_change(self.recipe, path, value)
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    config = build_config(variant)
                    torch.manual_seed(variant["seed"])
                    model = new_model(variant, config)
            except Exception as e:  # transformers refuses the setting
                reasons.append(f"not built: {type(e).__name__}: {str(e)[:100]}")
                continue
            variant_shapes = shapes(model)
            same_shapes = variant_shapes == self.base_shapes
            if not same_shapes and tensor_kinds(variant_shapes) == tensor_kinds(self.base_shapes):
                # A size: a loader reading another one could not load the weights.
                reasons.append("resizes the weights (not written)")
                continue
            if not same_shapes and path[0] == "text_config":
                reasons.append("other tensors on a composite type (its text type has them)")
                continue
            if not same_shapes and path[0] in self.reshaped_keys:  # one per key
                reasons.append("weights of other tensors already written for this key")
                continue
            if not same_shapes:
                model = hub_fixtures.build_model(variant, config)
            # The base's weights wherever the variant has the same tensor; the new ones drawn.
            model.load_state_dict({k: v for k, v in self.base_state.items()
                                   if variant_shapes.get(k) == self.base_shapes[k]}, strict=False)
            model.eval()
            name = folder_name(path, tag)
            with tempfile.TemporaryDirectory(dir=self.root) as scratch:
                folder = pathlib.Path(scratch) / name
                try:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        model.save_pretrained(str(folder))
                        values = logits_of(folder, variant)
                except Exception as e:
                    reasons.append(f"not run: {type(e).__name__}: {str(e)[:100]}")
                    continue
                if not torch.isfinite(values).all():
                    reasons.append("not finite")
                    continue
                if values.shape != self.base_logits.shape:
                    reasons.append(f"logits of shape {tuple(values.shape)}")
                    continue
                moved = float((values - self.base_logits).abs().max())
                changed = config_difference(self.base_config, json.loads((folder / "config.json").read_text()))
                if not changed:
                    reasons.append("config.json unchanged")
                    continue
                if moved <= MOVES:
                    reasons.append(f"moves {moved:.2e}")
                    continue
                self.keep(folder, values, path)
            entry.update(outcome="kept", folder=name, value=value if len(path) == 1 else None,
                         changed=changed, moved=moved, shared_weights=same_shapes)
            self.tried.append(entry)
            return
        entry.update(outcome="dropped", reasons=reasons)
        self.tried.append(entry)


    def keep(self, folder, values, path):
        """The variant's folder written beside the base's, sharing its weights where they are
        byte for byte the base's."""
        write_logits(folder, values)
        write_classic(folder)
        if sha256(folder / "model.safetensors") == self.base_weights:
            (folder / "model.safetensors").unlink()
            (folder / "shared_weights.json").write_text(json.dumps(
                {"model.safetensors": {"folder": "base", "sha256": self.base_weights}}) + "\n")
        else:
            self.reshaped_keys.add(path[0])
        shutil.move(str(folder), str(self.root / folder.name))

    def try_absent(self, path):
        """The base folder with config.json lacking the key at `path`, read by transformers."""
        import torch
        import hub_fixtures
        entry = {"key": ".".join(path), "change": "absent"}
        written = copy.deepcopy(self.base_config)
        holder = written
        for part in path[:-1]:
            holder = holder[part]
        del holder[path[-1]]
        name = folder_name(path, "absent")
        outcome = None
        with tempfile.TemporaryDirectory(dir=self.root) as scratch:
            folder = pathlib.Path(scratch) / name
            folder.mkdir()
            base = self.root / "base"
            shutil.copy(base / "generation_config.json", folder)
            (folder / "config.json").write_text(json.dumps(written, indent=2, sort_keys=True) + "\n")
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    config = config_of(folder, self.recipe)
                    # Shapes only: a default size may make a model of billions of weights.
                    with torch.device("meta"):
                        model = new_model(self.recipe, config)
            except Exception as e:
                message = str(e).replace(str(folder), "<folder>")
                outcome = f"not built: {type(e).__name__}: {message[:100]}"
            if outcome is None:
                variant_shapes = shapes(model)
                same_shapes = variant_shapes == self.base_shapes
                if not same_shapes and tensor_kinds(variant_shapes) == tensor_kinds(self.base_shapes):
                    outcome = "resizes the weights (not written)"
                elif not same_shapes and path[0] == "text_config":
                    outcome = "other tensors on a composite type (its text type has them)"
                elif not same_shapes and path[0] in self.reshaped_keys:
                    outcome = "weights of other tensors already written for this key"
                elif not same_shapes and sum(math.prod(v) for v in variant_shapes.values()) > MAX_DRAWN:
                    outcome = "other tensors too large to write"
            if outcome is None:
                if same_shapes:
                    shutil.copy(base / "model.safetensors", folder)
                else:
                    # The base's weights wherever the default keeps the tensor; the new ones drawn.
                    model = hub_fixtures.build_model(self.recipe, config)
                    model.load_state_dict({k: v for k, v in self.base_state.items()
                                           if variant_shapes.get(k) == self.base_shapes[k]}, strict=False)
                    saved = pathlib.Path(scratch) / "saved"
                    model.save_pretrained(str(saved))
                    shutil.move(str(saved / "model.safetensors"), str(folder / "model.safetensors"))
                try:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        values = logits_of(folder, self.recipe)
                except Exception as e:
                    outcome = f"not run: {type(e).__name__}: {str(e)[:100]}"
            if outcome is None:
                if not torch_finite(values):
                    outcome = "not finite"
                elif values.shape != self.base_logits.shape:
                    outcome = f"logits of shape {tuple(values.shape)}"
            if outcome is None:
                moved = float((values - self.base_logits).abs().max())
                if moved <= MOVES:
                    outcome = f"moves {moved:.2e}"
            if outcome is None:
                self.keep(folder, values, path)
                entry.update(outcome="kept", folder=name, value=None,
                             changed=config_difference(self.base_config, written), moved=moved,
                             shared_weights=same_shapes)
            else:
                entry.update(outcome="dropped", reasons=[outcome])
        self.tried.append(entry)


# Keys whose absence says nothing about the model: what wrote the folder.
NOT_LEFT_OUT = {"transformers_version"}


def absent_paths(config):
    """Every key of config.json, and of a composite's "text_config", to leave out in turn."""
    paths = [[key] for key in config if key not in NOT_LEFT_OUT]
    if isinstance(config.get("text_config"), dict):
        paths += [["text_config", key] for key in config["text_config"] if key not in NOT_LEFT_OUT]
    return paths


def config_of(folder, recipe):
    """The configuration transformers reads from the folder, by the class that loads it."""
    import transformers
    cls = model_class(recipe)
    if cls is not None:
        return cls.config_class.from_pretrained(str(folder))
    return transformers.AutoConfig.from_pretrained(str(folder))


def torch_finite(values):
    import torch
    return bool(torch.isfinite(values).all())


def run_family(args):
    model_type, recipe = args
    import torch
    torch.set_num_threads(1)
    import transformers
    transformers.logging.set_verbosity_error()
    transformers.logging.disable_progress_bar()
    try:
        Family(model_type, recipe).run()
        return model_type, None
    except Exception as e:
        # The installed transformers cannot build the family here (a tower needing a package
        # the oracle venv lacks): no folders, said aloud.
        shutil.rmtree(DATA / model_type, ignore_errors=True)
        first = str(e).strip().split(". ")[0].splitlines()[0][:160]
        reason = f"transformers does not build it here: {type(e).__name__}: {first}"
        print(f"{model_type}: NOT SWEPT {reason}", flush=True)
        return model_type, reason


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", nargs="*", default=[], help="model types to sweep")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    bases = family_bases()
    if args.list:
        print("\n".join(bases))
        return
    unknown = set(args.only) - set(bases)
    if unknown:
        raise SystemExit(f"unknown or referenceless model types: {sorted(unknown)}")
    work = [(t, r) for t, r in bases.items() if not args.only or t in args.only]
    if args.jobs > 1:
        with multiprocessing.get_context("spawn").Pool(args.jobs) as pool:
            outcomes = list(pool.imap_unordered(run_family, work))
    else:
        outcomes = [run_family(item) for item in work]
    record_not_swept(bases, dict(outcomes))


def record_not_swept(bases, outcomes):
    """data/not_swept.json: every type of the table without folders, and why."""
    from transformers import CONFIG_MAPPING
    target = DATA / "not_swept.json"
    record = json.loads(target.read_text()) if target.exists() else {}
    for model_type in table_types():
        if model_type not in CONFIG_MAPPING:
            record[model_type] = "transformers has no class for it"
        elif model_type in OTHER_ARCHITECTURE:
            record[model_type] = OTHER_ARCHITECTURE[model_type]
        elif model_type in outcomes:
            if outcomes[model_type]:
                record[model_type] = outcomes[model_type]
            else:
                record.pop(model_type, None)
    target.write_text(json.dumps(dict(sorted(record.items())), indent=1) + "\n")


if __name__ == "__main__":
    main()

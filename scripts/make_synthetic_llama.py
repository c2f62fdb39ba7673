#!/usr/bin/env python3
"""Writes a synthetic Llama-shaped model with random weights twice: as a model folder
(config.json, safetensors shards, the small model's tokenizer) and as an F16 GGUF file with the
same values, for speed comparisons at a size where the weights no longer fit in the caches.

  make_synthetic_llama.py <small model GGUF> <small model folder> <out folder> <out .gguf>
      [--hidden 2048] [--layers 16] [--intermediate 8192] [--heads 32] [--kv-heads 8]

The vocabulary and tokenizer are the small model's (SmolLM2's, 49152 tokens), so both runtimes
can load the result; the default shape is a 1B Llama's with that vocabulary (1.07 B parameters).
Runs with the model converter's venv (gguf, numpy, safetensors)."""
import argparse
import json
import os
import shutil

import numpy as np
from gguf import GGUFReader, GGUFValueType, GGUFWriter
from safetensors.numpy import save_file


def copy_metadata(reader, writer, overrides):
    for key, f in reader.fields.items():
        if key.startswith("GGUF.") or key == "general.architecture" or key in overrides:
            continue
        vtype = f.types[0]
        if vtype == GGUFValueType.ARRAY:
            sub = f.types[-1]
            if sub == GGUFValueType.STRING:
                value = [bytes(f.parts[i]).decode("utf-8", errors="surrogateescape") for i in f.data]
            else:
                value = [f.parts[i].tolist()[0] for i in f.data]
            writer.add_key_value(key, value, vtype, sub_type=sub)
        elif vtype == GGUFValueType.STRING:
            writer.add_key_value(key, bytes(f.parts[f.data[0]]).decode("utf-8"), vtype)
        else:
            writer.add_key_value(key, f.parts[f.data[0]].tolist()[0], vtype)
    # (value, type) or, for arrays, (value, ARRAY, element type).
    for key, (value, vtype, *sub) in overrides.items():
        writer.add_key_value(key, value, vtype, sub_type=sub[0] if sub else None)


def arguments(description, hidden, layers, intermediate, heads, kv_heads):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("small_gguf")
    p.add_argument("small_folder")
    p.add_argument("out_folder")
    p.add_argument("out_gguf")
    p.add_argument("--hidden", type=int, default=hidden)
    p.add_argument("--layers", type=int, default=layers)
    p.add_argument("--intermediate", type=int, default=intermediate)
    p.add_argument("--heads", type=int, default=heads)
    p.add_argument("--kv-heads", type=int, default=kv_heads)
    return p


# vocab: rows of the (tied) embedding; past the small model's tokens the GGUF's token list is
# padded with unused placeholder tokens, so llama.cpp loads a table of that size.
def write(a, vocab=None, name="synthetic-llama"):
    with open(os.path.join(a.small_folder, "config.json")) as f:
        config = json.load(f)
    vocab = vocab or config["vocab_size"]
    head_dim = a.hidden // a.heads
    config.update({
        "hidden_size": a.hidden, "intermediate_size": a.intermediate,
        "num_hidden_layers": a.layers, "num_attention_heads": a.heads,
        "num_key_value_heads": a.kv_heads, "head_dim": head_dim, "torch_dtype": "float16",
        "vocab_size": vocab,
    })
    os.makedirs(a.out_folder, exist_ok=True)
    with open(os.path.join(a.out_folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    for name in ("tokenizer.json", "tokenizer_config.json", "generation_config.json"):
        src = os.path.join(a.small_folder, name)
        if os.path.exists(src):
            shutil.copy(src, a.out_folder)

    rng = np.random.default_rng(1)

    def random(shape, scale):
        return (rng.standard_normal(shape, dtype=np.float32) * scale).astype(np.float16)

    reader = GGUFReader(a.small_gguf)
    writer = GGUFWriter(a.out_gguf, "llama")
    u32 = GGUFValueType.UINT32
    overrides = {}
    tokens = reader.fields["tokenizer.ggml.tokens"]
    if vocab > len(tokens.data):
        texts = [bytes(tokens.parts[i]).decode("utf-8", errors="surrogateescape") for i in tokens.data]
        types = reader.fields["tokenizer.ggml.token_type"]
        kinds = [types.parts[i].tolist()[0] for i in types.data]
        extra = range(len(texts), vocab)
        arr = GGUFValueType.ARRAY
        overrides["tokenizer.ggml.tokens"] = (texts + [f"<unused{i}>" for i in extra], arr,
                                              GGUFValueType.STRING)
        overrides["tokenizer.ggml.token_type"] = (kinds + [5] * len(extra), arr, GGUFValueType.INT32)
    copy_metadata(reader, writer, {
        "llama.embedding_length": (a.hidden, u32),
        "llama.feed_forward_length": (a.intermediate, u32),
        "llama.block_count": (a.layers, u32),
        "llama.attention.head_count": (a.heads, u32),
        "llama.attention.head_count_kv": (a.kv_heads, u32),
        "llama.rope.dimension_count": (head_dim, u32),
        "general.file_type": (1, u32),  # mostly F16
        "llama.vocab_size": (vocab, u32),
        "general.name": (name, GGUFValueType.STRING),
        **overrides,
    })

    index = {}
    def shard(tensors, number):
        name = f"model-{number:05d}.safetensors"
        save_file(tensors, os.path.join(a.out_folder, name), metadata={"format": "pt"})
        for key in tensors:
            index[key] = name

    embed = random((vocab, a.hidden), 0.02)
    writer.add_tensor("token_embd.weight", embed)
    shard({"model.embed_tokens.weight": embed,
           "model.norm.weight": np.ones(a.hidden, np.float16)}, 0)
    writer.add_tensor("output_norm.weight", np.ones(a.hidden, np.float32))
    kv = a.kv_heads * head_dim
    for i in range(a.layers):
        prefix = f"model.layers.{i}."
        t = {
            "self_attn.q_proj.weight": random((a.hidden, a.hidden), 0.02),
            "self_attn.k_proj.weight": random((kv, a.hidden), 0.02),
            "self_attn.v_proj.weight": random((kv, a.hidden), 0.02),
            "self_attn.o_proj.weight": random((a.hidden, a.hidden), 0.02),
            "mlp.gate_proj.weight": random((a.intermediate, a.hidden), 0.02),
            "mlp.up_proj.weight": random((a.intermediate, a.hidden), 0.02),
            "mlp.down_proj.weight": random((a.hidden, a.intermediate), 0.02),
        }
        names = {
            "self_attn.q_proj.weight": "attn_q", "self_attn.k_proj.weight": "attn_k",
            "self_attn.v_proj.weight": "attn_v", "self_attn.o_proj.weight": "attn_output",
            "mlp.gate_proj.weight": "ffn_gate", "mlp.up_proj.weight": "ffn_up",
            "mlp.down_proj.weight": "ffn_down",
        }
        for key, value in t.items():
            writer.add_tensor(f"blk.{i}.{names[key]}.weight", value)
        writer.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(a.hidden, np.float32))
        writer.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(a.hidden, np.float32))
        t = {prefix + k: v for k, v in t.items()}
        t[prefix + "input_layernorm.weight"] = np.ones(a.hidden, np.float16)
        t[prefix + "post_attention_layernorm.weight"] = np.ones(a.hidden, np.float16)
        shard(t, i + 1)
    with open(os.path.join(a.out_folder, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": index}, f, indent=1)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def main():
    write(arguments(__doc__, 2048, 16, 8192, 32, 8).parse_args())


if __name__ == "__main__":
    main()

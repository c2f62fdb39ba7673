#!/usr/bin/env python3
"""Writes a synthetic Llama-shaped model whose output head dominates: the width and vocabulary of
a 270M Gemma 3 (hidden 640, 262,144 tokens, tied embeddings) over a shallow stack, random weights,
as a model folder and an F16 GGUF with the same values (see make_synthetic_llama.py).

  make_synthetic_large_vocab.py <small model GGUF> <small model folder> <out folder> <out .gguf>
      [--vocab 262144] [--hidden 640] [--layers 4] [--intermediate 2048] [--heads 10] [--kv-heads 2]

The tokenizer is the small model's; ids past its vocabulary are unused placeholder tokens (the
GGUF lists them, so llama.cpp accepts the table). The head is 262,144 x 640 (168 M of the
model's parameters); four layers add 20 M. Runs with the model converter's venv."""
from make_synthetic_llama import arguments, write


def main():
    p = arguments(__doc__, 640, 4, 2048, 10, 2)
    p.add_argument("--vocab", type=int, default=262144)
    a = p.parse_args()
    write(a, vocab=a.vocab, name="synthetic-large-vocab")


if __name__ == "__main__":
    main()

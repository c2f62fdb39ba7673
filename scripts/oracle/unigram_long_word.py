#!/usr/bin/env python3
"""Writes a Unigram tokenizer with one very long piece beside short ones, and the ids the
reference gives for a 24 KB word over it and a few shorter texts:
tests/tokenizer/data/unigram_long_piece/{tokenizer.json,expected.json}.

Run with a venv that has `tokenizers`:
  ~/.cache/corlith/venv-oracle/bin/python scripts/oracle/unigram_long_word.py
"""
import json
import os
import random

from tokenizers import Tokenizer, models, pre_tokenizers

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "tests", "tokenizer", "data", "unigram_long_piece")


def main():
    rng = random.Random(113)
    letters = "abcdefgh"
    pieces = [("<unk>", 0.0)]
    pieces += [(c, -3.0 - i * 0.1) for i, c in enumerate(letters)]
    pieces += [("é", -4.0), ("東", -4.5)]
    seen = {p for p, _ in pieces}
    while len(pieces) < 400:
        p = "".join(rng.choice(letters) for _ in range(rng.randint(2, 12)))
        if p not in seen:
            seen.add(p)
            pieces.append((p, -rng.uniform(2.0, 14.0)))
    long_piece = ("abcdefgh" * 128)[:1000]
    pieces.append((long_piece, -20.0))
    pieces.append((long_piece[:999] + "é", -21.0))
    tok = Tokenizer(models.Unigram(pieces, unk_id=0))
    tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    os.makedirs(OUT, exist_ok=True)
    tok.save(os.path.join(OUT, "tokenizer.json"))

    word = []
    while sum(len(w.encode()) for w in word) < 24 * 1024:
        r = rng.random()
        if r < 0.05:
            word.append(long_piece[: rng.randint(900, 1000)])
        elif r < 0.08:
            word.append(rng.choice(["é", "東", "x", "Z"]))
        else:
            word.append("".join(rng.choice(letters) for _ in range(rng.randint(1, 40))))
    texts = ["".join(word), long_piece, long_piece + "é" + long_piece[:999] + "é", "abc xé 東京 hgfe"]
    cases = [{"text": t, "ids": tok.encode(t, add_special_tokens=False).ids} for t in texts]
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump({"cases": cases}, f, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a small tokenizer whose added tokens strip white space, match single words and are
white space themselves, and the ids the reference gives for texts where their spans meet:
tests/tokenizer/data/added_spans/{tokenizer.json,expected.json}.

Run with a venv that has `tokenizers`:
  ~/.cache/corlith/venv-oracle/bin/python scripts/oracle/added_token_spans.py
"""
import json
import os

from tokenizers import AddedToken, Tokenizer, models, pre_tokenizers

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "tests", "tokenizer", "data", "added_spans")

TEXTS = [
    "<x>\na",
    "<x>\n\n\nb",
    "a <x>  \n c",
    "<x>\n <y>b",
    "<x> \n\n<y>c",
    "<z> \n <z>\n a",
    "<x>",
    "a\n<x>\n",
    "<x>   a",
    "<x> \n",
    "c <y>  a",
    "xab",
    "abx b",
    "x ab a",
    "xa b",
    "ab\n<x>ab",
]


def main():
    vocab = {"<unk>": 0, "a": 1, "b": 2, "c": 3, "x": 4, "ab": 5}
    tok = Tokenizer(models.WordLevel(vocab=vocab, unk_token="<unk>"))
    tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    tok.add_tokens([
        AddedToken("<x>", rstrip=True, normalized=False),
        AddedToken("\n", normalized=False),
        AddedToken("  ", normalized=False),
        AddedToken("<y>", lstrip=True, normalized=False),
        AddedToken("<z>", lstrip=True, rstrip=True, normalized=False),
        AddedToken("ab", single_word=True, normalized=False),
        AddedToken("a", normalized=False),
    ])
    os.makedirs(OUT, exist_ok=True)
    tok.save(os.path.join(OUT, "tokenizer.json"))
    cases = [{"text": t, "ids": tok.encode(t, add_special_tokens=False).ids} for t in TEXTS]
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump({"cases": cases}, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Builds the small hand-made tokenizer files and the expected encodings of the parity corpus.

Run with a venv that has `tokenizers`:
  /root/.cache/corlith/venv-tok/bin/python scripts/oracle/tokenizer_parity.py
Writes tests/tokenizer/data/<name>/tokenizer.json for the hand-made kinds and
tests/tokenizer/data/expected/<name>.json for every tokenizer. Large real files stay in the
cache folder (CORLITH_TOKENIZER_CACHE, default /root/.cache/corlith/tokdata); only their
expected outputs are committed.
"""
import json
import os
import sys

from tokenizers import (AddedToken, Tokenizer, decoders, models, normalizers, pre_tokenizers,
                        processors, trainers, Regex)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DATA = os.path.join(ROOT, "tests", "tokenizer", "data")
CACHE = os.environ.get("CORLITH_TOKENIZER_CACHE", "/root/.cache/corlith/tokdata")

TRAIN = [
    "The quick brown fox jumps over the lazy dog. Hello world!",
    "Les élèves étudient à l'école; ça va très bien.",
    "Der Fluß ist schön, und die Straße ist lang.",
    "東京は日本の首都です。北京是中国的首都。",
    "Привет, как дела? Всё хорошо.",
    "def main(x):\n    return x * 2  # double\n",
    "Numbers 1234567890 and 3.14159 and 42.",
    "It's, we're, they've, I'm, you'll, he'd.",
]

CORPUS = [
    "",
    "Hello world",
    " leading space and trailing space ",
    "multiple     spaces   and\ttabs\t\tand\nnew\n\nlines\r\n",
    "The year 2024 had 366 days; 1234567890 digits, 3.14159, 1,000,000.",
    "Les élèves étudient à l'école — ça va très bien.",
    "Der Fluß ist schön. İstanbul ΑΒΓ αβγ",
    "東京は日本の首都です。北京是中国的首都。한국어 텍스트",
    "Привет, как дела? مرحبا بالعالم שלום",
    "emoji: 😀👍🏽 👨‍👩‍👧‍👦 🇫🇷 ❤️",
    "combining: e\u0301 a\u0308 n\u0303 Z\u0351\u0352 (decomposed) vs é ä ñ",
    "code:\n```python\ndef f(x):\n    return {'a': [1, 2, 3]}  # comment\n```\n",
    "it's we're they've I'm you'll he'd DON'T",
    "                                        long run of spaces",
    "0000000000000000000000000000000000000000",
    "tab\tsep\tvalues\u00a0nbsp\u2003emspace\u200bzwsp",
    "mixed CASE words and ALLCAPS and camelCaseIdentifiers_with_underscores",
    "URL https://example.com/path?query=1&b=2#frag and email a.b@c.de",
]

HANDMADE_SPECIALS = ["<unk>", "<s>", "</s>", "<pad>"]


def train_bpe_byte_fallback():
    base = Tokenizer(models.BPE(unk_token="<unk>"))
    base.normalizer = normalizers.Sequence([normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")])
    trainer = trainers.BpeTrainer(vocab_size=400, special_tokens=HANDMADE_SPECIALS, show_progress=False)
    base.train_from_iterator(TRAIN, trainer)
    spec = json.loads(base.to_str())
    vocab = {t: i for i, t in enumerate(HANDMADE_SPECIALS)}
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    for tok, _ in sorted(spec["model"]["vocab"].items(), key=lambda kv: kv[1]):
        if tok not in vocab:
            vocab[tok] = len(vocab)
    merges = [tuple(m) if isinstance(m, list) else tuple(m.split(" ", 1)) for m in spec["model"]["merges"]]
    t = Tokenizer(models.BPE(vocab=vocab, merges=merges, unk_token="<unk>", fuse_unk=True, byte_fallback=True))
    t.normalizer = normalizers.Sequence([normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")])
    t.decoder = decoders.Sequence([decoders.Replace("▁", " "), decoders.ByteFallback(), decoders.Fuse(),
                                   decoders.Strip(" ", 1, 0)])
    t.add_special_tokens([AddedToken(s, special=True, normalized=False) for s in HANDMADE_SPECIALS])
    t.post_processor = processors.TemplateProcessing(single="<s> $A", special_tokens=[("<s>", 1)])
    return t


def train_unigram_metaspace():
    t = Tokenizer(models.Unigram())
    t.normalizer = normalizers.NFKC()
    t.pre_tokenizer = pre_tokenizers.Metaspace(prepend_scheme="first")
    t.decoder = decoders.Metaspace(prepend_scheme="first")
    trainer = trainers.UnigramTrainer(vocab_size=300, special_tokens=HANDMADE_SPECIALS, unk_token="<unk>",
                                      show_progress=False)
    t.train_from_iterator(TRAIN, trainer)
    t.post_processor = processors.TemplateProcessing(single="$A </s>", special_tokens=[("</s>", 2)])
    t.add_tokens([AddedToken("<tool>", normalized=False), AddedToken("wörld", normalized=True)])
    return t


def train_wordlevel():
    t = Tokenizer(models.WordLevel(unk_token="<unk>"))
    t.normalizer = normalizers.Sequence([normalizers.NFD(), normalizers.StripAccents(), normalizers.Lowercase(),
                                         normalizers.Strip()])
    t.pre_tokenizer = pre_tokenizers.Sequence([pre_tokenizers.Whitespace(), pre_tokenizers.Punctuation(),
                                               pre_tokenizers.Digits(individual_digits=True)])
    trainer = trainers.WordLevelTrainer(vocab_size=300, special_tokens=HANDMADE_SPECIALS, show_progress=False)
    t.train_from_iterator(TRAIN, trainer)
    t.post_processor = processors.BertProcessing(("</s>", 2), ("<s>", 1))
    return t


def train_bpe_suffix():
    t = Tokenizer(models.BPE(unk_token="<unk>", continuing_subword_prefix="##", end_of_word_suffix="</w>"))
    t.normalizer = normalizers.Lowercase()
    t.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    t.decoder = decoders.BPEDecoder(suffix="</w>")
    trainer = trainers.BpeTrainer(vocab_size=400, special_tokens=HANDMADE_SPECIALS, show_progress=False,
                                  continuing_subword_prefix="##", end_of_word_suffix="</w>")
    t.train_from_iterator(TRAIN, trainer)
    t.post_processor = processors.RobertaProcessing(("</s>", 2), ("<s>", 1))
    t.add_special_tokens([AddedToken("<mask>", lstrip=True, special=True),
                          AddedToken("[R]", rstrip=True, special=True)])
    t.add_tokens([AddedToken("dog", single_word=True), AddedToken("hello world", normalized=True)])
    return t


def train_split_bytelevel():
    t = Tokenizer(models.BPE(ignore_merges=True))
    t.normalizer = normalizers.Sequence([normalizers.NFC(), normalizers.Replace(Regex(r"\d{4,}"), "#")])
    t.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(r"[,.;:!?]"), behavior="merged_with_previous"),
        pre_tokenizers.Split(" ", behavior="merged_with_next"),
        pre_tokenizers.Split(Regex(r"\p{N}"), behavior="contiguous"),
        pre_tokenizers.Split(Regex(r"[\p{L}\p{M}]+|\s"), behavior="removed", invert=True),
        pre_tokenizers.ByteLevel(add_prefix_space=True, use_regex=False),
    ])
    t.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=500, special_tokens=["<|end|>"], show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    t.train_from_iterator(TRAIN, trainer)
    t.post_processor = processors.Sequence([processors.ByteLevel(trim_offsets=False),
                                            processors.TemplateProcessing(single="$A <|end|>",
                                                                          special_tokens=[("<|end|>", 0)])])
    return t


HANDMADE = {
    "bpe_byte_fallback": train_bpe_byte_fallback,
    "unigram_metaspace": train_unigram_metaspace,
    "wordlevel_whitespace": train_wordlevel,
    "bpe_suffix": train_bpe_suffix,
    "split_bytelevel": train_split_bytelevel,
}

REAL = {
    "smollm2": os.path.join(DATA, "smollm2", "tokenizer.json"),
    "minilm": os.path.join(DATA, "minilm", "tokenizer.json"),
    "deepseek": os.path.join(CACHE, "deepseek", "tokenizer.json"),
}


def texts_for(tok):
    specials = [a.content for a in tok.get_added_tokens_decoder().values()]
    texts = list(CORPUS)
    # Every added token embedded in text, in groups so each text stays short.
    for i in range(0, len(specials), 40):
        group = specials[i:i + 40]
        texts.append("start " + " mid ".join(group) + " end")
        texts.append("".join(group) + "x" + group[0])
    return texts


def expected(tok):
    tok.no_truncation()
    tok.no_padding()
    cases = []
    for text in texts_for(tok):
        ids = tok.encode(text, add_special_tokens=True).ids
        plain = tok.encode(text, add_special_tokens=False).ids
        cases.append({
            "text": text,
            "ids": ids,
            "ids_no_special": plain,
            "decoded": tok.decode(ids, skip_special_tokens=False),
            "decoded_skip": tok.decode(ids, skip_special_tokens=True),
        })
    return {"cases": cases}


def main():
    out_dir = os.path.join(DATA, "expected")
    os.makedirs(out_dir, exist_ok=True)
    for name, build in HANDMADE.items():
        tok = build()
        os.makedirs(os.path.join(DATA, name), exist_ok=True)
        tok.save(os.path.join(DATA, name, "tokenizer.json"))
    paths = {name: os.path.join(DATA, name, "tokenizer.json") for name in HANDMADE}
    paths.update(REAL)
    for name, path in paths.items():
        if not os.path.exists(path):
            print("skipping", name, "(no", path + ")", file=sys.stderr)
            continue
        tok = Tokenizer.from_file(path)
        with open(os.path.join(out_dir, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(expected(tok), f, ensure_ascii=False, indent=0)
        print("wrote", name, file=sys.stderr)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Builds the small hand-made tokenizer files and the expected encodings of the parity corpus.

Run with a venv that has `tokenizers` (FUZZ_COUNT and FUZZ_SEED widen the random texts for a
one-off search; the committed outputs use the defaults):
  /root/.cache/corlith/venv-tok/bin/python scripts/oracle/tokenizer_parity.py
Writes tests/tokenizer/data/<name>/tokenizer.json for the hand-made kinds and
tests/tokenizer/data/expected/<name>.json for every tokenizer. Large real files stay in the
cache folder (CORLITH_TOKENIZER_CACHE, default /root/.cache/corlith/tokdata); only their
expected outputs are committed.
"""
import json
import os
import random
import sys

from tokenizers import (AddedToken, Tokenizer, decoders, models, normalizers, pre_tokenizers,
                        processors, trainers, Regex)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DATA = os.path.join(ROOT, "tests", "tokenizer", "data")
CACHE = os.environ.get("CORLITH_TOKENIZER_CACHE", os.path.expanduser("~/.cache/corlith/tokdata"))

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
    "breaks\u0085nel \u2028ls\u2029ps\u000bvt\u000cff\u1680ogham\u3000ideo \u0085 \u00a0 x",
    "x dog😀 y dogé dog\u0301 dog- (dog) _dog dog_",
    "A BIG CAT and a big cat and xbig caty",
    "URL https://example.com/path?query=1&b=2#frag and email a.b@c.de",
    "ﬁ ligature ① ² Ⅻ ｆｕｌｌｗｉｄｔｈ ＡＢＣ ㈱ ℃ 〜",
    "\u0000 null \u001f ctrl \ufffd replacement \U0001F600 \u00ad soft hyphen",
    "    indented\n\tif (a && b || !c) { x += 0x1F; } // done\n\n\n",
    "Σίσυφος ΣΊΣΥΦΟΣ Ελληνικά; हिन्दी भाषा; ภาษาไทย; ქართული; Հայերեն",
    "a" * 300 + " " + "ab" * 200 + " " + "\u00e9" * 100,
    " ".join(str(i) for i in range(200)),
]

HANDMADE_SPECIALS = ["<unk>", "<s>", "</s>", "<pad>"]


def train_bpe_byte_fallback():
    base = Tokenizer(models.BPE(unk_token="<unk>"))
    base.normalizer = normalizers.Sequence([normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")])
    trainer = trainers.BpeTrainer(vocab_size=400, special_tokens=HANDMADE_SPECIALS, show_progress=False)
    base.train_from_iterator(TRAIN, trainer)
    node = json.loads(base.to_str())
    vocab = {t: i for i, t in enumerate(HANDMADE_SPECIALS)}
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    for tok, _ in sorted(node["model"]["vocab"].items(), key=lambda kv: kv[1]):
        if tok not in vocab:
            vocab[tok] = len(vocab)
    merges = [tuple(m) if isinstance(m, list) else tuple(m.split(" ", 1)) for m in node["model"]["merges"]]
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
    t.add_tokens([AddedToken("dog", single_word=True), AddedToken("hello world", normalized=True),
                  AddedToken("Big Cat", normalized=True)])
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


def train_qwen_style():
    # The Qwen2 / Llama-3 layout: NFC, one Split with case-insensitive contractions, byte level.
    t = Tokenizer(models.BPE())
    t.normalizer = normalizers.NFC()
    pattern = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
               r"|\s*[\r\n]+|\s+(?!\S)|\s+")
    t.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(pattern), behavior="isolated"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])
    t.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=600, special_tokens=["<|endoftext|>", "<|im_start|>", "<|im_end|>"],
                                  show_progress=False, initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    t.train_from_iterator(TRAIN + CORPUS, trainer)
    t.post_processor = processors.ByteLevel(trim_offsets=False)
    t.add_tokens([AddedToken("<think>", normalized=False), AddedToken("</think>", normalized=False),
                  AddedToken("  ", normalized=False), AddedToken("ÉTÉ", normalized=False)])
    # Added tokens go through the byte-level decoder too, non-ASCII ones included.
    t.add_special_tokens([AddedToken("<|é|>", special=True)])
    return t


def train_unigram_byte_fallback():
    base = Tokenizer(models.Unigram())
    base.pre_tokenizer = pre_tokenizers.Metaspace(prepend_scheme="always", split=False)
    trainer = trainers.UnigramTrainer(vocab_size=250, special_tokens=HANDMADE_SPECIALS, unk_token="<unk>",
                                      show_progress=False)
    base.train_from_iterator(TRAIN, trainer)
    pieces = json.loads(base.to_str())["model"]["vocab"]
    floor = min(score for _, score in pieces) - 1.0
    vocab = [tuple(p) for p in pieces] + [("<0x%02X>" % b, floor) for b in range(256)]
    t = Tokenizer(models.Unigram(vocab, unk_id=0, byte_fallback=True))
    t.normalizer = normalizers.NFKD()
    t.pre_tokenizer = pre_tokenizers.Metaspace(prepend_scheme="always", split=False)
    t.decoder = decoders.Sequence([decoders.Metaspace(prepend_scheme="always", split=False),
                                   decoders.ByteFallback(), decoders.Fuse()])
    t.add_special_tokens([AddedToken(s, special=True, normalized=False) for s in HANDMADE_SPECIALS])
    return t


def train_word_regex():
    # Splits on \\w, whose Unicode meaning differs between regex engines; a word-level model
    # makes every piece boundary visible in the ids.
    t = Tokenizer(models.WordLevel(unk_token="<unk>"))
    t.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(r"\w+|[^\w\s]+|\s+"), behavior="isolated"),
        pre_tokenizers.Split(Regex(r"[\W_]"), behavior="merged_with_next"),
    ])
    trainer = trainers.WordLevelTrainer(vocab_size=400, special_tokens=["<unk>"], show_progress=False)
    t.train_from_iterator(TRAIN, trainer)
    return t


MARK_TEXTS = [
    "हिन्दी भाषा किताब", "বাংলা ভাষা", "a\u20dd b\u20de c\u0488\u0489", "ก\u0e31 ข\u0e34\u0e48",
    "Crème brûlée, naïve café, Ångström, Œuvre", "ಕನ್ನಡ ತೆಲುಗು తెలుగు", "e\u0301\u0302\u0903x",
]

CLEAN_TEXTS = [
    "noncharacters \uffff and \U0010ffff and \ufdd0 end", "unassigned \u0378 \u0380 \U000e0080 here",
    "controls \u0000\u0001\u0007 bell \u007f del \u200b zwsp \u00ad shy \ue000 private",
    "mixed \uffff\u0378x\uffffy", "tabs\tand\nnewlines\r\n stay spaces",
]


def train_wordpiece_strip_accents():
    # Every combining mark (Mn, Mc, Me) goes, where BERT's own stripping keeps Mc and Me.
    t = Tokenizer(models.WordPiece(unk_token="<unk>"))
    t.normalizer = normalizers.Sequence([normalizers.NFD(), normalizers.StripAccents(), normalizers.Lowercase()])
    t.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    t.decoder = decoders.WordPiece()
    trainer = trainers.WordPieceTrainer(vocab_size=400, special_tokens=HANDMADE_SPECIALS, show_progress=False)
    t.train_from_iterator(TRAIN + MARK_TEXTS, trainer)
    return t


def train_bert_clean_text():
    t = Tokenizer(models.WordPiece(unk_token="<unk>"))
    t.normalizer = normalizers.BertNormalizer(clean_text=True, handle_chinese_chars=True, strip_accents=True,
                                              lowercase=True)
    t.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    t.decoder = decoders.WordPiece()
    trainer = trainers.WordPieceTrainer(vocab_size=400, special_tokens=HANDMADE_SPECIALS, show_progress=False)
    t.train_from_iterator(TRAIN + MARK_TEXTS, trainer)
    return t


def train_unicode_escapes():
    # A split pattern written with \u escapes and Oniguruma's \h (a hex digit) and \s.
    t = Tokenizer(models.WordLevel(unk_token="<unk>"))
    t.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(r"[\u3000-\u303f\uff00-\uffef]|\h+|[^\s\h\u3000-\u303f]+|\s+"),
                             behavior="isolated"),
    ])
    trainer = trainers.WordLevelTrainer(vocab_size=400, special_tokens=["<unk>"], show_progress=False)
    t.train_from_iterator(TRAIN, trainer)
    return t


def train_bos_eos_same():
    t = Tokenizer(models.BPE())
    t.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    t.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=400, special_tokens=["<|endoftext|>"], show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    t.train_from_iterator(TRAIN, trainer)
    return t


# Folders whose tokenizer_config.json asks for BOS/EOS: the expected ids come from the same
# tokenizer with the post-processor those flags stand for.
FOLDER_CONFIGS = {
    "bos_eos_same": ({"add_bos_token": True, "add_eos_token": False, "bos_token": "<|endoftext|>",
                      "eos_token": "<|endoftext|>"}, "<|endoftext|> $A"),
}

EXTRA_TEXTS = {
    "wordpiece_strip_accents": MARK_TEXTS,
    "bert_clean_text": CLEAN_TEXTS + MARK_TEXTS,
    "unicode_escapes": ["ab12 CAFE 0x1F 東京。「引用」ｆｕｌｌ  \u3000 deadbeef xyz"],
}

HANDMADE = {
    "wordpiece_strip_accents": train_wordpiece_strip_accents,
    "bert_clean_text": train_bert_clean_text,
    "unicode_escapes": train_unicode_escapes,
    "bos_eos_same": train_bos_eos_same,
    "word_regex": train_word_regex,
    "unigram_byte_fallback": train_unigram_byte_fallback,
    "qwen_style": train_qwen_style,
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


ALPHABET = (list("aAbBzZ019 _-.,;:!?'\"()[]{}<>|/\\@#$%^&*+=~`") + [" ", "  ", "\n", "\t", "\r\n"] +
            list("éÉßøåçñüİıΣσς") + ["e\u0301", "\u0308", "\u200d", "\ufe0f"] +
            list("東京日本中国한국ไทยع") + ["😀", "👍🏽", "🇫🇷", "①", "²", "٣", "\u00a0", "\u3000", "ﬁ", "Ａ"] +
            ["'s", "'LL", "don't", "123456", "    ", "hello", "World"])


def fuzz_texts(tok, count=int(os.environ.get("FUZZ_COUNT", "60"))):
    rng = random.Random(int(os.environ.get("FUZZ_SEED", "4321")))
    specials = [a.content for a in tok.get_added_tokens_decoder().values()][:50]
    texts = []
    for _ in range(count):
        parts = [rng.choice(ALPHABET) for _ in range(rng.randrange(1, 40))]
        if specials and rng.random() < 0.3:
            parts.insert(rng.randrange(len(parts) + 1), rng.choice(specials))
        texts.append("".join(parts))
    return texts


def texts_for(tok):
    specials = [a.content for a in tok.get_added_tokens_decoder().values()]
    texts = list(CORPUS) + fuzz_texts(tok)
    # Every added token embedded in text, in groups so each text stays short.
    for i in range(0, len(specials), 40):
        group = specials[i:i + 40]
        texts.append("start " + " mid ".join(group) + " end")
        texts.append("".join(group) + "x" + group[0])
    return texts


def expected(tok, name=""):
    tok.no_truncation()
    tok.no_padding()
    cases = []
    texts = texts_for(tok)
    texts = texts + EXTRA_TEXTS.get(name, [])
    for text in texts:
        ids = tok.encode(text, add_special_tokens=True).ids
        plain = tok.encode(text, add_special_tokens=False).ids
        cases.append({
            "text": text,
            "ids": ids,
            "ids_no_special": plain,
            "decoded": tok.decode(ids, skip_special_tokens=False),
            "decoded_skip": tok.decode(ids, skip_special_tokens=True),
        })
    rng = random.Random(1234)
    size = tok.get_vocab_size(with_added_tokens=True)
    id_lists = [list(range(min(size, 300))), [rng.randrange(size) for _ in range(200)],
                [rng.randrange(min(size, 600)) for _ in range(200)]]
    decodes = [{"ids": ids, "decoded": tok.decode(ids, skip_special_tokens=False),
                "decoded_skip": tok.decode(ids, skip_special_tokens=True)} for ids in id_lists]
    return {"cases": cases, "decodes": decodes}


def main():
    out_dir = os.path.join(DATA, "expected")
    os.makedirs(out_dir, exist_ok=True)
    for name, build in HANDMADE.items():
        tok = build()
        os.makedirs(os.path.join(DATA, name), exist_ok=True)
        tok.save(os.path.join(DATA, name, "tokenizer.json"))
        if name in FOLDER_CONFIGS:
            config, _ = FOLDER_CONFIGS[name]
            with open(os.path.join(DATA, name, "tokenizer_config.json"), "w", encoding="utf-8") as f:
                json.dump(config, f, indent=1)
    paths = {name: os.path.join(DATA, name, "tokenizer.json") for name in HANDMADE}
    paths.update(REAL)
    for name, path in paths.items():
        if not os.path.exists(path):
            print("skipping", name, "(no", path + ")", file=sys.stderr)
            continue
        tok = Tokenizer.from_file(path)
        if name in FOLDER_CONFIGS:
            bos = FOLDER_CONFIGS[name][0]["bos_token"]
            tok.post_processor = processors.TemplateProcessing(
                single=FOLDER_CONFIGS[name][1], special_tokens=[(bos, tok.token_to_id(bos))])
        with open(os.path.join(out_dir, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(expected(tok, name), f, ensure_ascii=False, indent=0)
        print("wrote", name, file=sys.stderr)


if __name__ == "__main__":
    main()

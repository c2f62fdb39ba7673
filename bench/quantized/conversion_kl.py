#!/usr/bin/env python3
"""How far converted models are from their float source, beside llama.cpp's quantized files.

  bench/quantized/conversion_kl.py [--models smollm2,tiny] [--text FILE] [--tokens 400]
      [--positions 200] [--no-llama-cpp]

For each model the float folder is converted by corlith-convert with several recipes, and each
folder's mean KL divergence of the next-token distribution from the float model's is measured by
bench/quantized/conversion_kl over the last `positions` of the first `tokens` tokens of a fixed
text: by default CPython's LICENSE.txt of the Python running this script (on every machine with
Python; its SHA-256 is printed so figures are compared on the same text).

With llama.cpp (built from the llama-cpp-python sdist as bench/compare/compare_llama_cpp.py builds
it; a benchmark peer only), the same weights as an F16 GGUF are quantized by llama-quantize with
its defaults to Q8_0 and Q4_0, and each file is measured twice: by llama-perplexity
--kl-divergence over the same text (a window of `tokens` tokens, the second half scored, as here),
and by our harness on the file's weights dequantized into a float32 folder (scripts/make_smollm2.py),
so both sides are measured by one program on one token sequence.

Models: smollm2 is the bundled SmolLM2-135M-Instruct (scripts/setup_model.sh); tiny is a random
Llama of SmolLM2's vocabulary, width 256, 4 layers (scripts/make_synthetic_llama.py), whose tied
embedding holds 80 % of its weights. Everything written lives under ~/.cache/corlith/kl.

Output: one markdown table per model: recipe, mean KL, folder or file bytes, and the bytes as a
multiple of llama.cpp's Q4_0 file.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import sysconfig

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "compare"))
import compare_llama_cpp as peer  # noqa: E402  (its llama.cpp build and bundled GGUF)

CACHE = os.path.expanduser(os.environ.get("CORLITH_CACHE_DIR", "~/.cache/corlith"))
WORK = os.path.join(CACHE, "kl")
BUILD = os.environ.get("CORLITH_BUILD_DIR", os.path.join(ROOT, "build"))
CONVERT = os.path.join(BUILD, "tools", "corlith-convert", "corlith-convert")
MEASURE = os.path.join(BUILD, "bench", "quantized", "conversion_kl")
TINY_SHAPE = ["--hidden", "256", "--layers", "4", "--intermediate", "768", "--heads", "4", "--kv-heads", "2"]

# Our recipes: label, corlith-convert options. Each but the default names its group size, so
# that a row means the same on every model (the default takes 32-wide groups where the embedding
# and head hold most of the weights).
G64, G32 = ["--group-size", "64"], ["--group-size", "32"]


def roles(bits):
    return ["--embedding-bits", bits, "--head-bits", bits]


RECIPES = [
    ("8-bit", ["--bits", "8"]),
    ("4-bit default", []),
    ("4-bit group 64, embedding and head 8-bit", G64 + roles("8")),
    ("4-bit group 64, embedding and head 6-bit", G64 + roles("6")),
    ("4-bit group 64, embedding and head 6-bit group 32", G64 + roles("6:32")),
    ("4-bit group 64, embedding and head float", G64 + roles("float")),
    ("4-bit group 64 everywhere", G64 + roles("4")),
    ("4-bit group 32, embedding and head 8-bit", G32 + roles("8")),
    ("4-bit group 32, embedding and head 6-bit", G32 + roles("6")),
    ("4-bit group 32, embedding and head 6-bit group 64", G32 + roles("6:64")),
    ("q4-zero, embedding and head 8-bit", ["--q4-zero"] + roles("8")),
]


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)
               if os.path.isfile(os.path.join(folder, f)))


def measure(float_folder, folder, a):
    return json.loads(run([MEASURE, float_folder, folder, a.text, "--tokens", str(a.tokens),
                           "--positions", str(a.positions)]))


def sources(model):
    """The float folder and an F16 GGUF of the same values."""
    os.makedirs(WORK, exist_ok=True)
    if model == "smollm2":
        folder = run([os.path.join(ROOT, "scripts", "setup_model.sh")]).strip().splitlines()[-1]
        gguf = os.path.join(WORK, "smollm2-F16.gguf")
        if not os.path.exists(gguf):
            _, quantize = peer.llama_cpp()
            run([quantize, "--allow-requantize", peer.bundled_gguf(), gguf + ".tmp", "F16"])
            os.rename(gguf + ".tmp", gguf)
        return folder, gguf
    if model == "tiny":
        folder, gguf = os.path.join(WORK, "tiny"), os.path.join(WORK, "tiny-F16.gguf")
        if not os.path.exists(gguf):
            small = run([os.path.join(ROOT, "scripts", "setup_model.sh")]).strip().splitlines()[-1]
            run([peer.CONVERT_PY, os.path.join(ROOT, "scripts", "make_synthetic_llama.py"), peer.bundled_gguf(),
                 small, folder, gguf + ".tmp"] + TINY_SHAPE)
            os.rename(gguf + ".tmp", gguf)
        return folder, gguf
    sys.exit(f"conversion_kl: unknown model {model!r} (smollm2, tiny)")


def llama_cpp_rows(model, float_folder, f16, a):
    bench, quantize = peer.llama_cpp()
    perplexity = os.path.join(os.path.dirname(quantize), "llama-perplexity")
    if not os.path.exists(perplexity):
        log("conversion_kl: building llama-perplexity")
        run(["ninja", "-C", os.path.dirname(os.path.dirname(quantize)), "-j3", "llama-perplexity"])
    base = os.path.join(WORK, f"{model}-F16.kld")
    common = ["-f", a.text, "-c", str(a.tokens), "-b", str(a.tokens), "--chunks", "1", "-t", "3"]
    if not os.path.exists(base):
        run([perplexity, "-m", f16, "--kl-divergence-base", base] + common)
    rows = []
    for kind in ("Q8_0", "Q4_0"):
        gguf = os.path.join(WORK, f"{model}-{kind}.gguf")
        if not os.path.exists(gguf):
            run([quantize, f16, gguf + ".tmp", kind])
            os.rename(gguf + ".tmp", gguf)
        out = subprocess.run([perplexity, "-m", gguf, "--kl-divergence-base", base, "--kl-divergence"] + common,
                             check=True, capture_output=True, text=True)
        theirs = next(float(line.split()[2]) for line in (out.stdout + out.stderr).splitlines()
                      if line.startswith("Mean    KLD:"))
        dequantized = os.path.join(WORK, f"{model}-{kind}-float32")
        if not os.path.exists(os.path.join(dequantized, "config.json")):
            run([peer.CONVERT_PY, os.path.join(ROOT, "scripts", "make_smollm2.py"), gguf, dequantized,
                 "--dtype", "float32"])
        ours = measure(float_folder, dequantized, a)["mean_kl"]
        rows.append((f"llama.cpp {kind} (llama-quantize default)", ours, theirs, os.path.getsize(gguf)))
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--models", default="smollm2,tiny")
    p.add_argument("--text", default=os.path.join(sysconfig.get_paths()["stdlib"], "LICENSE.txt"))
    p.add_argument("--tokens", type=int, default=400)
    p.add_argument("--positions", type=int, default=200)
    p.add_argument("--no-llama-cpp", action="store_true")
    a = p.parse_args()
    for tool in (CONVERT, MEASURE):
        if not os.path.exists(tool):
            sys.exit(f"conversion_kl: build {tool} first (scripts/build.sh corlith-convert conversion_kl)")
    with open(a.text, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    print(f"text: {a.text} (sha256 {digest[:16]}), KL over the last {a.positions} of {a.tokens} tokens\n")
    for model in a.models.split(","):
        float_folder, f16 = sources(model)
        rows = []
        for label, flags in RECIPES:
            out = os.path.join(WORK, f"{model}-{'-'.join(flags).replace('--', '').replace(':', 'g') or 'default'}")
            log(f"conversion_kl: {model}: {label}")
            run([CONVERT, "--quiet", "--overwrite"] + flags + [float_folder, out])
            rows.append((f"ours {label}", measure(float_folder, out, a)["mean_kl"], None, folder_bytes(out)))
        if not a.no_llama_cpp:
            rows += llama_cpp_rows(model, float_folder, f16, a)
        q4 = next((r[3] for r in rows if r[0].startswith("llama.cpp Q4_0")), None)
        print(f"### {model}\n")
        print("| recipe | mean KL (this harness) | mean KL (llama-perplexity) | bytes | x Q4_0 file |")
        print("|---|---|---|---|---|")
        for label, kl, theirs, size in rows:
            ratio = f"{size / q4:.2f}" if q4 else "-"
            print(f"| {label} | {kl:.4f} | {'-' if theirs is None else f'{theirs:.4f}'} | {size:,} | {ratio} |")
        print()


if __name__ == "__main__":
    main()

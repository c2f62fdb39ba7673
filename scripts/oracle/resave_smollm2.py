"""The bundled SmolLM2-135M folder as the installed transformers writes it again.

Loads the bundled folder (scripts/setup_model.sh) with transformers, saves model and tokenizer
with save_pretrained into a temporary folder, and copies the files it wrote, all but the weights,
into tests/bridge_model/data/smollm2_transformers5/. The weights it writes are checked to be the
bundled file byte for byte, so the test links the bundled weights beside these files.

Run with the oracle venv: python scripts/oracle/resave_smollm2.py [bundled folder]
"""
import filecmp
import os
import pathlib
import shutil
import sys
import tempfile

from transformers import AutoModelForCausalLM, AutoTokenizer

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "tests/bridge_model/data/smollm2_transformers5"


def main():
    source = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.expanduser("~/.cache/corlith/models/smollm2-135m-instruct"))
    with tempfile.TemporaryDirectory() as tmp:
        model = AutoModelForCausalLM.from_pretrained(source, dtype="auto")
        AutoTokenizer.from_pretrained(source).save_pretrained(tmp)
        model.save_pretrained(tmp)
        if not filecmp.cmp(pathlib.Path(tmp) / "model.safetensors", source / "model.safetensors",
                           shallow=False):
            sys.exit("the re-saved weights differ from the bundled file")
        if OUT.exists():
            shutil.rmtree(OUT)
        OUT.mkdir(parents=True)
        for f in sorted(pathlib.Path(tmp).iterdir()):
            if f.name != "model.safetensors":
                shutil.copy(f, OUT / f.name)
                print(f.name)


if __name__ == "__main__":
    main()

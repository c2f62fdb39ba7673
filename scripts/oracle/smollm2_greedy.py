"""Greedy continuations of the bundled SmolLM2-135M folder (scripts/setup_model.sh) from the
`transformers` package on PyTorch's CPU, in float32: five chat conversations rendered with the
folder's chat template (generation prompt added), 48 new tokens at most, stopping at the
end-of-sequence token (which is not recorded).

Run with the oracle venv: python scripts/oracle/smollm2_greedy.py [folder]
"""
import json
import pathlib
import sys

import torch

torch.set_num_threads(2)
from transformers import AutoModelForCausalLM, AutoTokenizer

ROOT = pathlib.Path(__file__).resolve().parents[2]
folder = sys.argv[1] if len(sys.argv) > 1 else str(pathlib.Path.home() / ".cache/corlith/models/smollm2-135m-instruct")
MAX_NEW = 48

CONVERSATIONS = [
    [{"role": "user", "content": "What is the capital of France?"}],
    [{"role": "user", "content": "Write a haiku about the sea."}],
    [{"role": "system", "content": "You are a terse assistant. Answer in one sentence."},
     {"role": "user", "content": "Why is the sky blue?"}],
    [{"role": "user", "content": "List three primary colors."},
     {"role": "assistant", "content": "Red, yellow and blue."},
     {"role": "user", "content": "Which one is the warmest?"}],
    [{"role": "user", "content": "Explain recursion to a child, with an example in Python."}],
]

tokenizer = AutoTokenizer.from_pretrained(folder)
model = AutoModelForCausalLM.from_pretrained(folder, dtype=torch.float32)
model.eval()
eos = model.generation_config.eos_token_id
eos = set(eos if isinstance(eos, list) else [eos])

cases = []
for messages in CONVERSATIONS:
    prompt = tokenizer.apply_chat_template(messages, add_generation_prompt=True, tokenize=True,
                                           enable_thinking=False, return_dict=False)
    if isinstance(prompt, dict) or hasattr(prompt, "input_ids"):
        prompt = prompt["input_ids"]
    with torch.no_grad():
        out = model.generate(torch.tensor([prompt]), attention_mask=torch.ones(1, len(prompt), dtype=torch.long),
                             max_new_tokens=MAX_NEW, do_sample=False, temperature=None, top_p=None, top_k=None)
    new = out[0][len(prompt):].tolist()
    stopped = bool(new) and new[-1] in eos
    if stopped:
        new = new[:-1]
    cases.append({
        "messages": messages,
        "prompt_ids": prompt,
        "ids": new,
        "stopped": stopped,
        "text": tokenizer.decode(new),
    })
    print(len(prompt), len(new), stopped, repr(tokenizer.decode(new))[:80])

target = ROOT / "tests/bridge_model/data/smollm2_greedy.json"
target.write_text(json.dumps({"max_tokens": MAX_NEW, "cases": cases}, indent=1, ensure_ascii=False) + "\n")
print(target)

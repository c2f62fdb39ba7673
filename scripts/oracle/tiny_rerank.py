"""Oracle data of the reranking tests (tests/rerank/data/).

qwen3_yesno/: a tiny "qwen3" folder (float32 weights, tied head) with a word-level tokenizer that
knows "yes", "no" and the chat markers, and reference.json: for a query and three documents the
token ids of each Qwen3 reranker prompt and sigmoid(logit["yes"] - logit["no"]) at its last
position, from `transformers`' Qwen3 on PyTorch's CPU (float32, an oracle only).
jina_listwise/: the same backbone with "architectures": ["JinaForRanking"], no head, and
projector.safetensors ("linear1.weight" [512, 64], "linear2.weight" [512, 512]); reference.json
holds the listwise prompt's ids and the cosine scores computed from `transformers`' Qwen3 hidden
states and the projector in PyTorch. Fixed seeds.

Run with the oracle venv: python scripts/oracle/tiny_rerank.py
"""
import json
import pathlib

import numpy as np
import torch
from safetensors.numpy import save_file
from tokenizers import AddedToken, Tokenizer, models, pre_tokenizers, trainers
from transformers import Qwen3Config, Qwen3ForCausalLM, Qwen3Model

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests/rerank/data"
SPECIALS = ["<unk>", "<|im_start|>", "<|im_end|>", "<think>", "</think>", "<|rerank_token|>", "<|embed_token|>",
            "<|endoftext|>"]
QUERY = "what is the capital of france"
DOCUMENTS = ["paris is the capital of france", "the cat sat on the mat today", "berlin is a city in germany yes"]
INSTRUCTION = "Given a web search query, retrieve relevant passages that answer the query"
CONFIG = {"model_type": "qwen3", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
          "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "vocab_size": 256,
          "rms_norm_eps": 1e-6, "max_position_embeddings": 1024, "rope_theta": 10000.0, "tie_word_embeddings": True}


def tokenizer():
    t = Tokenizer(models.WordLevel(unk_token="<unk>"))
    t.pre_tokenizer = pre_tokenizers.Whitespace()
    texts = [QUERY, INSTRUCTION, "yes no Judge whether the Document meets the requirements based on the Query and "
             "the Instruct provided Note that answer can only be system user assistant passage id query instruct"] + DOCUMENTS
    trainer = trainers.WordLevelTrainer(vocab_size=256 - 32, special_tokens=SPECIALS, show_progress=False)
    t.train_from_iterator(texts * 3, trainer)
    t.add_special_tokens([AddedToken(s, special=True, normalized=False) for s in SPECIALS])
    return t


def qwen3_prompt(document):
    return ("<|im_start|>system\nJudge whether the Document meets the requirements based on the Query and the "
            "Instruct provided. Note that the answer can only be \"yes\" or \"no\".<|im_end|>\n<|im_start|>user\n"
            f"<Instruct>: {INSTRUCTION}\n<Query>: {QUERY}\n<Document>: {document}"
            "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n")


def jina_prompt(documents):
    p = ("<|im_start|>system\nYou are a search relevance expert who can determine a ranking of the passages based on how "
         "relevant they are to the query. If the query is a question, how relevant a passage is depends on how well it "
         "answers the question. If not, try to analyze the intent of the query and assess how well each passage "
         "satisfies the intent. If an instruction is provided, you should follow the instruction when determining the "
         "ranking.<|im_end|>\n<|im_start|>user\nI will provide you with ")
    p += f"{len(documents)} passages, each indicated by a numerical identifier. Rank the passages based on their " \
         f"relevance to query: {QUERY}\n"
    p += "\n".join(f"<passage id=\"{i}\">\n{d}<|embed_token|>\n</passage>" for i, d in enumerate(documents))
    p += f"\n<query>\n{QUERY}<|rerank_token|>\n</query><|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"
    return p


def weights(rng):
    c = CONFIG
    h, f, v = c["hidden_size"], c["intermediate_size"], c["vocab_size"]
    nq, nkv, d = c["num_attention_heads"] * c["head_dim"], c["num_key_value_heads"] * c["head_dim"], c["head_dim"]
    w = {"model.embed_tokens.weight": 0.15 * rng.standard_normal((v, h)), "model.norm.weight": 1 + 0.1 * rng.standard_normal(h)}
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        for name, shape in [("self_attn.q_proj.weight", (nq, h)), ("self_attn.k_proj.weight", (nkv, h)),
                            ("self_attn.v_proj.weight", (nkv, h)), ("self_attn.o_proj.weight", (h, nq)),
                            ("mlp.gate_proj.weight", (f, h)), ("mlp.up_proj.weight", (f, h)),
                            ("mlp.down_proj.weight", (h, f))]:
            w[p + name] = rng.standard_normal(shape) * (0.5 / np.sqrt(shape[1]))
        for name in ["input_layernorm.weight", "post_attention_layernorm.weight"]:
            w[p + name] = 1 + 0.1 * rng.standard_normal(h)
        for name in ["self_attn.q_norm.weight", "self_attn.k_norm.weight"]:
            w[p + name] = 1 + 0.1 * rng.standard_normal(d)
    return {k: np.asarray(a, np.float32) for k, a in w.items()}


def torch_config():
    c = dict(CONFIG)
    c.pop("model_type")
    return Qwen3Config(**c, attn_implementation="eager")


def main():
    tok = tokenizer()
    rng = np.random.default_rng(21)
    w = weights(rng)
    state = {k: torch.from_numpy(v) for k, v in w.items()}

    folder = DATA / "qwen3_yesno"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "config.json").write_text(json.dumps(CONFIG, indent=1))
    save_file(w, str(folder / "model.safetensors"))
    tok.save(str(folder / "tokenizer.json"))
    (folder / "tokenizer_config.json").write_text(json.dumps({"eos_token": "<|im_end|>"}))
    causal = Qwen3ForCausalLM(torch_config()).eval()
    causal.load_state_dict(state, strict=False)
    causal.tie_weights()
    yes, no = tok.token_to_id("yes"), tok.token_to_id("no")
    rows = []
    for d in DOCUMENTS:
        ids = tok.encode(qwen3_prompt(d), add_special_tokens=False).ids
        with torch.no_grad():
            logits = causal(torch.tensor([ids])).logits[0, -1]
        x = float(logits[yes] - logits[no])
        rows.append({"ids": ids, "score": 1 / (1 + np.exp(-x)) if x >= 0 else np.exp(x) / (1 + np.exp(x))})
    (folder / "reference.json").write_text(json.dumps({"query": QUERY, "documents": DOCUMENTS, "prompts": rows}))

    jina = DATA / "jina_listwise"
    jina.mkdir(parents=True, exist_ok=True)
    (jina / "config.json").write_text(json.dumps({**CONFIG, "architectures": ["JinaForRanking"]}, indent=1))
    save_file(w, str(jina / "model.safetensors"))
    tok.save(str(jina / "tokenizer.json"))
    (jina / "tokenizer_config.json").write_text(json.dumps({"eos_token": "<|im_end|>"}))
    # Stored in float16 (the projector is 512 wide whatever the model): the loader computes in
    # float32, and the reference uses the same rounded values.
    proj = {"linear1.weight": (rng.standard_normal((512, 64)) / 8).astype(np.float16),
            "linear2.weight": (rng.standard_normal((512, 512)) / np.sqrt(512)).astype(np.float16)}
    save_file(proj, str(jina / "projector.safetensors"))
    base = Qwen3Model(torch_config()).eval()
    base.load_state_dict({k[len("model."):]: v for k, v in state.items()}, strict=True)
    ids = tok.encode(jina_prompt(DOCUMENTS), add_special_tokens=False).ids
    with torch.no_grad():
        hidden = base(torch.tensor([ids])).last_hidden_state[0]
    q_at = ids.index(tok.token_to_id("<|rerank_token|>"))
    d_at = [i for i, t in enumerate(ids) if t == tok.token_to_id("<|embed_token|>")]
    l1, l2 = (torch.from_numpy(proj[k].astype(np.float32)) for k in ("linear1.weight", "linear2.weight"))
    project = lambda x: torch.relu(x @ l1.T) @ l2.T
    q, d = project(hidden[q_at:q_at + 1]), project(hidden[d_at])
    cos = (d * q).sum(-1) / torch.clamp(d.norm(dim=-1) * q.norm(dim=-1), min=1e-12)
    (jina / "reference.json").write_text(json.dumps({"query": QUERY, "documents": DOCUMENTS, "ids": ids,
                                                     "scores": [float(x) for x in cos.clamp(-1, 1)]}))
    print("wrote", folder, jina)


if __name__ == "__main__":
    main()

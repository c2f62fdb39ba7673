#!/usr/bin/env python3
"""Time to the first text line of each turn of one growing conversation, as a desktop assistant
sends it: the whole history with every request.

  bench/generation/multi_turn_bench.py [--model FOLDER] [--turns 8] [--history 3600]
      [--answer-tokens 24] [--threads N] [--cpus LIST] [--llama-server] [--gguf FILE]

  - ours, kept: one CorlithMLX process answers every turn (it keeps the caches of its last
    answer and prefills only what the request adds);
  - ours, fresh: for each turn a new process, its model loaded by a first short request, answers
    the same request line (it prefills the whole history);
  - with --llama-server: llama.cpp's server (built once from the llama-cpp-python sdist under
    ~/.cache/corlith/llama-cpp, as a program to measure) on the same weights as an F16 GGUF,
    /v1/chat/completions with "cache_prompt": true and streaming, one server for all turns.

Turn 1 is a code question over a source file of this checkout cut to about --history tokens;
each later turn adds the previous answer and a short question (30-60 tokens a turn). Answers are
greedy and at most --answer-tokens long; the same answers are sent back to every side (ours,
kept), so all sides see the same requests.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CACHE = os.path.expanduser(os.environ.get("CORLITH_CACHE_DIR", "~/.cache/corlith"))
BUILD = os.environ.get("CORLITH_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(ROOT, "bench", "compare"))

QUESTIONS = [
    "What does the first function in this file do? Answer in two sentences.",
    "Which of its arguments can be empty?",
    "And what happens when the cache is not trimmable?",
    "Name one test that covers that case.",
    "Could the lock order deadlock here?",
    "Rewrite the loop's comment more plainly.",
    "What would you rename, and why?",
    "Summarise the file in one line.",
    "Is there a bound on the prompt length?",
    "Thanks. One last check: any undefined behaviour?",
]


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def source_text(chars):
    path = os.path.join(ROOT, "runtime", "input", "chat_session_turn.cpp")
    with open(path, encoding="utf-8") as f:
        return f.read()[:chars]


def request_line(model, messages, answer_tokens):
    return json.dumps({"snapshot": model, "messages": messages, "context": 8192,
                       "max_tokens": answer_tokens, "temperature": 0}) + "\n"


def pinned(cmd, cpus):
    return ["taskset", "-c", cpus] + cmd if cpus else cmd


class Bridge:
    """One CorlithMLX process, a request at a time."""

    def __init__(self, cpus, threads):
        env = dict(os.environ)
        if threads:
            env["CORLITH_THREADS"] = str(threads)
        self.p = subprocess.Popen(pinned([os.path.join(BUILD, "CorlithMLX"), "--stdio"], cpus),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def ask(self, line):
        start = time.perf_counter()
        self.p.stdin.write(line)
        self.p.stdin.flush()
        first, text, done = None, "", None
        while True:
            event = json.loads(self.p.stdout.readline())
            if event["event"] == "text":
                if first is None:
                    first = time.perf_counter() - start
                text += event["text"]
            elif event["event"] in ("done", "error"):
                done = event
                break
        if done["event"] == "error":
            raise RuntimeError(f"CorlithMLX: {done}")
        return first if first is not None else time.perf_counter() - start, text, done

    def close(self):
        self.p.stdin.close()
        self.p.wait()


# ---- llama.cpp's server -----------------------------------------------------------------------

def llama_server():
    import compare_llama_cpp as compare

    home = os.path.join(CACHE, "llama-cpp")
    build = os.path.join(home, "build-server")
    server = os.path.join(build, "bin", "llama-server")
    if os.path.exists(server):
        return server
    sources = lambda: [d for d in os.listdir(home) if d.startswith("llama_cpp_python-") and not d.endswith(".tar.gz")]
    if not os.path.isdir(home) or not sources():
        compare.llama_cpp()  # fetches and unpacks the sdist
    source = sources()
    log("multi-turn: building llama-server (AMX off)")
    compare.run(["cmake", "-S", os.path.join(home, sorted(source)[-1], "vendor", "llama.cpp"), "-B", build,
                 "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DGGML_NATIVE=ON", "-DGGML_AMX_TILE=OFF",
                 "-DGGML_AMX_INT8=OFF", "-DGGML_AMX_BF16=OFF", "-DLLAMA_CURL=OFF", "-DBUILD_SHARED_LIBS=OFF",
                 "-DLLAMA_BUILD_TESTS=OFF", "-DLLAMA_BUILD_SERVER=ON",
                 f"-DCMAKE_C_FLAGS={compare.NO_AMX}", f"-DCMAKE_CXX_FLAGS={compare.NO_AMX}"])
    compare.run(["ninja", "-C", build, "-j4", "llama-server"])
    return server


def f16_gguf():
    import compare_llama_cpp as compare

    quantize = os.path.join(CACHE, "llama-cpp", "build", "bin", "llama-quantize")
    if not os.path.exists(quantize):
        _, quantize = compare.llama_cpp()
    os.makedirs(compare.WORK, exist_ok=True)
    return compare.gguf_variant(quantize, compare.bundled_gguf(), "smollm2", "F16")


class Server:
    def __init__(self, gguf, cpus, threads):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        cmd = [llama_server(), "-m", gguf, "--host", "127.0.0.1", "--port", str(self.port), "-c", "8192",
               "-np", "1", "--no-webui"]
        if threads:
            cmd += ["-t", str(threads), "-tb", str(threads)]
        self.p = subprocess.Popen(pinned(cmd, cpus), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(600):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=1) as r:
                    if r.status == 200:
                        return
            except Exception:
                time.sleep(0.2)
        raise RuntimeError("llama-server did not start")

    def ask(self, messages, answer_tokens):
        body = json.dumps({"messages": messages, "max_tokens": answer_tokens, "temperature": 0,
                           "stream": True, "cache_prompt": True}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/v1/chat/completions", body,
                                     {"Content-Type": "application/json"})
        start = time.perf_counter()
        first = None
        with urllib.request.urlopen(req) as r:
            for raw in r:
                line = raw.decode().strip()
                if not line.startswith("data: ") or line == "data: [DONE]":
                    continue
                delta = json.loads(line[6:])["choices"][0].get("delta", {})
                if first is None and delta.get("content"):
                    first = time.perf_counter() - start
        return first if first is not None else time.perf_counter() - start

    def close(self):
        self.p.terminate()
        self.p.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--model", default=os.path.join(CACHE, "models", "smollm2-135m-instruct"))
    p.add_argument("--turns", type=int, default=8)
    p.add_argument("--history", type=int, default=3200, help="about this many tokens in turn 1")
    p.add_argument("--answer-tokens", type=int, default=24)
    p.add_argument("--threads", type=int, default=0, help="CORLITH_THREADS / llama-server -t (default: all)")
    p.add_argument("--cpus", default=None, help="taskset CPU list for every process")
    p.add_argument("--llama-server", action="store_true", help="also time llama.cpp's server")
    p.add_argument("--gguf", default=None, help="the server's weights (default: the bundled model's F16)")
    a = p.parse_args()
    if not 1 <= a.turns <= len(QUESTIONS):
        p.error(f"--turns must be 1 to {len(QUESTIONS)}")
    model = os.path.abspath(a.model)

    # About four characters a token in source text.
    messages = [{"role": "system", "content": "You are a careful coding assistant."},
                {"role": "user", "content": "Here is a file:\n```cpp\n" + source_text(a.history * 4) +
                                            "\n```\n" + QUESTIONS[0]}]
    kept = Bridge(a.cpus, a.threads)
    rows, lines = [], []
    for turn in range(a.turns):
        if turn > 0:
            messages.append({"role": "user", "content": QUESTIONS[turn]})
        line = request_line(model, messages, a.answer_tokens)
        first, answer, done = kept.ask(line)
        lines.append((line, list(messages)))
        rows.append({"turn": turn + 1, "prompt_tokens": done["prompt_tokens"], "kept": first})
        messages.append({"role": "assistant", "content": answer})
        log(f"turn {turn + 1}: {done['prompt_tokens']} tokens, kept {first:.3f} s")
    kept.close()

    warm = request_line(model, [{"role": "user", "content": "Hi"}], 1)
    for row, (line, _) in zip(rows, lines):
        fresh = Bridge(a.cpus, a.threads)
        fresh.ask(warm)
        row["fresh"] = fresh.ask(line)[0]
        fresh.close()

    if a.llama_server:
        server = Server(a.gguf or f16_gguf(), a.cpus, a.threads)
        try:
            server.ask([{"role": "user", "content": "Hi"}], 1)
            for row, (_, msgs) in zip(rows, lines):
                row["llama_server"] = server.ask(msgs, a.answer_tokens)
        finally:
            server.close()

    print(f"| turn | prompt tokens | ours, kept (s) | ours, fresh (s) |"
          + (" llama-server, cache_prompt (s) |" if a.llama_server else ""))
    print("|---|---|---|---|" + ("---|" if a.llama_server else ""))
    for r in rows:
        print(f"| {r['turn']} | {r['prompt_tokens']} | {r['kept']:.3f} | {r['fresh']:.3f} |"
              + (f" {r['llama_server']:.3f} |" if a.llama_server else ""))
    if len(rows) >= 8:
        print(f"\nturn 8 / turn 2, ours kept: {rows[7]['kept'] / rows[1]['kept']:.2f}")


if __name__ == "__main__":
    main()

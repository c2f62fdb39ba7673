#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora under fuzz/corpus/<target>/ from the tests' fixtures
and small hand-written cases. Plain Python; the prompt-cache seeds come from
fuzz/prompt_cache_seeds.cpp (built in the fuzz build folder) and are left alone here."""
import json
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def compact(path):
    with open(path, encoding="utf-8") as f:
        return json.dumps(json.load(f), ensure_ascii=False, separators=(",", ":"))


def mlx_request():
    base = {"snapshot": "/models/m", "messages": [{"role": "user", "content": "Hi"}],
            "context": 4096, "max_tokens": 64}
    put("mlx_request", "valid", json.dumps(base) + "\n")
    tools = dict(base, tools=[{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}],
                 temperature=0.5)
    put("mlx_request", "tools", json.dumps(tools) + "\r\n" + json.dumps(base))
    put("mlx_request", "bad_fields", '{"snapshot":"rel","messages":[],"context":1.5,"max_tokens":"9"}\n'
        '{"snapshot":"/x","messages":[1],"context":511,"max_tokens":4097}\nnot json\n\n')
    put("mlx_request", "invalid_utf8", b'{"snapshot":"/\xff\xfe","messages":[{"content":"\xc3"}],'
        b'"context":512,"max_tokens":1}\n')
    # Numbers the checks read loosely: whole doubles and booleans, and a whole double too big.
    put("mlx_request", "loose_numbers", '{"snapshot":"/m","messages":[{}],"context":2048.0,"max_tokens":true}\n'
        '{"snapshot":"/m","messages":[{}],"context":1e300,"max_tokens":false}\n')


def apple_request():
    user = {"messages": [{"role": "user", "content": "Hi"}]}
    put("apple_request", "user", json.dumps(user) + "\n")
    full = {"session_id": "s", "messages": [{"role": "system", "content": "Be brief."},
                                            {"role": "user", "content": "Weather?"}],
            "max_tokens": 512, "context": 4096, "temperature": 0.2,
            "tools": [{"name": "weather", "description": "Weather by city",
                       "parameters": {"type": "object", "properties": {"city": {"type": "string"}},
                                      "required": ["city"]}}]}
    put("apple_request", "session_tools", json.dumps(full) + "\n" + json.dumps(dict(full, messages=[
        {"role": "tool", "tool_call_id": "c1", "content": "sunny"}])) + "\n")
    schema = dict(user, response_format={"type": "json_schema", "json_schema": {"name": "R", "schema": {
        "type": "object", "properties": {"a": {"type": "array", "items": {"type": "integer"}},
                                         "b": {"type": "string", "enum": ["x", "y"]}}}}})
    put("apple_request", "schema", json.dumps(schema) + "\n")
    put("apple_request", "junk", "not json\n{}\n[]\n{\"messages\":5}\n")
    # The script's second turn calls "weather": a second request that offers it reaches the tool.
    weather = [{"name": "weather", "description": "Weather by city", "parameters": {
        "type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}]
    put("apple_request", "tool_turn", json.dumps(user) + "\n" + json.dumps(dict(user, tools=weather)) + "\n")
    # Guided generation takes its schema under "schema".
    put("apple_request", "schema_key", json.dumps(dict(user, schema={"type": "object", "properties": {
        "a": {"type": "array", "items": {"type": "integer"}, "minItems": 1, "maxItems": 3},
        "b": {"type": "string", "enum": ["x", "y"]}, "c": {"type": "number"}}, "required": ["a"]})) + "\n")


def json_seeds():
    put("json", "object", '{"a":[1,-2.5e3,true,null,"\\u00e9\\ud83d\\ude00"],"b":{"c":""}}')
    put("json", "json5", "// c\n{a:1, 'b':'x\\\n', c:[0x1F, .5, +3, Infinity, NaN,], /* d */}")
    put("json", "fragment", '"just a string"')
    put("json", "deep", "[" * 600 + "]" * 600)
    put("json", "numbers", "[9223372036854775807,-9223372036854775808,9223372036854775808,1e308,1e-400,0.1]")


def model_config():
    put("model_config", "quantized", json.dumps({
        "model_type": "llama", "eos_token_id": [2, 3],
        "quantization": {"group_size": 64, "bits": 4, "mode": "affine",
                         "model.embed_tokens": {"group_size": 32, "bits": 8}, "lm_head": False},
        "text_config": {"eos_token_id": 7}}))
    put("model_config", "generation", json.dumps({"eos_token_id": 1, "stop_strings": ["<|end|>"],
                                                  "stop": "###", "temperature": 0.7}))
    put("model_config", "tokenizer_config", json.dumps({
        "bos_token": "<s>", "eos_token": {"content": "</s>", "lstrip": False}, "add_bos_token": True,
        "additional_special_tokens": ["<a>"],
        "chat_template": [{"name": "default", "template": "{{ x }}"}, {"name": "tool_use", "template": "t"}]}))
    put("model_config", "json5", "{model_type: 'qwen2', eos_token_id: 151645.0, quantization: {group_size: 64, bits: 4,},}")
    data = os.path.join(ROOT, "tests", "models", "data")
    for dirpath, _, files in os.walk(data):
        for f in files:
            if f in ("config.json", "generation_config.json", "tokenizer_config.json"):
                p = os.path.join(dirpath, f)
                if os.path.getsize(p) < 16384:
                    put("model_config", os.path.basename(dirpath) + "_" + f, compact(p))


def safetensors_file(tensors, metadata=None, pad=0, raw_header=None):
    header = {}
    data = b""
    for name, (dtype, shape, payload) in tensors.items():
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(payload)]}
        data += payload
    if metadata is not None:
        header["__metadata__"] = metadata
    text = raw_header if raw_header is not None else json.dumps(header, separators=(",", ":"))
    text = text.encode() + b" " * pad
    return struct.pack("<Q", len(text)) + text + data


def safetensors_seeds():
    f32 = struct.pack("<4f", 1, 2, 3, 4)
    put("safetensors_header", "two", safetensors_file({
        "model.embed_tokens.weight": ("F32", [2, 2], f32), "lm_head.scales": ("BF16", [2], b"\0\0\0\0")},
        metadata={"format": "mlx"}, pad=3))
    put("safetensors_header", "empty_tensor", safetensors_file({"a": ("I8", [0, 3], b"")}))
    put("safetensors_header", "u32", safetensors_file({"q": ("U32", [1, 2], b"\1\0\0\0\2\0\0\0")}))
    put("safetensors_header", "overlap", safetensors_file({}, raw_header=json.dumps({
        "a": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]},
        "b": {"dtype": "U8", "shape": [2], "data_offsets": [2, 4]}})) + b"abcd")


def weight_index():
    put("weight_index", "complete", json.dumps({"metadata": {"total_size": 10}, "weight_map": {
        "a.weight": "model-00001-of-00002.safetensors", "b.weight": "model-00001-of-00002.safetensors"}}))
    put("weight_index", "stale", json.dumps({"weight_map": {"a": "model-00002-of-00002.safetensors"}}))
    put("weight_index", "bad", '{"weight_map": {"a": 3}}')


def tokenizer_seeds():
    data = os.path.join(ROOT, "tests", "tokenizer", "data")
    texts = ["Hello, world! 123  tabs\tand\nnew lines", "héllo 😀 日本語 <s> </s> [UNK]",
             "  leading spaces and ... punctuation!!", "\u0000\uffff\u200d"]
    for i, name in enumerate(sorted(os.listdir(data))):
        p = os.path.join(data, name, "tokenizer.json")
        if not os.path.exists(p) or os.path.getsize(p) > 40000:
            continue
        put("tokenizer", name, compact(p).encode() + b"\0" + texts[i % len(texts)].encode())


def chat_template_seeds():
    data = os.path.join(ROOT, "tests", "jinja", "data", "templates")
    for f in sorted(os.listdir(data)):
        with open(os.path.join(data, f), "rb") as fh:
            put("chat_template", f.replace(".jinja", ""), fh.read())
    with open(os.path.join(ROOT, "tests", "jinja", "data", "snippets.json"), encoding="utf-8") as fh:
        snippets = json.load(fh)
    for i, entry in enumerate(snippets):
        source, context = entry[0], entry[1] if len(entry) > 1 else None
        blob = source.encode()
        if isinstance(context, dict) and context:
            blob += b"\0" + json.dumps(context).encode()
        put("chat_template", "snippet_%02d" % i, blob)


FORMATS = ["json", "lfm2", "xml_function", "qwen3_5", "glm4", "gemma", "gemma4", "kimi_k2",
           "minimax_m2", "tamrel", "mistral", "llama3", "gpt_oss"]


def tool_call_seeds():
    q = '<|"|>'
    samples = {
        "json": ['Sure. <tool_call>{"name": "get_weather", "arguments": {"city": "Paris", "days": 3}}</tool_call> done',
                 '{"name": "run", "arguments": {"cmd": "ls", "opts": {"a": [1, {"x": null}]}}}'],
        "lfm2": ["<|tool_call_start|>[get_weather(city='Paris', days=3)]<|tool_call_end|>",
                 "<|tool_call_start|>[a()]<|tool_call_end|> text <|tool_call_start|>[b(), c()]<|tool_call_end|>"],
        "xml_function": ["<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>"],
        "qwen3_5": ["<tool_call>\n<function=run>\n<parameter=opts>\n{\"a\": 1}\n</parameter>\n</function>\n</tool_call>"],
        "glm4": ["<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Paris</arg_value>\n</tool_call>"],
        "gemma": ["<start_function_call>call:get_weather{city:<escape>Paris<escape>,days:3}<end_function_call>"],
        "gemma4": ["<|tool_call>call:get_weather{city:" + q + "Paris" + q + ",days:3}<tool_call|>"],
        "kimi_k2": ["<|tool_calls_section_begin|><|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>"
                    '{"city": "Paris"}<|tool_call_end|><|tool_calls_section_end|>'],
        "minimax_m2": ['<minimax:tool_call>\n<invoke name="get_weather">\n<parameter name="days">\n2\n</parameter>\n'
                       '</invoke>\n</minimax:tool_call>'],
        "tamrel": ['<tamrel:function_calls>\n<tamrel:invoke name="get_weather">\n<tamrel:parameter name="city">Paris'
                   '</tamrel:parameter>\n</tamrel:invoke>\n</tamrel:function_calls>'],
        "mistral": ['[TOOL_CALLS]get_weather[ARGS]{"city": "Paris"}', '[TOOL_CALLS]f[CALL_ID]abc123[ARGS]{}'],
        "llama3": ['Sure <|python_tag|>{"name": "get_weather", "parameters": {"city": "Paris"}}'],
        "gpt_oss": ['<tool_call>{"name": "run", "arguments": {"cmd": "x"}}</tool_call>'],
    }
    for fmt, texts in samples.items():
        index = FORMATS.index(fmt)
        for i, text in enumerate(texts):
            # with tools, unordered; without tools, ordered; with tools checked by their schemas
            for seed in (1, 6, 5):
                put("tool_calls", "%s_%d_%d" % (fmt, i, seed), bytes([index, seed]) + text.encode())


def main():
    mlx_request()
    apple_request()
    json_seeds()
    model_config()
    safetensors_seeds()
    weight_index()
    tokenizer_seeds()
    chat_template_seeds()
    tool_call_seeds()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""scripts/runtime_layers.py on small made-up trees: a sound tree passes, and each tree with one include
against the layers fails with that include named."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "runtime_layers.py")

# A tree whose includes all go the allowed ways, relative and through tests/ included.
SOUND = {
    "platform/json/json.h": "#include <string>\n",
    "platform/log/log.cpp": '#include "platform/json/json.h"\n',
    "runtime/nn/module.h": '#include <mlx/array.h>\n#include "platform/log/log.h"\n',
    "runtime/cache/kv_cache.h": '#include "runtime/nn/module.h"\n',
    "runtime/tools/parser.cpp": '#include "runtime/tools/parser.h"\n#include "platform/json/json.h"\n',
    "runtime/tools/parser.h": "#include <string>\n",
    "models/llama.cpp": '#include "runtime/cache/kv_cache.h"\n#include "runtime/tools/parser.h"\n',
    "bridge/runner.cpp": '#include "models/llama.h"\n',
    "system-model/main.cpp": '#include "platform/json/json.h"\n',
    "fm-executor/guided/xg/grammar.cpp": "#include <xgrammar/xgrammar.h>\n",
    "tools/convert/main.cpp": '#include "bridge/runner.h"\n#include "tools/program_options.h"\n',
    "tests/support/helper.h": '#include "models/llama.h"\n',
    "tests/cache/cache_test.cpp": '#include <gtest/gtest.h>\n#include "../support/helper.h"\n'
                                  '#include "support/helper.h"\n',
    "bench/cache/cache_bench.cpp": '#include <benchmark/benchmark.h>\n#include "tests/support/helper.h"\n',
}

# (what is wrong, file, its text, words the report must give)
FAULTS = [
    ("platform uses the runtime", "platform/log/trace.cpp", '#include "runtime/nn/module.h"\n',
     "platform may not use runtime/nn"),
    ("platform reads MLX", "platform/json/arrays.cpp", "#include <mlx/array.h>\n",
     "builds without MLX"),
    ("a runtime folder uses a later one", "runtime/loading/weights.cpp",
     '#include "runtime/cache/kv_cache.h"\n', "runtime/loading may not use runtime/cache"),
    ("the runtime uses a model family", "runtime/generation/generate.cpp",
     '#include "models/llama.h"\n', "runtime/generation may not use models"),
    ("the system model uses the runtime", "system-model/session.cpp",
     '#include "runtime/tools/parser.h"\n', "system-model may not use runtime/tools"),
    ("the tool parsers read MLX through a header", "runtime/tools/calls.cpp",
     '#include "runtime/cache/kv_cache.h"\n', "runtime/cache/kv_cache.h -> runtime/nn/module.h"),
    ("the bridge uses the executor beside it", "bridge/events.cpp",
     '#include "fm-executor/guided/grammar.h"\n', "bridge may not use fm-executor"),
    ("a relative include climbs out of its layer", "runtime/nn/rope.cpp",
     '#include "../../models/llama.h"\n', "runtime/nn may not use models"),
    ("production code reads gtest", "runtime/cache/check.cpp", "#include <gtest/gtest.h>\n",
     "gtest belongs to tests"),
    ("xgrammar outside the grammar interface", "fm-executor/session.cpp",
     "#include <xgrammar/xgrammar.h>\n", "xgrammar belongs to fm-executor/guided/xg"),
    ("a runtime folder in no layer", "runtime/speech/decoder.cpp",
     '#include "runtime/nn/module.h"\n', "folder not in any layer"),
]


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def run(files):
    with tempfile.TemporaryDirectory() as root:
        write(root, files)
        done = subprocess.run([sys.executable, SCRIPT, "--check", "--root", root],
                              capture_output=True, text=True)
        return done.returncode, done.stdout


class LayersTest(unittest.TestCase):
    def test_sound_tree_passes(self):
        code, out = run(SOUND)
        self.assertEqual(code, 0, out)
        self.assertIn("0 includes break the layers", out)

    def test_each_fault_is_named(self):
        for what, rel, text, words in FAULTS:
            with self.subTest(what):
                code, out = run({**SOUND, rel: text})
                self.assertEqual(code, 1, out)
                reported = [line for line in out.splitlines() if line.startswith(rel + ":")]
                self.assertEqual(len(reported), 1, out)
                self.assertIn(words, reported[0])
                self.assertIn("1 includes break the layers", out)


if __name__ == "__main__":
    unittest.main()

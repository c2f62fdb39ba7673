"""Optimizer steps of MLX's own Python optimizers (mlx.optimizers), the oracle for the C++ SGD,
Adam and AdamW: three steps on one parameter with fixed gradients, for several settings. Writes
tests/lora/data/optimizer_steps.json.

Run with a Python that has the `mlx` package for the CPU (for example ~/.cache/corlith/venv-mlx):
python scripts/oracle/tiny_lora_optimizers.py
"""
import json
import pathlib

import mlx.core as mx
import mlx.optimizers as optim

OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/lora/data/optimizer_steps.json"

START = [[0.5, -1.25, 2.0], [0.0, 0.75, -0.3]]
GRADIENTS = [
    [[0.1, -0.2, 0.3], [0.05, 0.0, -0.4]],
    [[-0.3, 0.25, 0.1], [0.2, -0.15, 0.05]],
    [[0.02, 0.6, -0.5], [-0.1, 0.3, 0.2]],
]

CASES = {
    "sgd": lambda: optim.SGD(learning_rate=0.1),
    "sgd_momentum": lambda: optim.SGD(learning_rate=0.1, momentum=0.9, weight_decay=0.01),
    "sgd_dampening": lambda: optim.SGD(learning_rate=0.05, momentum=0.8, dampening=0.3),
    "sgd_nesterov": lambda: optim.SGD(learning_rate=0.1, momentum=0.9, nesterov=True),
    "adam": lambda: optim.Adam(learning_rate=0.01),
    "adam_bias_correction": lambda: optim.Adam(learning_rate=0.01, betas=[0.8, 0.95], eps=1e-6,
                                               bias_correction=True),
    "adamw": lambda: optim.AdamW(learning_rate=0.01),
    "adamw_bias_correction": lambda: optim.AdamW(learning_rate=0.02, weight_decay=0.1,
                                                 bias_correction=True),
}


def run(make):
    optimizer = make()
    params = {"w": mx.array(START)}
    steps = []
    for g in GRADIENTS:
        params = optimizer.apply_gradients({"w": mx.array(g)}, params)
        mx.eval(params)
        steps.append(params["w"].tolist())
    return steps


if __name__ == "__main__":
    result = {"start": START, "gradients": GRADIENTS, "mlx": mx.__version__,
              "cases": {name: run(make) for name, make in CASES.items()}}
    OUT.write_text(json.dumps(result) + "\n")
    print(OUT)

#!/usr/bin/env python3
"""Lists the includes that go against the layers of docs/ARCHITECTURE.md ("Layers"): each layer
uses only the layers below it, MLX stays out of the layers that must build without it, and a
third-party library's headers are read only where that library belongs. The test suite runs the
check.

  scripts/runtime_layers.py                  prints the includes that break a rule and a count; exits 0
  scripts/runtime_layers.py --check          exits 1 when any include breaks a rule
  scripts/runtime_layers.py --root DIR ...   checks the tree at DIR instead of this checkout
"""
import argparse
import os
import re
import sys

# Each layer with the layers directly below it; a layer may use every layer below those too.
# A file belongs to the longest layer name its path starts with.
BELOW = {
    "platform": [],
    "system-model": ["platform"],
    "fm-executor/guided/xg": ["platform"],
    "runtime/nn": ["platform"],
    "runtime/loading": ["runtime/nn"],
    "runtime/cache": ["runtime/loading"],
    "runtime/layers": ["runtime/cache"],
    "runtime/tools": ["runtime/layers"],
    "runtime/generation": ["runtime/tools"],
    "runtime/input": ["runtime/generation"],
    "runtime/adapters": ["runtime/input"],
    "runtime/rerank": ["runtime/adapters"],
    "runtime/paro": ["runtime/rerank"],
    "models": ["runtime/paro"],
    "bridge": ["models"],
    "fm-executor": ["models", "fm-executor/guided/xg"],
    "tools": ["bridge", "fm-executor", "system-model"],
    "tests": ["tools"],
    "bench": ["tests"],
    "fuzz": ["tests"],
}
# Layers that compile without MLX, through every header they read: CorlithAppleModel and the
# grammar interface link no MLX, and the tool-call parsers stay light to build.
WITHOUT_MLX = {"platform", "system-model", "fm-executor/guided/xg", "runtime/tools"}
# Third-party headers (the include's first path part) and the layers allowed to read them.
THIRD_PARTY = {
    "xgrammar": {"fm-executor/guided/xg"},
    "dlpack": {"fm-executor/guided/xg"},
    "gtest": {"tests"},
    "gmock": {"tests"},
    "benchmark": {"bench"},
}
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'\s*#\s*include\s*([<"])([^">]+)[">]')


def allowed(layer):
    seen, todo = set(), list(BELOW[layer])
    while todo:
        below = todo.pop()
        if below not in seen:
            seen.add(below)
            todo.extend(BELOW[below])
    return seen | {layer}


def layer_of(rel):
    rel = rel.replace(os.sep, "/")
    best = None
    for name in BELOW:
        if rel.startswith(name + "/") and (best is None or len(name) > len(best)):
            best = name
    return best


def resolve(root, rel, path):
    """The checkout-relative file a quoted include names: beside the including file, then from
    the checkout, then from tests/ (the test programs' include folder). None when it is not ours."""
    here = os.path.dirname(os.path.join(root, rel))
    for base in (here, root, os.path.join(root, "tests")):
        candidate = os.path.normpath(os.path.join(base, path))
        if os.path.isfile(candidate):
            found = os.path.relpath(candidate, root)
            return None if found.startswith("..") else found
    # A header that does not exist (yet) still names its layer by its folders.
    if path.startswith("."):
        path = os.path.relpath(os.path.normpath(os.path.join(here, path)), root)
    return path if layer_of(path) else None


def scan(root):
    """Every source file of the layers' folders with its includes: (quote, path, line, target),
    where target is the checkout-relative file a quoted include names, or None."""
    files = {}
    for top in sorted({name.split("/")[0] for name in BELOW}):
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(names):
                if not name.endswith(SOURCES):
                    continue
                rel = os.path.relpath(os.path.join(folder, name), root)
                with open(os.path.join(root, rel), errors="replace") as f:
                    found = [m for m in map(INCLUDE.match, f) if m]
                files[rel] = [(m.group(1), m.group(2), m.group(0).strip(),
                               resolve(root, rel, m.group(2)) if m.group(1) == '"' else None)
                              for m in found]
    return files


def mlx_path(files, rel, seen):
    """The chain of includes by which rel reads an MLX header, or None."""
    if rel in seen:
        return None
    seen.add(rel)
    for _, path, _, target in files.get(rel, []):
        if path.startswith("mlx/"):
            return [path]
        if target:
            chain = mlx_path(files, target, seen)
            if chain:
                return [target] + chain
    return None


def problems(root):
    """(file, include line, why) for every include that breaks a rule, and the includes seen."""
    files = scan(root)
    found, total = [], 0
    for rel, includes in files.items():
        own = layer_of(rel)
        if own is None:
            if includes:
                found.append((rel, "", "folder not in any layer"))
            continue
        uses = allowed(own)
        for quote, path, line, target in includes:
            first = path.split("/")[0]
            if first in THIRD_PARTY and own not in THIRD_PARTY[first]:
                found.append((rel, line, f"{first} belongs to {', '.join(sorted(THIRD_PARTY[first]))}"))
                continue
            other = layer_of(target) if target else None
            if other is not None and other != own:
                total += 1
                if other not in uses:
                    found.append((rel, line, f"{own} may not use {other}"))
                    continue
            if own in WITHOUT_MLX:
                chain = [path] if first == "mlx" else (
                    [target] + (mlx_path(files, target, {rel}) or []) if target else [])
                if chain and chain[-1].startswith("mlx/"):
                    via = " through " + " -> ".join(chain[:-1]) if len(chain) > 1 else ""
                    found.append((rel, line, f"{own} builds without MLX; this reads {chain[-1]}{via}"))
    return sorted(found), total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when an include breaks a rule")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    found, total = problems(os.path.abspath(args.root))
    for rel, line, why in found:
        print(f"{rel}: {line}  ({why})" if line else f"{rel}: ({why})")
    print(f"{len(found)} includes break the layers ({total} includes between layers)")
    return 1 if args.check and found else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Lists the includes between runtime/ folders that go upwards in the order docs/ARCHITECTURE.md
gives (each folder uses only those before it). The test suite runs the check.

  scripts/runtime_layers.py          prints the upward includes and a count; exits 0
  scripts/runtime_layers.py --check  exits 1 when any include goes upwards
"""
import os
import re
import sys

ORDER = ["nn", "loading", "cache", "layers", "tools", "generation", "input", "adapters",
         "rerank", "paro"]
INCLUDE = re.compile(r'\s*#\s*include\s+"runtime/([^/"]+)/[^"]+"')


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    rank = {name: i for i, name in enumerate(ORDER)}
    upward, total = [], 0
    for folder, _, files in os.walk(os.path.join(root, "runtime")):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            own = rel.split(os.sep)[1]
            with open(path, errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m or m.group(1) == own:
                        continue
                    total += 1
                    other = m.group(1)
                    if other not in rank or own not in rank:
                        upward.append((rel, line.strip(), "folder not in the order"))
                    elif rank[other] > rank[own]:
                        upward.append((rel, line.strip(), ""))
    for rel, line, note in sorted(upward):
        print(f"{rel}: {line}" + (f"  ({note})" if note else ""))
    print(f"{len(upward)} of {total} includes between runtime/ folders go upwards")
    return 1 if "--check" in sys.argv and upward else 0


if __name__ == "__main__":
    sys.exit(main())

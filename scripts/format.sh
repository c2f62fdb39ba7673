#!/usr/bin/env bash
# Formats the project's C++ files with clang-format 14 and .clang-format; with --check, changes
# nothing and exits 1 naming the files that differ. Other clang-format versions lay some
# constructs out differently, so only 14 is used.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
FORMAT="${CLANG_FORMAT:-}"
if [ -z "$FORMAT" ]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null && "$candidate" --version | grep -q "version 14\."; then
      FORMAT="$candidate"
      break
    fi
  done
fi
if [ -z "$FORMAT" ]; then
  echo "format: clang-format 14 not found (apt install clang-format-14)" >&2
  exit 2
fi
files() { git ls-files -z '*.cpp' '*.h' '*.inc'; }
if [ "${1:-}" = "--check" ]; then
  bad=$(files | xargs -0 -n 64 -P "$(nproc)" "$FORMAT" --dry-run 2>&1 | grep -o '^[^:]*\.\(cpp\|h\|inc\)' | sort -u || true)
  if [ -n "$bad" ]; then
    echo "format: these files differ from .clang-format (scripts/format.sh formats them):"
    echo "$bad"
    exit 1
  fi
  echo "format: $(files | tr -cd '\0' | wc -c) files match .clang-format"
else
  files | xargs -0 -n 64 -P "$(nproc)" "$FORMAT" -i
fi

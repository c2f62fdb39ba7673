#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into ${CORLITH_FUZZ_BUILD_DIR:-build-fuzz}
# and runs each for SECONDS (default 60) on its seed corpus, with the found inputs kept in
# build-fuzz/corpus/<name>/. Prints executions and findings per target; exits non-zero when any
# target found something (the reproducer is in build-fuzz/findings/<name>/).
#   scripts/fuzz.sh [SECONDS] [target ...]       e.g. scripts/fuzz.sh 5 json tool_calls
#   scripts/fuzz.sh 0                            builds the targets and runs none
#   CORLITH_FUZZ_OPT=-O2 CORLITH_FUZZ_PARALLEL=4 scripts/fuzz.sh 1800 chat_template tool_calls
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${CORLITH_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_EACH="${1:-60}"
shift || true
MLX_DIR="$("$ROOT/scripts/setup.sh" | tail -n 1)"
# ccache keys without the checkout's path, so a fresh clone elsewhere (CI's) finds what an
# earlier clone compiled: paths relative to the checkout, as build.sh has them, and the build
# folder left out of the hash these objects' debug information would add (their paths then name
# the clone that first compiled them).
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
# The clang that setup.sh installs; CORLITH_FUZZ_CLANG names another (e.g. clang-19).
CLANG="${CORLITH_FUZZ_CLANG:-clang-16}"
# CORLITH_FUZZ_OPT=-O2 builds for long runs (more executions a second); -O0 by default, which
# compiles in half the time.
OPT="${CORLITH_FUZZ_OPT:-}"
if [ ! -f "$BUILD/build.ninja" ]; then
  CC="$CLANG" CXX="${CLANG/clang/clang++}" cmake -S "$ROOT" -B "$BUILD" -G Ninja -DMLX_DIR="$MLX_DIR" \
    -DCORLITH_FUZZ=ON -DCORLITH_BUILD_TESTS=OFF -DCORLITH_BUILD_BENCH=OFF \
    ${OPT:+-DCORLITH_FUZZ_OPT="$OPT"} >&2
elif [ -n "$OPT" ] && ! grep -qx "CORLITH_FUZZ_OPT:STRING=$OPT" "$BUILD/CMakeCache.txt"; then
  cmake "$BUILD" -DCORLITH_FUZZ_OPT="$OPT" >&2
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$ROOT"/fuzz/*_fuzz.cpp; do n="$(basename "$f" .cpp)"; targets+=("${n%_fuzz}"); done
fi
[ -n "${CORLITH_FUZZ_NO_BUILD:-}" ] || cmake --build "$BUILD" -- -j"${CORLITH_JOBS:-3}" "${targets[@]/%/_fuzz}" >&2
# libFuzzer reads -max_total_time=0 as no limit at all.
[ "$SECONDS_EACH" != 0 ] || exit 0

# MLX (built with gcc) keeps allocations for the process's life; leaks are checked in our code
# by the per-run leak check libFuzzer does.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export CORLITH_LOG=""

# CORLITH_FUZZ_PARALLEL=N runs N targets at once under `nice -n 19` (long runs beside other work).
PARALLEL="${CORLITH_FUZZ_PARALLEL:-1}"
run_one() {
  local t="$1" corpus="$BUILD/corpus/$1" findings="$BUILD/findings/$1"
  mkdir -p "$corpus" "$findings"
  local log="$BUILD/findings/$t.log"
  local seeds=("$ROOT/fuzz/corpus/$t")
  [ -d "$ROOT/fuzz/regressions/$t" ] && seeds+=("$ROOT/fuzz/regressions/$t")
  local runner=()
  [ "$PARALLEL" -gt 1 ] && runner=(nice -n 19)
  set +e
  "${runner[@]}" "$BUILD/fuzz/${t}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=256 \
    -max_len="${CORLITH_FUZZ_MAX_LEN:-65536}" -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "${seeds[@]}" >"$log" 2>&1
  echo $? >"$BUILD/findings/$t.rc"
  set -e
}

for t in "${targets[@]}"; do
  if [ "$PARALLEL" -gt 1 ]; then
    while [ "$(jobs -rp | wc -l)" -ge "$PARALLEL" ]; do wait -n || true; done
    run_one "$t" &
  else
    run_one "$t"
  fi
done
wait

failed=0
printf '%-18s %12s %10s  %s\n' target executions exec/s result
for t in "${targets[@]}"; do
  log="$BUILD/findings/$t.log"
  rc="$(cat "$BUILD/findings/$t.rc")"
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
  speed="$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
  if [ "$rc" -eq 0 ]; then result="no finding"; else result="FINDING (see $log)"; failed=1; fi
  printf '%-18s %12s %10s  %s\n' "$t" "${execs:-?}" "${speed:-?}" "$result"
done
exit $failed

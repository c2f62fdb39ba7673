#!/usr/bin/env python3
"""Sums up a timeline of the thread pool's jobs (CORLITH_POOL_TRACE, runtime/nn/thread_pool.cpp).

  CORLITH_POOL_TRACE=/tmp/jobs.txt build/bench/generation/corlith_bench_generate <folder> ...
  bench/decode/pool_timeline.py /tmp/jobs.txt build/bench/generation/corlith_bench_generate [--skip N]

Per kind of job (its body, named through addr2line, and its chunk count): how many, the median
time from start to end, the median time the calling thread waited for the other threads' last
chunks, and the total. Then the time between jobs (the calling thread's own work, MLX's
hand-over between nodes, waiting to be queued), by the kinds on either side; where the trace has
marks of each node's task beginning and ending, they count as kinds of their own. `--skip`
leaves out the first N jobs (the prompt's, say).
"""
import argparse
import collections
import re
import statistics
import subprocess


def names(binary, offsets):
    out = subprocess.run(["addr2line", "-f", "-C", "-e", binary] + ["0x" + o for o in offsets],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    result = {}
    for i, offset in enumerate(offsets):
        text = out[2 * i] if 2 * i < len(out) else "?"
        # parallelFor<...::Kernel::run<float>(float*) const::{lambda(...)#2}> -> the caller's name
        m = re.search(r"parallelFor<(.*?)::\{lambda", text)
        caller = m.group(1) if m else text
        caller = re.sub(r"\(anonymous namespace\)::", "", caller)
        caller = re.sub(r"\([^()]*\)", "", caller)
        result[offset] = caller.replace("corlith::nn::", "")[-60:]
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("trace")
    p.add_argument("binary")
    p.add_argument("--skip", type=int, default=0)
    p.add_argument("--rows", type=int, default=12)
    a = p.parse_args()
    jobs = []
    with open(a.trace) as f:
        for line in f:
            start, own, end, body, chunks = line.split()
            jobs.append((int(start), int(own), int(end), body, int(chunks)))
    # Zero-chunk entries are marks (a node's task beginning or ending on the stream's thread).
    jobs.sort(key=lambda j: j[0])
    entries = jobs[a.skip:]
    jobs = [j for j in entries if j[4] > 0]
    if len(jobs) < 2:
        print("fewer than two jobs")
        return
    label = names(a.binary, sorted({j[3] for j in entries}))
    kind = lambda j: f"{label[j[3]]} ({j[4]} chunks)" if j[4] else label[j[3]]
    span = jobs[-1][2] - jobs[0][0]
    inside = sum(j[2] - j[0] for j in jobs)
    waiting = sum(j[2] - j[1] for j in jobs)
    print(f"{len(jobs)} jobs over {span / 1e6:.1f} ms: {inside / span:.0%} inside jobs, "
          f"{waiting / span:.0%} of it the caller waiting for the last chunks")
    per = collections.defaultdict(list)
    for j in jobs:
        per[kind(j)].append(j)
    print(f"\n{'count':>8} {'median us':>10} {'wait us':>8} {'total ms':>9}  job")
    for k, v in sorted(per.items(), key=lambda kv: -sum(j[2] - j[0] for j in kv[1]))[:a.rows]:
        print(f"{len(v):8d} {statistics.median((j[2] - j[0]) / 1e3 for j in v):10.2f} "
              f"{statistics.median((j[2] - j[1]) / 1e3 for j in v):8.2f} "
              f"{sum(j[2] - j[0] for j in v) / 1e6:9.1f}  {k}")
    gaps = collections.defaultdict(list)
    for before, after in zip(entries, entries[1:]):
        gaps[(kind(before), kind(after))].append(after[0] - before[2])
    print(f"\n{'count':>8} {'median us':>10} {'total ms':>9}  between")
    for (x, y), v in sorted(gaps.items(), key=lambda kv: -sum(kv[1]))[:a.rows]:
        print(f"{len(v):8d} {statistics.median(v) / 1e3:10.2f} {sum(v) / 1e6:9.1f}  {x} -> {y}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Turns the runs recorded by `interleave` into ratios and verdicts.

Every figure is a ratio computed within each round, from runs that were
interleaved with each other, and then summarised over the rounds (median and
quartiles): a slow spell of the shared machine hits every command of a round
alike and cancels out of the ratio. The ratio of the per-command medians is
printed beside it as a cross-check.

  stats.py check TSV LABEL=STATUS...        every run of LABEL exited with STATUS
  stats.py ratio TSV NAME EXPR OP GOAL      EXPR over the labels' seconds (OP GOAL: - - for none)
  stats.py rss TSV LABEL BYTES [FACTOR MIB] peak RSS of LABEL against BYTES
  stats.py times TSV                        per-label medians (context only)

A verdict line is appended to $BENCH_SUMMARY when that is set.
"""
import ast
import collections
import os
import statistics
import sys


def load(path):
    rounds = collections.defaultdict(dict)
    rss = collections.defaultdict(list)
    status = collections.defaultdict(list)
    with open(path) as f:
        for line in f:
            r, label, secs, kib, code = line.rstrip("\n").split("\t")
            rounds[int(r)][label] = float(secs)
            rss[label].append(int(kib) * 1024)
            status[label].append(int(code))
    return rounds, rss, status


def quartiles(xs):
    xs = sorted(xs)
    if len(xs) < 4:
        return xs[0], xs[-1]
    q = statistics.quantiles(xs, n=4)
    return q[0], q[2]


def summarise(line):
    print(line)
    path = os.environ.get("BENCH_SUMMARY")
    if path:
        with open(path, "a") as f:
            f.write(line.strip() + "\n")


def evaluate(expr, values):
    tree = ast.parse(expr, mode="eval")
    allowed = (ast.Expression, ast.BinOp, ast.UnaryOp, ast.Name, ast.Load, ast.Constant,
               ast.Add, ast.Sub, ast.Mult, ast.Div, ast.USub)
    for node in ast.walk(tree):
        if not isinstance(node, allowed):
            raise SystemExit(f"stats.py: unsupported expression: {expr}")
    return eval(compile(tree, "<expr>", "eval"), {"__builtins__": {}}, values)


def verdict(value, op, goal):
    ok = value <= goal if op == "<=" else value < goal
    return "met" if ok else "MISSED"


def cmd_check(path, specs):
    _, _, status = load(path)
    bad = []
    for spec in specs:
        label, want = spec.split("=")
        got = status.get(label)
        if not got:
            bad.append(f"{label}: no runs recorded")
        elif any(c != int(want) for c in got):
            bad.append(f"{label}: exit statuses {sorted(set(got))}, expected {want}")
    if bad:
        for b in bad:
            print(f"  run check failed: {b}", file=sys.stderr)
        sys.exit(1)


def cmd_ratio(path, name, expr, op, goal):
    rounds, _, _ = load(path)
    names = sorted({n.id for n in ast.walk(ast.parse(expr, mode="eval")) if isinstance(n, ast.Name)})
    per_round = [evaluate(expr, v) for v in rounds.values() if all(n in v for n in names)]
    if not per_round:
        raise SystemExit(f"stats.py: no complete round for {expr}")
    med = statistics.median(per_round)
    lo, hi = quartiles(per_round)
    medians = {n: statistics.median(v[n] for v in rounds.values() if n in v) for n in names}
    of_medians = evaluate(expr, medians)
    goal_text = "" if op == "-" else f"  goal {op} {goal}: {verdict(med, op, float(goal))}"
    summarise(f"  {name:<34} {med:7.2f}  (quartiles {lo:.2f}..{hi:.2f}; of medians {of_medians:.2f}; "
              f"{len(per_round)} rounds){goal_text}")


def cmd_rss(path, label, captured, factor=None, mib=None):
    _, rss, _ = load(path)
    captured = int(captured)
    peak = max(rss[label])
    line = f"  peak RSS {label:<25} {peak / captured:7.3f} x captured ({peak / 2**20:.0f} MiB, worst of {len(rss[label])})"
    if factor is not None:
        limit = float(factor) * captured + float(mib) * 2**20
        line += f"  goal <= {factor} x + {mib} MiB = {limit / captured:.3f} x: {verdict(peak, '<=', limit)}"
    summarise(line)


def cmd_times(path):
    rounds, _, _ = load(path)
    labels = collections.defaultdict(list)
    for v in rounds.values():
        for k, s in v.items():
            labels[k].append(s)
    parts = [f"{k} {statistics.median(s) * 1000:.1f}" for k, s in labels.items()]
    print("  (context, median ms: " + ", ".join(parts) + ")")


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    cmd, path, rest = argv[1], argv[2], argv[3:]
    if cmd == "check":
        cmd_check(path, rest)
    elif cmd == "ratio" and len(rest) == 4:
        cmd_ratio(path, *rest)
    elif cmd == "rss" and len(rest) in (2, 4):
        cmd_rss(path, *rest)
    elif cmd == "times":
        cmd_times(path)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)

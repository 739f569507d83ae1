#!/usr/bin/env python3
"""Tables for docs/performance.md ("Capture timing") from capture_timing_bench's JSON output:
the median of every figure over the repetitions, and its range (min .. max).

usage: bench/scripts/capture_timing_table.py [build-bench/results/capture_timing.json]
"""
import json
import statistics
import sys
from collections import OrderedDict

REPLAYS = [
    ("p50_us", "p50 µs"),
    ("p99_us", "p99 µs"),
    ("max_us", "max µs"),
    ("centred_p99_us", "p99 µs, first-send delay out"),
    ("burst_p99_us", "burst p99 µs"),
    ("over_20us_pct", "> 20 µs, %"),
    ("dur_err_us", "duration error µs"),
    ("dur_err_pct", "duration error %"),
    ("sender_late_p99_us", "sender's own late p99 µs"),
    ("sender_late_max_us", "sender's own late max µs"),
    ("sender_cpu_pct", "sender CPU %"),
    ("lost", "lost"),
]
ANCHORED = [
    ("first_delay_us", "first message after the instant µs"),
    ("anchored_p50_us", "p50 µs"),
    ("anchored_p99_us", "p99 µs"),
    ("anchored_max_us", "max µs"),
]
TIMER = [
    ("late_p50_us", "p50 µs"),
    ("late_p99_us", "p99 µs"),
    ("late_max_us", "max µs"),
    ("over_50us_pct", "> 50 µs, %"),
]


def runs_by_name(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = OrderedDict()
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b["run_name"].replace("/iterations:1/manual_time", "")
        runs.setdefault(name, []).append(b)
    return data.get("context", {}), runs


def cell(values, key):
    if key == "dur_err_pct":
        fmt = "{:+.4f}"
    elif key in ("dur_err_us", "first_delay_us"):
        fmt = "{:+.1f}"
    elif key == "lost":
        fmt = "{:.0f}"
    else:
        fmt = "{:.1f}"
    med = statistics.median(values)
    if len(values) == 1 or min(values) == max(values):
        return fmt.format(med)
    return (fmt + " ({} .. {})").format(med, fmt.format(min(values)), fmt.format(max(values)))


def table(runs, names, columns):
    print("| run | " + " | ".join(title for _, title in columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    for name in names:
        reps = runs[name]
        row = [cell([r[k] for r in reps if k in r], k) if any(k in r for r in reps) else ""
               for k, _ in columns]
        print("| {} ({}×) | ".format(name, len(reps)) + " | ".join(row) + " |")


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "build-bench/results/capture_timing.json"
    context, runs = runs_by_name(path)
    print("{} CPUs, load average {}; median over the repetitions (range)".format(
        context.get("num_cpus", "?"), context.get("load_avg", "?")))
    print()
    names = sorted(runs)  # the binary's runs first, then the floors and the timer
    replays = [n for n in names if not n.startswith("BM_TimerWakeup")]
    table(runs, replays, REPLAYS)
    anchored = [n for n in replays if "start_at:1" in n]
    if anchored:
        print()
        print("Against the --start-at instant (each arrival - (instant + its offset)):")
        print()
        table(runs, anchored, ANCHORED)
    timers = [n for n in names if n.startswith("BM_TimerWakeup")]
    if timers:
        print()
        table(runs, timers, TIMER)


if __name__ == "__main__":
    main()

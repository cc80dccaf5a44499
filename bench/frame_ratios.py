#!/usr/bin/env python3
"""Runs the frame-path benchmarks and prints the ratios they are judged by.

frame_bench (SIMD on) and frame_reference_bench (JSIMD_FORCENONE=1, which
libjpeg-turbo reads once per process) run back to back, each pinned to the
same CPU when taskset is there, with repetitions interleaved at random so
that a change of load on the machine hits all benchmarks alike; the medians
of CPU time are compared. Exit status 1 when a target is missed.

usage: bench/frame_ratios.py [build-dir] [--cpu N] [--repetitions N]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys


def run(binary, cpu, repetitions):
    cmd = [binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
           "--benchmark_report_aggregates_only=true", "--benchmark_enable_random_interleaving=true"]
    if cpu is not None and shutil.which("taskset"):
        cmd = ["taskset", "-c", str(cpu)] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
            medians[b["run_name"]] = (b["cpu_time"] * scale, b["real_time"] * scale)
    return medians


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(here, "..", "build", "ci"))
    ap.add_argument("--cpu", type=int, default=None)
    ap.add_argument("--repetitions", type=int, default=7)
    args = ap.parse_args()
    bench = os.path.join(args.build, "bench")

    fast = run(os.path.join(bench, "frame_bench"), args.cpu, args.repetitions)
    ref = run(os.path.join(bench, "frame_reference_bench"), args.cpu, args.repetitions)
    times = {**fast, **ref}
    for name in sorted(times):
        cpu, real = times[name]
        print(f"{name:32s} cpu {cpu:8.3f} ms   real {real:8.3f} ms")

    path = times["BM_FramePath"][0]
    bare = times["BM_BareEncode"][0]
    reference = times["BM_ReferencePath"][0]
    ok = True
    r1 = path / bare
    r2 = reference / path
    print(f"\nframe path / bare encode     = {r1:.2f}  (target at most 1.25)")
    print(f"reference path / frame path  = {r2:.2f}  (target at least 5)")
    if r1 > 1.25:
        ok = False
        print("MISSED: the frame path costs more than 1.25 bare encodes")
    if r2 < 5:
        ok = False
        print("MISSED: the frame path is less than 5 times faster than the reference")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

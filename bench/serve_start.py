#!/usr/bin/env python3
"""Times `serve` from its start to the URL on standard output, and `check` from its start to its
end, on the same bundle, alternating runs; prints both medians in seconds as JSON.

Usage: serve_start.py BINARY BUNDLE RUNS"""

import json
import os
import signal
import statistics
import subprocess
import sys
import time


def time_check(binary, bundle):
    start = time.perf_counter()
    subprocess.run([binary, "check", bundle], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def time_serve(binary, bundle):
    start = time.perf_counter()
    proc = subprocess.Popen([binary, "serve", bundle], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    line = proc.stdout.readline()
    elapsed = time.perf_counter() - start
    proc.send_signal(signal.SIGINT)
    if proc.wait(timeout=30) != 0 or not line.startswith(b'{"url":'):
        sys.exit(f"serve did not start and stop cleanly: {line!r}")
    return elapsed


def main():
    binary, bundle, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    time_check(binary, bundle)  # warm the caches
    time_serve(binary, bundle)
    checks, serves = [], []
    for _ in range(runs):
        checks.append(time_check(binary, bundle))
        serves.append(time_serve(binary, bundle))
    print(json.dumps({"check": statistics.median(checks), "serve": statistics.median(serves)}))


if __name__ == "__main__":
    main()

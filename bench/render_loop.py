"""The edit-see loop's figures, in one run: within one `mcp --render` session the second and
later renders of a page against the first (cold) one, half a second apart as an agent reads and
edits; a `render --watch` re-render after a change (its own time, and from the change to its
printed line, which adds the wait for the burst to end) against a cold `render` of the same page;
two views in one `render` against one view. Prints the medians, the ratios and a verdict per
target."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BIN, PAGE = sys.argv[1], sys.argv[2]
ROUNDS = int(os.environ.get("ROUNDS", "7"))


def tool_session_times():
    """(first, later) call times of each session: one cold render, then three warm ones."""
    first, later = [], []
    for _ in range(ROUNDS):
        proc = subprocess.Popen([BIN, "mcp", "--render"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        n = 0

        def request(method, params):
            nonlocal n
            n += 1
            proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": n, "method": method,
                                         "params": params}).encode() + b"\n")
            proc.stdin.flush()
            while True:
                message = json.loads(proc.stdout.readline())
                if message.get("id") == n:
                    return message["result"]

        request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                               "clientInfo": {"name": "bench", "version": "1"}})
        proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        proc.stdin.flush()
        for i in range(4):
            # An agent reads the report and edits before it calls again.
            time.sleep(0.5)
            began = time.monotonic()
            result = request("tools/call", {"name": "folivane_render", "arguments": {"path": PAGE}})
            spent = time.monotonic() - began
            assert not result["isError"], result
            (first if i == 0 else later).append(spent)
        proc.stdin.close()
        proc.wait()
    return first, later


def cold_render(*extra):
    times = []
    for _ in range(ROUNDS):
        began = time.monotonic()
        subprocess.run([BIN, "render", PAGE, "--offline", "--json", *extra],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.monotonic() - began)
    return times


def watch_times(site):
    """From a change of the page's stylesheet to the watch's line of that run."""
    proc = subprocess.Popen([BIN, "render", site, "--watch", "--offline", "--json"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdout.readline()
    sheet = os.path.join(site, "css", "report.css")
    if not os.path.exists(sheet):
        sheet = os.path.join(site, "index.html")
    original = open(sheet, "rb").read()
    times, own = [], []
    for i in range(ROUNDS):
        time.sleep(0.5)
        began = time.monotonic()
        with open(sheet, "wb") as f:
            f.write(original + b"\n/* %d */\n" % i if sheet.endswith(".css") else original + b"\n")
        line = json.loads(proc.stdout.readline())
        times.append(time.monotonic() - began)
        own.append(line["ms"] / 1000)
    proc.terminate()
    proc.wait()
    return times, own


def verdict(name, value, reference, target):
    ratio = value / reference
    print(f"{name}: {value:.3f} s median against {reference:.3f} s; ratio {ratio:.2f} "
          f"(target <= {target}): {'met' if ratio <= target else 'MISSED'}")


first, later = tool_session_times()
cold = cold_render()
two = cold_render("--viewport", "1280x800", "--viewport", "390x844")
work = tempfile.mkdtemp(prefix="fl", dir=os.environ.get("TMPDIR", "/tmp"))
try:
    site = os.path.join(work, "site")
    shutil.copytree(PAGE, site)
    watched, rerender = watch_times(site)
finally:
    shutil.rmtree(work, ignore_errors=True)
m = statistics.median
verdict("tool render, later in the session vs the first (cold)", m(later), m(first), 0.35)
verdict("render --watch, the re-render after a change vs a cold render", m(rerender), m(cold), 0.35)
verdict("render --watch, from the change to its printed run vs a cold render", m(watched), m(cold),
        0.35)
verdict("render with two views vs one view (both cold)", m(two), m(cold), 1.4)

#!/usr/bin/env bash
# Benchmark of `folivane mcp` (the program from FOLIVANE_BIN, default build/dev/folivane):
#  - start to first answer: spawn, initialize, tools/list, close; median of 30 runs, against the
#    same exchange with a minimal server on the official MCP TypeScript SDK (tests/mcp-sdk);
#  - throughput of 200 folivane_check calls with 8 in flight;
#  - 8 calls at once to a stand-in endpoint that answers after 500 ms: all done within 750 ms;
#  - peak memory of the server over all of the above: at most 32 MiB.
# Prints the figures and exits non-zero when a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=${FOLIVANE_BIN:-$root/build/dev/folivane}
[ -x "$bin" ] || { echo "no binary at $bin (build first or set FOLIVANE_BIN)" >&2; exit 1; }
if [ ! -d tests/mcp-sdk/node_modules/@modelcontextprotocol/sdk ]; then
  (cd tests/mcp-sdk && npm ci --no-audit --no-fund --loglevel=error)
fi
FOLIVANE_BIN=$bin exec python3 - "$root" <<'PY'
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

root = sys.argv[1]
bin_ = os.environ["FOLIVANE_BIN"]
KEY = "bench-key-0123"
RUNS = 30
INIT = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                   "clientInfo": {"name": "bench", "version": "1"}}}
INITIALIZED = {"jsonrpc": "2.0", "method": "notifications/initialized"}
LIST = {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}
failures = []


def line(obj):
    return (json.dumps(obj) + "\n").encode()


def start_to_first_answer(argv, env):
    """Seconds from spawn to the initialize answer, and to the process's exit after tools/list."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    p.stdin.write(line(INIT))
    p.stdin.flush()
    first = json.loads(p.stdout.readline())
    t_first = time.perf_counter() - t0
    assert first["id"] == 1, first
    p.stdin.write(line(INITIALIZED) + line(LIST))
    p.stdin.flush()
    listed = json.loads(p.stdout.readline())
    assert len(listed["result"]["tools"]) == 8, listed
    p.stdin.close()
    p.wait(10)
    return t_first, time.perf_counter() - t0


work = tempfile.mkdtemp(prefix="folivane-bench-mcp-")
os.mkdir(os.path.join(work, "xdg"))
env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work,
       "XDG_CONFIG_HOME": os.path.join(work, "xdg"), "FOLIVANE_API_KEY": KEY}

standin = subprocess.Popen([sys.executable, os.path.join(root, "tools/standin/standin.py"),
                            "--port", "0", "--key", KEY], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
url = standin.stdout.readline().decode().strip()
try:
    # 1. Start-up.
    ours = [start_to_first_answer([bin_, "mcp", "--url", url], env) for _ in range(RUNS)]
    sdk = [start_to_first_answer(["node", os.path.join(root, "tests/mcp-sdk/minimal-server.mjs")], env)
           for _ in range(RUNS)]
    med = lambda xs, i: statistics.median(x[i] for x in xs) * 1000
    print(f"start to initialize answer, median of {RUNS}: folivane {med(ours, 0):.1f} ms, "
          f"SDK server {med(sdk, 0):.1f} ms")
    print(f"spawn, initialize, tools/list, exit, median of {RUNS}: folivane {med(ours, 1):.1f} ms, "
          f"SDK server {med(sdk, 1):.1f} ms")
    if med(ours, 1) > med(sdk, 1):
        failures.append("start-up slower than the SDK server")

    # 2. and 3. One session: 200 checks with 8 in flight, then 8 slow calls at once.
    site = os.path.join(work, "site")
    os.mkdir(site)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write("<!doctype html><title>Bench</title><link rel=stylesheet href=s.css>"
                "<script src=https://cdn.jsdelivr.net/x.js></script><p>" + "text " * 2000)
    with open(os.path.join(site, "s.css"), "w") as f:
        f.write("p{color:red}\n" * 200)
    p = subprocess.Popen([bin_, "mcp", "--url", url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    answers = {}
    arrived = threading.Condition()

    def reader():
        for raw in p.stdout:
            m = json.loads(raw)
            with arrived:
                answers[m.get("id")] = (time.perf_counter(), m)
                arrived.notify_all()

    threading.Thread(target=reader, daemon=True).start()

    def send(obj):
        p.stdin.write(line(obj))
        p.stdin.flush()

    def wait_for(ids):
        with arrived:
            arrived.wait_for(lambda: all(i in answers for i in ids), timeout=120)
        missing = [i for i in ids if i not in answers]
        assert not missing, missing

    send(INIT)
    wait_for([1])
    send(INITIALIZED)
    calls = list(range(100, 300))
    t0 = time.perf_counter()
    for n, i in enumerate(calls):
        if n >= 8:
            wait_for([calls[n - 8]])
        send({"jsonrpc": "2.0", "id": i, "method": "tools/call",
              "params": {"name": "folivane_check", "arguments": {"path": site}}})
    wait_for(calls)
    took = time.perf_counter() - t0
    assert all(answers[i][1]["result"]["isError"] is False for i in calls)
    print(f"200 folivane_check calls, 8 in flight: {took * 1000:.0f} ms, "
          f"{len(calls) / took:.0f} calls/s")

    fault = json.dumps({"path": "/v1/limits", "delay": 0.5, "count": 8}).encode()
    urllib.request.urlopen(urllib.request.Request(url + "/_standin/inject", data=fault,
                                                  headers={"Content-Type": "application/json"}))
    slow = list(range(500, 508))
    t0 = time.perf_counter()
    for i in slow:
        send({"jsonrpc": "2.0", "id": i, "method": "tools/call",
              "params": {"name": "folivane_catalog", "arguments": {"kind": "guidelines"}}})
    wait_for(slow)
    took = max(answers[i][0] for i in slow) - t0
    assert all(answers[i][1]["result"]["isError"] is False for i in slow)
    print(f"8 calls at once to an endpoint answering after 500 ms: {took * 1000:.0f} ms "
          f"(target < 750 ms)")
    if took >= 0.75:
        failures.append("8 concurrent slow calls took 1.5x the endpoint's delay or more")

    with open(f"/proc/{p.pid}/status") as f:
        peak = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    p.stdin.close()
    p.wait(30)
    print(f"peak memory of the server: {peak / 1024:.1f} MiB (target <= 32 MiB)")
    if peak > 32 * 1024:
        failures.append("peak memory above 32 MiB")
finally:
    standin.terminate()
    standin.wait(10)
    subprocess.run(["rm", "-rf", work])

if failures:
    print("missed: " + "; ".join(failures))
    sys.exit(1)
print("all MCP targets met")
PY

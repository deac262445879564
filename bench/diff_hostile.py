"""diff against hostile archives and texts: the time and peak memory of each bounded case, as
ratios against the same diff of an honest one-page archive measured in this run, and how fast a
cancellation ends the reading. Loopback only (the fake service of tests/e2e/hostile_archive.py).

Targets: every bounded case ends with its error; peak memory <= 100 MiB (and a few times the
reference); a cancellation ends the reading within 1 s; two 4 MiB random texts within 5 s."""

import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from hostile_archive import DOC, HostileService  # noqa: E402

BIN = os.environ.get("FOLIVANE_BIN", str(ROOT / "build" / "dev" / "folivane"))
KEY = "bench-key"


def measure(args, env):
    """(seconds, peak KiB, exit status, standard error) of one run."""
    started = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", BIN, *args], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.monotonic() - started
    lines = [line for line in p.stderr.decode("utf-8", "replace").strip().splitlines()
             if not line.startswith("Command exited")]
    return took, int(lines[-1]), p.returncode, "\n".join(lines[:-1])


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    work = pathlib.Path(tempfile.mkdtemp())
    site = work / "site"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>t</title>")
    env = {"PATH": os.environ.get("PATH", ""), "HOME": str(work), "XDG_CONFIG_HOME": str(work),
           "LANG": "C.UTF-8", "FOLIVANE_API_KEY": KEY}
    forms = {"local": ["diff", DOC, str(site)],
             "versions": ["diff", DOC, "--version", "2", "--against", "1"]}
    ok = True

    reference = {}
    with HostileService("small") as service:
        env["FOLIVANE_API_URL"] = service.url
        for form, args in forms.items():
            runs = [measure(args, env) for _ in range(3)]
            assert all(r[2] == 0 for r in runs), runs
            reference[form] = (sorted(r[0] for r in runs)[1], max(r[1] for r in runs))
            print(f"reference {form:8} one-page archive      {reference[form][0] * 1000:7.0f} ms"
                  f"  peak {reference[form][1] / 1024:6.1f} MiB")

    for kind in ("endless", "names", "entries"):
        with HostileService(kind) as service:
            env["FOLIVANE_API_URL"] = service.url
            for form, args in forms.items():
                took, peak, code, err = measure(args, env)
                read = service.wait_ended(5)["bytes"]
                good = code == 1 and "archive_too_large" in err and peak <= 100 * 1024
                ok &= good
                ref_t, ref_m = reference[form]
                print(f"{kind:8} {form:8} read {read / 1048576:6.1f} MiB  {took * 1000:7.0f} ms"
                      f" ({took / ref_t:5.1f}x)  peak {peak / 1024:6.1f} MiB ({peak / ref_m:4.2f}x)"
                      f"  {verdict(good)}: {err}")

    # The tool server: its peak and what it keeps after the calls, against its idle figures.
    from test_mcp_protocol import Session

    for kind in ("endless", "names", "entries"):
        with HostileService(kind) as service:
            s = Session(service.url, work, work, key=KEY, args=["--render"])
            try:
                s.initialize()
                s.call("folivane_diff", {"document_id": "doc_other", "version": 2})
                idle = vm_kib(s.proc.pid, "VmRSS")
                for arguments in ({"document_id": DOC, "path": str(site)},
                                  {"document_id": DOC, "version": 2, "against": 1}):
                    started = time.monotonic()
                    got, is_error = s.call("folivane_diff", arguments)
                    took = time.monotonic() - started
                    good = is_error and got["error"]["code"] == "archive_too_large"
                    ok &= good
                    print(f"tool {kind:8} {'path' if 'path' in arguments else 'versions':8}"
                          f" {took * 1000:7.0f} ms  {verdict(good)}")
                hwm, rss = vm_kib(s.proc.pid, "VmHWM"), vm_kib(s.proc.pid, "VmRSS")
                good = hwm <= 100 * 1024
                ok &= good
                print(f"tool {kind:8} idle {idle / 1024:5.1f} MiB  peak {hwm / 1024:5.1f} MiB"
                      f" ({hwm / idle:4.2f}x)  after {rss / 1024:5.1f} MiB  {verdict(good)}")
            finally:
                s.kill()

    # Cancellation of a reading that would go on for minutes.
    with HostileService("trickle") as service:
        env["FOLIVANE_API_URL"] = service.url
        for form, args in forms.items():
            p = subprocess.Popen([BIN, *args], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            n = len(service.streams)
            while len(service.streams) == n or service.streams[-1]["bytes"] < 200000:
                time.sleep(0.01)
            p.send_signal(signal.SIGINT)
            sent = time.monotonic()
            p.wait()
            gone = time.monotonic() - sent
            ended = service.wait_ended(5)["ended"] - sent
            good = gone < 1 and ended < 1
            ok &= good
            print(f"SIGINT   {form:8} exit after {gone * 1000:5.0f} ms, reading ended after"
                  f" {ended * 1000:5.0f} ms  {verdict(good)}")
        s = Session(service.url, work, work, key=KEY, args=["--render"])
        try:
            s.initialize()
            for n, arguments in enumerate(({"document_id": DOC, "path": str(site)},
                                           {"document_id": DOC, "version": 2, "against": 1})):
                s.send({"jsonrpc": "2.0", "id": f"d{n}", "method": "tools/call",
                        "params": {"name": "folivane_diff", "arguments": arguments}})
                while len(service.streams) <= 2 + n or service.streams[-1]["bytes"] < 200000:
                    time.sleep(0.01)
                s.send({"jsonrpc": "2.0", "method": "notifications/cancelled",
                        "params": {"requestId": f"d{n}"}})
                sent = time.monotonic()
                ended = service.wait_ended(5)["ended"] - sent
                good = ended < 1
                ok &= good
                print(f"cancel   tool {n}   reading ended after {ended * 1000:5.0f} ms"
                      f"  {verdict(good)}")
        finally:
            s.kill()
        env["FOLIVANE_TEST_TIME_LIMIT_MS"] = "1500"
        took, peak, code, err = measure(forms["local"], env)
        good = code == 1 and "time limit" in err and took < 3
        ok &= good
        print(f"trickle  local    time limit 1.5 s: ended after {took * 1000:5.0f} ms"
              f"  {verdict(good)}: {err}")
        del env["FOLIVANE_TEST_TIME_LIMIT_MS"]

    # Two 4 MiB texts of random lines: the patch is decided against before any work.
    with HostileService("texts") as service:
        env["FOLIVANE_API_URL"] = service.url
        from hostile_archive import random_lines

        (site / "big.txt").write_bytes(random_lines(1))
        for form, args in forms.items():
            plain = measure(args, env)
            took, peak, code, err = measure([*args, "--patch"], env)
            good = code == 0 and took < 5
            ok &= good
            print(f"texts    {form:8} --patch {took * 1000:7.0f} ms ({took / plain[0]:4.2f}x the"
                  f" diff without --patch)  peak {peak / 1024:6.1f} MiB ({peak / plain[1]:4.2f}x)"
                  f"  {verdict(good)}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

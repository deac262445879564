"""What a security review found: keys that would inject a header, an empty path that means the
working folder, foreign text that writes terminal controls, a huge folder, and stored versions
whose archives never end."""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import KEY, binary, default_interrupts
from test_mcp_protocol import mcp  # noqa: F401  (the session fixture)

INJECTED = KEY + "\r\nX-Injected: yes"


def test_a_key_with_a_control_character_is_refused_before_any_request(run, service, home):
    for bad in (INJECTED, KEY + "\nX-Injected: yes", "abc\x01def", "abc\x7fdef"):
        r = run("whoami", key=bad, url=service.url)
        assert (r.code, r.out) == (1, b""), r
        assert r.stderr == ("error config_invalid: The API key from FOLIVANE_API_KEY holds a "
                            "control character (a line break?); save it again without it\n")

    settings = home / "folivane" / "config.json"
    settings.parent.mkdir()
    settings.write_text(json.dumps({"api_url": service.url, "api_key": INJECTED}))
    for args in (("whoami",), ("doctor",), ("list",)):
        r = run(*args)
        assert (r.code, r.out) == (1, b""), r
        assert r.stderr.startswith("error config_invalid: The API key from " + str(settings))
        assert "X-Injected" not in r.stderr and KEY not in r.stderr
    settings.unlink()

    for args, stdin in ((("init", "--key", INJECTED), b""),
                        (("init", "--key-stdin"), INJECTED.encode() + b"\n")):
        r = run(*args, "--url", service.url, input=stdin)
        assert (r.code, r.out) == (1, b""), r
        assert r.stderr.startswith("error config_invalid: The API key from ")
        assert KEY not in r.stderr
    assert not settings.exists()
    assert [q["path"] for q in service.requests] == []


EMPTY = "error missing_argument: The path is empty; name the file or folder to use\n"


def test_an_empty_path_is_refused_and_never_means_the_working_folder(run, service, mcp,
                                                                     tmp_path):
    # The working folder holds a valid page: an empty path must not publish it.
    (tmp_path / "index.html").write_text("<!doctype html><title>cwd</title>")
    for args in (("check", ""), ("publish", ""), ("update", "doc_1", ""), ("serve", "")):
        r = run(*args, key=KEY, url=service.url, cwd=tmp_path)
        assert (r.code, r.stderr, r.out) == (2, EMPTY, b""), (args, r)
    s = mcp()
    for tool in ("folivane_check", "folivane_publish"):
        result, is_error = s.call(tool, {"path": ""})
        assert is_error and result["error"]["code"] == "missing_argument", result
    assert [q["path"] for q in service.requests] == []


def peak_kib(args, env):
    """The program's peak resident memory in KiB, and its exit status. /usr/bin/time starts it
    from a small process: a child forked from this test would count the test's own memory."""
    p = subprocess.run(["/usr/bin/time", "-f", "%M", binary(), *args], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return int(p.stderr.decode().strip().splitlines()[-1]), p.returncode


def test_a_huge_folder_is_counted_without_keeping_its_files(run, mcp, home, tmp_path):
    huge = tmp_path / "huge"
    for d in range(40):
        folder = huge / f"folder-with-a-longish-name-{d:02}"
        folder.mkdir(parents=True)
        for i in range(1000):
            os.close(os.open(folder / f"a-file-with-a-long-name-{i:04}.txt", os.O_CREAT | os.O_WRONLY))
    (huge / "index.html").write_text("<!doctype html><title>t</title>")
    small = tmp_path / "small"
    small.mkdir()
    (small / "index.html").write_text("<!doctype html><title>t</title>")
    env = {"PATH": os.environ.get("PATH", ""), "HOME": str(tmp_path), "XDG_CONFIG_HOME": str(home)}

    r = run("check", str(huge))
    assert r.code == 2, r
    [error] = [e for e in r.json()["errors"] if e["code"] == "too_many_files"]
    assert error["message"] == "The bundle has 40001 files; the limit is 100."
    assert r.json()["files"] == 40001

    reference, code = peak_kib(["check", str(small)], env)
    assert code == 0
    peak, code = peak_kib(["check", str(huge)], env)
    assert code == 2
    # A record of every file would take tens of MiB here; the bound keeps it near the reference.
    assert peak < reference + 8 * 1024, (peak, reference)

    result, is_error = mcp().call("folivane_check", {"path": str(huge)})
    assert not is_error and result["files"] == 40001 and result["ok"] is False
    assert result["errors"][0]["message"] == "The bundle has 40001 files; the limit is 25."


def test_foreign_text_cannot_steer_the_terminal(run, service):
    # CSI as a C1 control, and a right-to-left override that would reverse what follows.
    message = "Bad \u009b2J\u202egnp.exe \u2066x\u2069 \x1b[31m"
    service.inject(method="GET", path="/v1/me", status=400,
                   body={"error": {"code": "odd\u0085code", "message": message}})
    r = run("whoami", key=KEY, url=service.url)
    assert (r.code, r.out) == (2, b"")
    assert r.stderr == "error odd\ufffdcode: Bad \ufffd2J\ufffdgnp.exe \ufffdx\ufffd \ufffd[31m\n"
    service.inject(method="GET", path="/v1/me", status=400,
                   body={"error": {"code": "odd", "message": message}})
    r = run("whoami", "--json", key=KEY, url=service.url)
    # JSON keeps its own escaping: the text arrives whole for a program to read.
    assert json.loads(r.err) == {"error": {"code": "odd", "message": message}}


# ------------------------------------------------ diff against archives that never end

from hostile_archive import DOC, HostileService  # noqa: E402

DIFF_FORMS = {"local": ["diff", DOC, "{site}"],
              "versions": ["diff", DOC, "--version", "2", "--against", "1"]}


def hostile_env(tmp_path, home, url, **more):
    return {"PATH": os.environ.get("PATH", ""), "HOME": str(tmp_path),
            "XDG_CONFIG_HOME": str(home), "LANG": "C.UTF-8", "FOLIVANE_API_KEY": KEY,
            "FOLIVANE_API_URL": url, **more}


def vm_kib(pid, field):
    """A figure of the process's own accounting (/proc/PID/status), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


@pytest.fixture
def small_site(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>t</title>")
    return site


@pytest.mark.parametrize("kind, message", [
    ("endless", "The archive is larger than "),
    ("names", "The archive has an extended header longer than 8192 bytes"),
    ("entries", "The archive holds more than "),
])
def test_diff_reads_an_archive_without_end_within_its_bounds(kind, message, tmp_path, home,
                                                             small_site):
    env = hostile_env(tmp_path, home, "")
    reference, code = peak_kib(["diff", "--help"], env)
    assert code == 0
    with HostileService(kind) as service:
        env["FOLIVANE_API_URL"] = service.url
        for form, args in DIFF_FORMS.items():
            args = [a.replace("{site}", str(small_site)) for a in args]
            r = subprocess.run([binary(), *args], env=env, capture_output=True, timeout=60)
            assert (r.returncode, r.stdout) == (1, b""), (form, r)
            assert r.stderr.decode().startswith("error archive_too_large: " + message), (form, r)
            # The reading stopped at the bound: the service sees the client go away.
            assert service.wait_ended(5)["dropped"], form
            peak, code = peak_kib(args, env)
            assert code == 1
            # The stream is tens of MiB (or without end); what is kept of it is a few.
            assert peak < reference + 24 * 1024, (form, peak, reference)


def test_the_whole_archive_read_has_the_time_limit(tmp_path, home, small_site):
    with HostileService("trickle") as service:
        env = hostile_env(tmp_path, home, service.url, FOLIVANE_TEST_TIME_LIMIT_MS="1500")
        for form, args in DIFF_FORMS.items():
            args = [a.replace("{site}", str(small_site)) for a in args]
            started = time.monotonic()
            r = subprocess.run([binary(), *args], env=env, capture_output=True, timeout=60)
            took = time.monotonic() - started
            assert (r.returncode, r.stdout) == (1, b""), (form, r)
            assert r.stderr == (b"error download: Bundle transfer did not end within the time "
                                b"limit of 2 s\n"), (form, r)
            # Bytes kept arriving all along, so no stall rule could have ended it.
            assert service.streams[-1]["bytes"] > 100000 and took < 15, (form, took)


def test_an_interrupted_diff_of_an_endless_archive_ends_at_once(tmp_path, home, small_site):
    with HostileService("trickle") as service:
        env = hostile_env(tmp_path, home, service.url)
        for form, args in DIFF_FORMS.items():
            args = [a.replace("{site}", str(small_site)) for a in args]
            p = subprocess.Popen([binary(), *args], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, preexec_fn=default_interrupts)
            before = len(service.streams)
            deadline = time.monotonic() + 10
            while len(service.streams) == before or service.streams[-1]["bytes"] < 200000:
                assert time.monotonic() < deadline, form
                time.sleep(0.02)
            p.send_signal(signal.SIGINT)
            sent = time.monotonic()
            p.communicate(timeout=10)
            assert p.returncode == -signal.SIGINT, (form, p.returncode)
            assert time.monotonic() - sent < 1.0, form
            assert service.wait_ended(5)["ended"] - sent < 1.0, form


def test_the_diff_tool_ends_bounded_and_can_be_cancelled(
        tmp_path, home, small_site):
    from test_mcp_protocol import Session

    for kind in ("endless", "names", "entries"):
        with HostileService(kind) as service:
            s = Session(service.url, home, tmp_path, args=["--render"])
            try:
                s.initialize()
                # A first call loads the libraries a diff opens at first use (libcurl, libcrypto).
                got, is_error = s.call("folivane_diff", {"document_id": "doc_other", "version": 2})
                assert is_error and got["error"]["code"] == "not_found", got
                pid = s.proc.pid
                rest = vm_kib(pid, "VmRSS")
                for arguments in ({"document_id": DOC, "path": str(small_site)},
                                  {"document_id": DOC, "version": 2, "against": 1}):
                    got, is_error = s.call("folivane_diff", arguments)
                    assert is_error and got["error"]["code"] == "archive_too_large", (kind, got)
                # The peak (and so what the server holds afterwards) stayed a few MiB above the
                # idle server's.
                assert vm_kib(pid, "VmHWM") < rest + 24 * 1024, kind
            finally:
                s.kill()

    with HostileService("trickle") as service:
        s = Session(service.url, home, tmp_path, args=["--render"])
        try:
            s.initialize()
            for n, arguments in enumerate(({"document_id": DOC, "path": str(small_site)},
                                           {"document_id": DOC, "version": 2, "against": 1})):
                s.send({"jsonrpc": "2.0", "id": f"d{n}", "method": "tools/call",
                        "params": {"name": "folivane_diff", "arguments": arguments}})
                deadline = time.monotonic() + 10
                while len(service.streams) <= n or service.streams[n]["bytes"] < 200000:
                    assert time.monotonic() < deadline
                    time.sleep(0.02)
                s.send({"jsonrpc": "2.0", "method": "notifications/cancelled",
                        "params": {"requestId": f"d{n}"}})
                sent = time.monotonic()
                ended = service.wait_ended(5)
                assert ended["dropped"] and ended["ended"] - sent < 1.0, ended
            assert s.request("ping", id="p") == {"jsonrpc": "2.0", "id": "p", "result": {}}
            assert s.silent(0.5)
        finally:
            s.kill()

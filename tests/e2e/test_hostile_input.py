"""What a security review found: keys that would inject a header, an empty path that means the
working folder, foreign text that writes terminal controls, and a huge folder."""

import json
import os
import subprocess

import pytest

from conftest import KEY, binary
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

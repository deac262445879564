"""The command line, output and error reporting, settings and the service client, seen from
outside: the built binary against the stand-in service."""

import json
import os
import pathlib
import subprocess

import pytest

from conftest import KEY, ROOT, binary, CLI_AGENT, VERSION

USAGE = (ROOT / "tests" / "fixtures" / "usage.golden").read_text().replace(
    "@URL@", "https://folivane.example")


@pytest.mark.parametrize("args", [[], ["help"], ["help", "anything"], ["-h"], ["--help"],
                                  ["frobnicate", "--help"]])
def test_usage_text_byte_for_byte(run, args):
    r = run(*args)
    assert (r.code, r.stdout, r.err) == (0, USAGE, b"")


def test_help_for_each_command(run, home, service):
    # Every command of the usage text has its own help, the same three ways, without reading
    # the settings (an unreadable settings file changes nothing) and without any request.
    (home / "folivane" / "config.json").mkdir(parents=True)
    commands = [line.split()[0] for line in USAGE.splitlines()
                if line.startswith("  ") and not line.startswith(("    ", "  #"))]
    assert {"mcp", "publish", "rotate-key"} <= set(commands)
    seen = set()
    for command in commands:
        forms = [run("help", command, url=service.url), run(command, "--help", url=service.url),
                 run(command, "extra", "-h", "--json", url=service.url)]
        for r in forms:
            assert (r.code, r.err) == (0, b""), (command, r)
            assert r.out == forms[0].out, command
        text = forms[0].stdout
        assert text.startswith(f"Usage: folivane {command}"), text
        assert "\nExit status:\n  0  " in text and f"\n  folivane {command}" in text, text
        seen.add(text)
    assert len(seen) == len(commands)
    assert service.requests == []


@pytest.mark.parametrize("args", [["--version"], ["-v"], ["list", "--version"],
                                  ["--version", "--help"], ["--version", "3", "preview", "abc"]])
def test_version(run, args):
    r = run(*args)
    assert (r.code, r.out, r.err) == (0, VERSION.encode() + b"\n", b"")


@pytest.mark.parametrize("args,message", [
    (["-x"], "Unknown option -x"),
    (["--frobnicate=1"], "Unknown option --frobnicate"),
    (["--json=yes"], "--json takes no value"),
    (["list", "--title", "--json"], "--title needs a value"),
    (["preview", "abc", "--version"], "--version_ needs a value"),
    (["frobnicate"], "Unknown command; run folivane --help"),
])
def test_usage_failures(run, args, message):
    r = run(*args)
    assert r.code == 2 and r.out == b""
    if "--json" in args:
        assert json.loads(r.stderr) == {"error": {"code": "usage", "message": message}}
    else:
        assert r.stderr == f"error usage: {message}\n"


def test_json_error_anywhere_even_after_double_dash(run):
    r = run("whoami", "a", "--", "--json", key=KEY, url="http://127.0.0.1:9")
    assert r.code == 2
    assert r.err == (b'{"error":{"code":"usage","message":"Wrong number of arguments; '
                     b'run folivane --help"}}\n')


def test_unknown_command_reads_no_settings(run, home):
    (home / "folivane" / "config.json").mkdir(parents=True)
    assert run("frobnicate").stderr == "error usage: Unknown command; run folivane --help\n"
    r = run("whoami", key=KEY)
    assert (r.code, r.stderr) == (1, "error config_read: Cannot read saved Folivane config\n")


def test_stage_order(run, home):
    # The URL is judged before the key, the key before the argument count.
    r = run("whoami", "--url", "ftp://x")
    assert (r.code, r.stderr) == (
        2, "error api_url: HTTP is allowed only for loopback development; use HTTPS\n")
    r = run("list", "--url", "")
    assert r.code == 2 and r.stderr.startswith("error api_url: API URL must be an HTTPS origin")
    r = run("get")
    assert (r.code, r.stderr) == (
        3, "error authentication: No API key. Set FOLIVANE_API_KEY or run folivane init --key-stdin\n")
    r = run("brand", "extra")
    assert (r.code, r.stderr) == (2, "error usage: Wrong number of arguments; run folivane --help\n")


def test_whoami_sends_exactly_the_program_headers(run, service, tmp_path):
    r = run("whoami", key=KEY, url=service.url + "/")
    assert r.code == 0, r
    me = r.json()
    assert "workspace" in me
    assert r.out == (json.dumps(me, indent=2, sort_keys=True, ensure_ascii=False) + "\n").encode()
    [req] = service.find(path="/v1/me")
    names = [h[0].lower() for h in req["headers"]]
    headers = {h[0].lower(): h[1] for h in req["headers"]}
    assert req["method"] == "GET" and req["query"] in ("", None)
    assert headers["authorization"] == "Bearer " + KEY
    assert headers["user-agent"] == CLI_AGENT
    for absent in ("accept", "expect", "content-type", "content-length", "transfer-encoding"):
        assert absent not in names
    assert names.count("user-agent") == 1


def test_settings_file_gives_url_and_key(run, service, home):
    d = home / "folivane"
    d.mkdir()
    (d / "config.json").write_text(json.dumps({"API_URL": service.url, "Api_Key": KEY}))
    assert run("whoami").code == 0
    # The environment wins over the file.
    r = run("whoami", key="wrong-key")
    assert r.code == 3


@pytest.mark.parametrize("status,body,code,message,exit", [
    (400, {"error": {"code": "bad", "message": "Bad thing"}}, "bad", "Bad thing", 2),
    (401, {"error": {"code": "unauthorized", "message": "Key KEY is not valid"}}, "unauthorized",
     "Key [redacted] is not valid", 3),
    (403, {"error": {"code": "", "message": ""}}, "http_error", "HTTP 403", 3),
    (404, {"error": {"code": "not_found", "message": "No such document"}}, "not_found",
     "No such document", 5),
    (409, {"error": {"code": "version_conflict", "message": "Stale"}}, "version_conflict", "Stale", 1),
    (413, {"error": {"code": 5, "message": ["x"]}}, "http_error", "HTTP 413", 2),
    (422, {"error": "flat"}, "http_error", "HTTP 422", 2),
    (429, {"error": {"code": "rate_limited"}}, "rate_limited", "HTTP 429", 4),
    (500, "<html>oops</html>", "http_error", "HTTP 500", 1),
    (503, None, "http_error", "HTTP 503", 1),
])
def test_error_statuses(run, service, status, body, code, message, exit):
    if isinstance(body, dict) and isinstance(body.get("error"), dict):
        body = json.loads(json.dumps(body).replace("KEY", KEY))
    service.inject(path="/v1/me", status=status, body=body)
    r = run("whoami", key=KEY, url=service.url)
    assert (r.code, r.stderr, r.out) == (exit, f"error {code}: {message}\n", b"")
    assert KEY not in r.stderr


@pytest.mark.parametrize("body", [None, "", "null", "[1]", "5", "not json", '{"a":1'])
def test_success_without_an_object(run, service, body):
    service.inject(path="/v1/me", status=200, body=body)
    r = run("whoami", key=KEY, url=service.url)
    assert (r.code, r.stderr) == (
        1, "error invalid_response: Expected a JSON object from Folivane\n")


def test_redirect_is_not_followed(run, service):
    service.inject(path="/v1/me", redirect=service.url + "/elsewhere")
    r = run("whoami", key=KEY, url=service.url)
    assert r.code == 1
    assert r.stderr == ("error redirect: Service redirected the request; configure its "
                        "canonical URL (credentials were not forwarded)\n")
    assert not service.find(path="/elsewhere")


def test_answer_size_cap(run, service):
    service.inject(path="/v1/me", status=200, body_size=32 * 1024 * 1024 + 1)
    r = run("whoami", key=KEY, url=service.url)
    assert (r.code, r.stderr) == (1, "error response: Response exceeded 32 MB\n")
    # Exactly the cap is read whole (and then is simply not JSON).
    service.inject(path="/v1/me", status=200, body_size=32 * 1024 * 1024)
    r = run("whoami", key=KEY, url=service.url)
    assert r.stderr == "error invalid_response: Expected a JSON object from Folivane\n"
    # An oversized error answer is reported as oversized too.
    service.inject(path="/v1/me", status=302, body_size=32 * 1024 * 1024 + 10)
    assert run("whoami", key=KEY, url=service.url).stderr == "error response: Response exceeded 32 MB\n"


def test_answer_cut_short(run, service):
    service.inject(path="/v1/me", status=200, body='{"workspace": {"id": "w"}, "pad": "xxxxxxxx"}',
                   close_after=10)
    r = run("whoami", key=KEY, url=service.url)
    assert (r.code, r.stderr) == (1, "error response: Could not read response\n")


def test_unreachable_service(run, closed_url):
    r = run("whoami", key=KEY, url=closed_url)
    assert r.code == 1
    assert r.stderr == ("error network: Could not reach Folivane; check the URL and connection. "
                        "Writes are not automatically retried\n")


def test_an_unusable_libcurl_gives_one_error_for_every_request(run, service, tmp_path):
    # A file named like the library that the loader finds first but cannot load.
    libs = tmp_path / "libs"
    libs.mkdir()
    (libs / "libcurl.so.4").write_bytes(b"not a shared object\n")
    env = {"LD_LIBRARY_PATH": str(libs)}
    lines = set()
    for args in (("whoami",), ("template", "report", "--out", str(tmp_path / "kit")),
                 ("download", "doc_1", "--out", str(tmp_path / "doc.tar"))):
        r = run(*args, key=KEY, url=service.url, env=env)
        assert (r.code, r.out) == (1, b""), (args, r)
        lines.add(r.stderr)
    [line] = lines
    assert line.startswith("error request: Cannot construct request: cannot use libcurl.so.4 "
                           "(Debian package libcurl4): "), line
    assert str(libs / "libcurl.so.4") in line  # the loader's reason names the file it tried
    assert service.requests == []
    assert not (tmp_path / "kit").exists() and not (tmp_path / "doc.tar").exists()


def test_connect_with_an_unusable_libcurl_keeps_the_link(run, service, home, tmp_path):
    libs = tmp_path / "libs"
    libs.mkdir()
    (libs / "libcurl.so.4").write_bytes(b"not a shared object\n")
    link = service.mint_setup_link()["link"].encode()
    r = run("connect", "--setup-stdin", "--url", service.url, input=link,
            env={"LD_LIBRARY_PATH": str(libs)})
    assert (r.code, r.out) == (1, b""), r
    assert r.stderr.startswith("error setup: Cannot construct request: cannot use libcurl.so.4 "
                               "(Debian package libcurl4): "), r
    assert "expired or used links" not in r.stderr
    assert service.requests == [] and not (home / "folivane").exists()
    # Nothing went out, so the same link still connects.
    r = run("connect", "--setup-stdin", "--url", service.url, input=link)
    assert r.code == 0, r


def test_doctor_with_and_without_key(run, service):
    r = run("doctor", url=service.url)
    assert r.code == 3
    assert r.stderr == "error authentication: Service reachable; publisher credentials are missing\n"
    report = r.json()
    assert report["ok"] is False and report["credentials"] == "missing" and "next" in report
    assert report["api_url"] == service.url and report["version"] == VERSION
    assert [q["path"] for q in service.requests] == ["/health"]
    names = [h[0].lower() for h in service.requests[0]["headers"]]
    assert "authorization" not in names

    r = run("doctor", key=KEY, url=service.url)
    assert r.code == 0, r
    report = r.json()
    assert report["ok"] is True and report["credentials"] == "valid"
    assert "next" not in report and "workspace" in report and "scope" in report

    r = run("doctor", key="refused", url=service.url)
    assert (r.code, r.out) == (3, b"")


def test_failed_result_write_is_operational(service, tmp_path, home):
    env = {"PATH": os.environ.get("PATH", ""), "XDG_CONFIG_HOME": str(home),
           "FOLIVANE_API_KEY": KEY, "FOLIVANE_API_URL": service.url}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    # A closed pipe: the program must report it, not die of SIGPIPE.
    read_end, write_end = os.pipe()
    os.close(read_end)
    p = subprocess.run([binary(), "whoami"], stdout=write_end, stderr=subprocess.PIPE, env=env)
    os.close(write_end)
    assert p.returncode == 1
    assert p.stderr.decode().startswith("error operational: ")
    with open("/dev/full", "wb") as full:
        p = subprocess.run([binary(), "whoami"], stdout=full, stderr=subprocess.PIPE, env=env)
    assert p.returncode == 1 and p.stderr.decode().startswith("error operational: ")

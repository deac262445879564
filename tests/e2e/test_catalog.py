"""Catalogue commands against the stand-in: templates, template (brief on a terminal, the
four-file kit with --out and its exemplar download), brand and limits."""

import json
import os
import pty
import subprocess
import urllib.request

import pytest

from conftest import KEY, binary, CLI_AGENT

KIT = ["brief.md", "theme.css", "exemplar.html", "brand.css"]
EXEMPLAR = "/templates/report/exemplar.html"


def header(rec, name):
    values = [v for k, v in rec["headers"] if k.lower() == name.lower()]
    return values[0] if values else None


def error_line(code, message):
    return f"error {code}: {message}\n"


def fetch(service, path):
    with urllib.request.urlopen(service.url + path, timeout=10) as resp:
        return resp.read()


def answer(service, path):
    return json.loads(fetch(service, path))


def on_terminal(service, home, tmp_path, *args, key=None):
    """Runs the program with standard output on a pseudo-terminal; returns (status, output
    with the terminal's line endings undone, standard error)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "XDG_CONFIG_HOME": str(home), "LANG": "C.UTF-8", "FOLIVANE_API_URL": service.url}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    if key:
        env["FOLIVANE_API_KEY"] = key
    master, slave = pty.openpty()
    proc = subprocess.Popen([binary(), *args], stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.PIPE, env=env, cwd=tmp_path)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the program has closed the terminal
            break
        if not chunk:
            break
        out += chunk
    err = proc.stderr.read()
    proc.wait(timeout=60)
    os.close(master)
    return proc.returncode, out.replace(b"\r\n", b"\n"), err


@pytest.fixture
def cli(run, service):
    """The program with the stand-in's URL and no key."""
    return lambda *args, **kw: run(*args, url=service.url, **kw)


# ---------------------------------------------------------------------------- templates

@pytest.mark.parametrize("args,query", [
    ([], ""),
    (["--search", ""], ""),
    (["--search", "", "--category", ""], ""),
    (["--search", "invoice", "--category", "Reports"], "category=Reports&q=invoice"),
    (["--category", "Finance"], "category=Finance"),
    (["--search", "a b&c"], "q=a+b%26c"),
])
def test_templates_sends_only_non_empty_options(cli, service, args, query):
    r = cli("templates", *args)
    assert (r.code, r.err) == (0, b""), r
    [req] = service.requests
    assert (req["method"], req["path"], req["query"], req["body"]) == (
        "GET", "/v1/templates", query, b"")
    assert header(req, "Authorization") is None
    assert r.json() == answer(service, "/v1/templates" + ("?" + query if query else ""))


def test_templates_sends_the_key_when_there_is_one(run, service):
    r = run("templates", url=service.url, key=KEY)
    assert r.code == 0, r
    assert header(service.requests[0], "Authorization") == "Bearer " + KEY


# ----------------------------------------------------------------- template, no --out

def test_template_prints_the_whole_answer_as_json_off_a_terminal(cli, service):
    expected = answer(service, "/v1/templates/report")
    for extra in ([], ["--json"]):
        service.reset()
        r = cli("template", "report", *extra)
        assert (r.code, r.err) == (0, b""), r
        assert r.json() == expected
        [req] = service.requests
        assert (req["method"], req["path"], req["query"]) == ("GET", "/v1/templates/report", "")


def test_template_shows_the_brief_as_text_on_a_terminal(service, home, tmp_path):
    expected = answer(service, "/v1/templates/report")
    code, out, err = on_terminal(service, home, tmp_path, "template", "report")
    assert (code, err) == (0, b"")
    assert out == expected["brief"].encode() + b"\n"


def test_template_on_a_terminal_prints_json_with_json_or_without_a_brief(service, home, tmp_path):
    expected = answer(service, "/v1/templates/report")
    code, out, _ = on_terminal(service, home, tmp_path, "template", "report", "--json")
    assert code == 0 and json.loads(out) == expected
    for body in ({"template": {"slug": "report"}}, {"brief": "", "x": 1}, {"brief": 5}):
        service.inject(path="/v1/templates/report", body_json=body)
        code, out, _ = on_terminal(service, home, tmp_path, "template", "report")
        assert code == 0 and json.loads(out) == body


def test_template_errors(cli, service):
    r = cli("template", "nope/x")
    assert (r.code, r.stderr) == (5, error_line("not_found", "Template not found"))
    assert service.requests[0]["path"] == "/v1/templates/nope%2Fx"
    r = cli("template")
    assert (r.code, r.stderr) == (2, error_line("usage",
                                                "Wrong number of arguments; run folivane --help"))


# --------------------------------------------------------------------- template --out

def test_template_out_writes_the_kit(cli, service, tmp_path):
    tmpl = answer(service, "/v1/templates/report")
    brand = answer(service, "/v1/brands/default")
    exemplar = fetch(service, EXEMPLAR)
    service.reset()
    r = cli("template", "report", "--out", "kits/report", key=KEY)
    assert (r.code, r.err) == (0, b""), r
    assert r.json() == {"files": KIT, "written": "kits/report"}
    assert r.stdout.index('"brief.md"') < r.stdout.index('"theme.css"') < \
        r.stdout.index('"exemplar.html"') < r.stdout.index('"brand.css"')
    kit = tmp_path / "kits" / "report"
    assert sorted(os.listdir(kit)) == sorted(KIT)
    assert (kit / "brief.md").read_text() == tmpl["brief"]
    assert (kit / "theme.css").read_text() == tmpl["theme_css"]
    assert (kit / "exemplar.html").read_bytes() == exemplar
    assert (kit / "brand.css").read_text() == brand["css"]
    umask = os.umask(0)
    os.umask(umask)
    assert {name: (kit / name).stat().st_mode & 0o777 for name in KIT} == \
        {name: 0o644 & ~umask for name in KIT}
    assert (kit.stat().st_mode & 0o777) == 0o755 & ~umask
    reqs = service.requests
    assert [(q["method"], q["path"]) for q in reqs] == [
        ("GET", "/v1/templates/report"), ("GET", EXEMPLAR), ("GET", "/v1/brands/default")]
    # The exemplar is fetched without the key, the service's own requests carry it.
    assert header(reqs[1], "Authorization") is None
    assert header(reqs[1], "User-Agent") == CLI_AGENT
    assert header(reqs[0], "Authorization") == "Bearer " + KEY
    assert header(reqs[2], "Authorization") == "Bearer " + KEY


def test_template_out_overwrites_an_existing_kit(cli, service, tmp_path):
    assert cli("template", "report", "--out", "kit").code == 0
    (tmp_path / "kit" / "brief.md").write_text("local edits that are much longer than the brief " * 99)
    r = cli("template", "report", "--out", "kit")
    assert r.code == 0, r
    assert (tmp_path / "kit" / "brief.md").read_text() == \
        answer(service, "/v1/templates/report")["brief"]


def test_template_out_on_a_terminal_prints_json(service, home, tmp_path):
    code, out, _ = on_terminal(service, home, tmp_path, "template", "report", "--out", "kit")
    assert code == 0
    assert json.loads(out) == {"files": KIT, "written": "kit"}


@pytest.mark.parametrize("dangling", [False, True])
def test_template_out_refuses_to_write_through_a_symlink(cli, service, tmp_path, dangling):
    kit = tmp_path / "kit"
    kit.mkdir()
    victim = tmp_path / "victim.css"
    if not dangling:
        victim.write_text("precious")
    (kit / "theme.css").symlink_to(victim)
    r = cli("template", "report", "--out", "kit")
    assert (r.code, r.stdout, r.stderr) == (2, "", error_line(
        "unsafe_path", "Refusing to write through a template symlink"))
    assert (kit / "theme.css").is_symlink()
    if dangling:
        assert not victim.exists()
    else:
        assert victim.read_text() == "precious"


def test_template_out_reports_a_folder_that_cannot_be_made(cli, service, tmp_path):
    (tmp_path / "taken").write_text("a file")
    r = cli("template", "report", "--out", "taken/kit")
    assert r.code == 1 and r.stderr.startswith("error operational: "), r
    assert (tmp_path / "taken").read_text() == "a file"


def test_template_out_writes_nothing_when_the_brand_request_fails(cli, service, tmp_path):
    service.inject(path="/v1/brands/default", status=500)
    r = cli("template", "report", "--out", "kit")
    assert (r.code, r.stderr) == (1, error_line("internal", "Injected failure (500)"))
    assert not (tmp_path / "kit").exists()


def with_exemplar(service, url):
    tmpl = answer(service, "/v1/templates/report")
    if url is None:
        del tmpl["template"]["urls"]["exemplar"]
    else:
        tmpl["template"]["urls"]["exemplar"] = url
    service.reset()
    service.inject(path="/v1/templates/report", body_json=tmpl)


ASSET_ORIGIN = error_line("asset_origin", "Catalog asset must be on the configured service origin")


@pytest.mark.parametrize("build", [
    lambda u: None,
    lambda u: "",
    lambda u: EXEMPLAR,
    lambda u: u.replace("http:", "https:") + EXEMPLAR,
    lambda u: u.replace("127.0.0.1", "localhost") + EXEMPLAR,
    lambda u: u.rsplit(":", 1)[0] + ":1" + EXEMPLAR,
    lambda u: u.replace("://", "://user:pw@") + EXEMPLAR,
    lambda u: "http://example.com" + EXEMPLAR,
], ids=["missing", "empty", "relative", "https", "other-host", "other-port", "userinfo",
        "elsewhere"])
def test_template_out_refuses_an_exemplar_off_the_service_origin(cli, service, tmp_path, build):
    with_exemplar(service, build(service.url))
    r = cli("template", "report", "--out", "kit")
    assert (r.code, r.stdout, r.stderr) == (1, "", ASSET_ORIGIN)
    assert [q["path"] for q in service.requests] == ["/v1/templates/report"]
    assert not (tmp_path / "kit").exists()


@pytest.mark.parametrize("target", ["absolute", "relative"])
def test_template_out_follows_four_redirects_within_the_origin(cli, service, tmp_path, target):
    location = service.url + EXEMPLAR if target == "absolute" else EXEMPLAR
    service.inject(method="GET", path=EXEMPLAR, redirect=location, status=307, count=4)
    r = cli("template", "report", "--out", "kit", key=KEY)
    assert r.code == 0, r
    hops = service.find(path=EXEMPLAR)
    assert len(hops) == 5
    assert all(header(h, "Authorization") is None for h in hops)
    assert all(header(h, "User-Agent") == CLI_AGENT for h in hops)
    assert (tmp_path / "kit" / "exemplar.html").read_bytes() == fetch(service, EXEMPLAR)


def test_template_out_stops_at_the_fifth_redirect(cli, service, tmp_path):
    service.inject(method="GET", path=EXEMPLAR, redirect=service.url + EXEMPLAR, count=5)
    r = cli("template", "report", "--out", "kit", key=KEY)
    assert (r.code, r.stderr) == (1, error_line("asset_download", "Catalog asset returned HTTP 302"))
    assert len(service.find(path=EXEMPLAR)) == 5
    assert service.find(path="/v1/brands/default") == []
    assert not (tmp_path / "kit").exists()


def test_template_out_does_not_follow_a_redirect_elsewhere(cli, service, tmp_path, closed_url):
    service.inject(method="GET", path=EXEMPLAR, redirect=closed_url + EXEMPLAR, status=301)
    r = cli("template", "report", "--out", "kit")
    assert (r.code, r.stderr) == (1, error_line("asset_download", "Catalog asset returned HTTP 301"))
    assert len(service.find(path=EXEMPLAR)) == 1


def test_template_out_refuses_a_failed_exemplar(cli, service, tmp_path):
    service.inject(method="GET", path=EXEMPLAR, status=404)
    r = cli("template", "report", "--out", "kit")
    assert (r.code, r.stderr) == (1, error_line("asset_download", "Catalog asset returned HTTP 404"))
    # Closed without an answer; libcurl makes a second attempt when this happens on a reused
    # connection, so both attempts are closed.
    service.inject(method="GET", path=EXEMPLAR, hang=0, count=2)
    r = cli("template", "report", "--out", "kit")
    assert (r.code, r.stderr) == (1, error_line("asset_download", "Cannot download catalog asset"))
    assert not (tmp_path / "kit").exists()


def test_template_out_bounds_the_exemplar_at_16_mib(cli, service, tmp_path):
    limit = 16 * 1024 * 1024
    service.inject(method="GET", path=EXEMPLAR, body_size=limit + 1)
    r = cli("template", "report", "--out", "kit")
    assert (r.code, r.stderr) == (1, error_line("asset_download", "Catalog asset exceeds 16 MB"))
    assert not (tmp_path / "kit").exists()
    service.inject(method="GET", path=EXEMPLAR, body_size=limit, fill="x")
    r = cli("template", "report", "--out", "kit")
    assert r.code == 0, r
    assert (tmp_path / "kit" / "exemplar.html").stat().st_size == limit


# --------------------------------------------------------------------- brand, limits

@pytest.mark.parametrize("command,path", [("brand", "/v1/brands/default"),
                                          ("limits", "/v1/limits")])
def test_brand_and_limits_work_without_a_key(cli, service, command, path):
    r = cli(command)
    assert (r.code, r.err) == (0, b""), r
    [req] = service.requests
    assert (req["method"], req["path"], req["query"], req["body"]) == ("GET", path, "", b"")
    assert header(req, "Authorization") is None
    assert r.json() == answer(service, path)


def test_limits_with_a_key_shows_the_accounts_tier(run, service):
    r = run("limits", url=service.url, key=KEY)
    assert r.code == 0, r
    assert r.json()["authenticated"] is True
    assert header(service.requests[0], "Authorization") == "Bearer " + KEY

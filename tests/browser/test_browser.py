"""`serve` under a real browser: headless Chromium loads a bundle that breaks the sandbox in
every way a page can, and `serve` must report exactly those breaks and nothing else, while the
bundle's own script runs. Every blocked host is under .invalid: the sandbox stops each request
before any connection, so no traffic leaves the machine."""

import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tools" / "standin"))
from serving import Serving  # noqa: E402  (the black-box tests' helper)
from standin import StandIn  # noqa: E402

BUNDLE = pathlib.Path(__file__).resolve().parent / "bundle"
CHROMIUM = shutil.which("chromium")


def load(url, profile):
    """The page's DOM after its scripts ran, as Chromium dumps it."""
    proc = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         f"--user-data-dir={profile}", "--timeout=5000", "--dump-dom", url],
        capture_output=True, timeout=120)
    return proc.stdout.decode("utf-8", "replace")


def summary(report):
    if report["kind"] == "violation":
        return ("violation", report["directive"], report["blocked"])
    return ("missing", report["path"], report["hint"])


def test_serve_reports_exactly_what_the_sandbox_and_the_bundle_break(tmp_path):
    assert CHROMIUM, "chromium is not installed; run scripts/install-deps.sh"
    site = tmp_path / "site"
    shutil.copytree(BUNDLE, site)
    s = Serving([str(site), "--json"], tmp_path)
    try:
        assert s.url is not None, s.stderr()
        dom = load(s.url, tmp_path / "profile")
        assert 'data-bundle-script="ran"' in dom, dom[:2000]
        expected = sorted([
            ("violation", "script-src-elem", "https://cdn.example.invalid/widget.js"),
            ("violation", "connect-src", "https://api.example.invalid/data"),
            ("violation", "form-action", "https://forms.example.invalid/submit"),
            ("missing", "missing.png", None),
            ("missing", "/theme.css",
             f"Root-relative path: theme.css is served at {s.prefix}theme.css; use a relative path."),
            ("missing", "logo.png", "Logo.png is served; the name differs only in letter case."),
        ])
        assert s.wait_for(lambda: len(s.reports()) >= len(expected), timeout=30), s.reports()
        got = sorted(summary(r) for r in s.reports())
        assert got == expected
        by_directive = {r["directive"]: r for r in s.reports() if r["kind"] == "violation"}
        assert by_directive["connect-src"]["file"] == "app.js"
        assert by_directive["connect-src"]["line"] == 2
        assert by_directive["script-src-elem"]["file"] == "index.html"
    finally:
        assert s.stop() == 0


def test_the_stand_ins_document_address_shows_the_page_with_its_files(tmp_path):
    """The address a publish answers (urls.shell) loads the page with its stylesheet, font,
    script and image, as a person who opens it sees it."""
    assert CHROMIUM, "chromium is not installed; run scripts/install-deps.sh"
    example = ROOT / "examples" / "report"
    files = {p.relative_to(example).as_posix(): p.read_bytes()
             for p in example.rglob("*") if p.is_file()}
    service = StandIn(port=0, key="k").start()
    try:
        shell = service.add_document(files=files)["document"]["urls"]["shell"]
        dom = load(shell, tmp_path / "profile")
        assert "Quarter total: 1321 thousand" in dom, dom[:2000]
        path = shell.split(str(service.port), 1)[1]
        got = {r["path"]: r["status"] for r in service.requests if r["path"].startswith(path)}
        for rel in ("css/report.css", "fonts/cantarell-regular.woff2", "js/report.js",
                    "img/chart.png"):
            assert got.get(f"{path}/{rel}") == 200, got
    finally:
        service.stop()

"""`check`: offline validation of a page or folder, seen from outside. Without a key no request
is made; with one the account's limits are asked for, and an unreachable service falls back to
the offline limits."""

import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile

import pytest

from conftest import KEY, ROOT, binary

BUNDLES = ROOT / "tests" / "fixtures" / "bundles"

ALLOWLIST = ("is not an allowlisted resource host; scripts, styles, images, fonts, and media "
             "from it will be blocked.")
DUPLICATE = "Two files map to the same path (paths are compared case-insensitively)."


def issue(code, path, message):
    return {"code": code, "path": path, "message": message}


def report(files, nbytes, entry="index.html", errors=(), warnings=()):
    return {"bytes": nbytes, "entry": entry, "errors": list(errors), "files": files,
            "ok": not errors, "warnings": list(warnings)}


def copy_fixture(tmp_path, name):
    dest = tmp_path / name
    shutil.copytree(BUNDLES / name, dest)
    return dest


def test_single_page_without_key_makes_no_request(run, service):
    r = run("check", str(BUNDLES / "report.html"), url=service.url)
    assert (r.code, r.err) == (0, b"")
    assert r.stdout == """{
  "bytes": 167,
  "entry": "index.html",
  "errors": [],
  "files": 1,
  "ok": true,
  "warnings": [
    {
      "code": "entry_renamed",
      "path": "report.html",
      "message": "report.html is served as index.html."
    }
  ]
}
"""
    assert service.requests == []


def test_folder_report_leaves_out_what_is_never_published(run, tmp_path):
    site = copy_fixture(tmp_path, "site")
    (site / ".git").mkdir()
    (site / ".git" / "config").write_text("x")
    (site / ".DS_Store").write_text("x")
    (site / "node_modules" / "lib").mkdir(parents=True)
    (site / "node_modules" / "lib" / "x.js").write_text("x")
    (site / "__MACOSX").mkdir()
    (site / "__MACOSX" / "x.css").write_text("x")
    os.symlink(BUNDLES / "report.html", site / "linked.html")
    os.symlink(BUNDLES / "site" / "css", site / "linked-css")
    os.mkfifo(site / "pipe.css")
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(site / "sock.css"))
        r = run("check", str(site))
    assert (r.code, r.err) == (0, b""), r
    assert r.json() == report(4, 676, warnings=[
        issue("external_resource", "index.html", "https://fonts.example.net " + ALLOWLIST),
        issue("root_relative_path", "index.html",
              "Root-relative path /js/app.js is not served under access grants; use a relative path."),
        issue("insecure_url", "index.html",
              "http://images.example.org/chart.png uses http; it will be upgraded or blocked."),
        issue("external_network", "index.html",
              "Network calls to other hosts are blocked; only bundled files can be fetched."),
        issue("nested_frame", "index.html", "Nested frames, objects, and embeds are blocked."),
    ])


@pytest.mark.parametrize("json_flag", [False, True])
def test_plan_errors_print_the_report_then_fail(run, json_flag):
    args = ["check", str(BUNDLES / "invalid")] + (["--json"] if json_flag else [])
    r = run(*args)
    assert r.code == 2
    assert r.json() == report(4, 40, entry="", errors=[
        issue("unsupported_type", "README", "File extension is not on the allowlist."),
        issue("ambiguous_entry", None,
              "Several HTML files at the root but no index.html; add index.html."),
    ])
    if json_flag:
        assert json.loads(r.err) == {"error": {"code": "bundle_invalid",
                                               "message": "Bundle validation failed"}}
    else:
        assert r.stderr == "error bundle_invalid: Bundle validation failed\n"


def test_unusual_names(run, tmp_path):
    d = tmp_path / "names"
    d.mkdir()
    names = [
        b"index.html",
        b"bad\xffname.css",          # invalid UTF-8: allowed, shown with U+FFFD
        b"tab\tname.css",
        "cafe\u0301.css".encode(),   # decomposed; collides with the composed form
        "caf\u00e9.css".encode(),
        b"x" * 201 + b".css",
        b"Logo.PNG",
        b"logo.png",
        b"notes.",
    ]
    for name in names:
        with open(os.path.join(os.fsencode(d), name), "wb") as f:
            f.write(b"1")
    r = run("check", str(d))
    assert r.code == 2, r
    got = r.json()
    # In byte order: Logo.PNG, bad\xffname.css, cafe\u0301.css, caf\u00e9.css, index.html, ...
    assert got["errors"] == [
        issue("duplicate_path", "caf\u00e9.css", DUPLICATE),
        issue("duplicate_path", "logo.png", DUPLICATE),
        issue("invalid_path", "notes.", "path segment may not end with a space or dot"),
        issue("invalid_path", "tab\tname.css", "control characters in path"),
        issue("invalid_path", "x" * 201 + ".css", "path segment longer than 200 characters"),
    ]
    assert (got["files"], got["bytes"], got["entry"]) == (9, 4, "index.html")


def test_refused_roots(run, tmp_path):
    os.symlink(BUNDLES / "site", tmp_path / "link")
    os.mkfifo(tmp_path / "pipe.html")
    cases = [
        ("missing", "bundle_read", "Cannot read the bundle path"),
        ("link", "unsafe_path", "Bundle roots must not be symlinks"),
        ("pipe.html", "unsafe_path", "Bundle must be a regular file or directory"),
        ("/dev/null", "unsafe_path", "Bundle must be a regular file or directory"),
    ]
    for path, code, message in cases:
        r = run("check", path)
        assert (r.code, r.out, r.stderr) == (2, b"", f"error {code}: {message}\n"), path


def test_unlistable_folder_stops_the_walk():
    """Run as an unprivileged user so that permission bits apply even when the tests run as root."""
    top = tempfile.mkdtemp(prefix="folivane-check-")
    try:
        os.chmod(top, 0o755)
        site = os.path.join(top, "site")
        os.makedirs(os.path.join(site, "locked"))
        os.makedirs(os.path.join(top, "xdg"))
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("<title>t</title>")
        os.chmod(os.path.join(site, "locked"), 0)
        preexec = None
        if os.geteuid() == 0:
            def preexec():
                os.setgid(65534)
                os.setuid(65534)
        proc = subprocess.run([binary(), "check", site], capture_output=True, cwd=top,
                              env={"PATH": "/usr/bin:/bin", "HOME": top,
                                   "XDG_CONFIG_HOME": os.path.join(top, "xdg")},
                              preexec_fn=preexec, timeout=60)
        assert (proc.returncode, proc.stdout, proc.stderr) == (
            2, b"", b"error bundle_read: Cannot read all bundle files\n")
    finally:
        for dirpath, dirnames, _ in os.walk(top):
            for name in dirnames:
                os.chmod(os.path.join(dirpath, name), stat.S_IRWXU)
        shutil.rmtree(top)


def many_files(tmp_path, count):
    d = tmp_path / f"many{count}"
    d.mkdir()
    (d / "index.html").write_text("<title>t</title>")
    for i in range(count - 1):
        (d / f"f{i:03}.css").write_text("")
    return d


def test_limits_come_from_the_account(run, service):
    service.add_key("small-key", files=1, document_bytes=20)
    r = run("check", str(BUNDLES / "site"), key="small-key", url=service.url)
    assert r.code == 2
    assert r.json()["errors"] == [
        issue("too_many_files", None, "The bundle has 4 files; the limit is 1."),
        issue("file_too_large", "css/site.css", "File is 29 bytes; the per-file limit is 20."),
        issue("file_too_large", "img/logo.svg", "File is 93 bytes; the per-file limit is 20."),
        issue("file_too_large", "index.html", "File is 532 bytes; the per-file limit is 20."),
        issue("file_too_large", "js/app.js", "File is 22 bytes; the per-file limit is 20."),
        issue("bundle_too_large", None, "Bundle is 676 bytes; the limit is 20."),
    ]
    (limits,) = service.requests
    assert (limits["method"], limits["path"]) == ("GET", "/v1/limits")
    assert ["Authorization", "Bearer small-key"] in limits["headers"]


def test_limits_answer_without_files_allows_none(run, service):
    service.inject(method="GET", path="/v1/limits", body={"document_bytes": 1000.9})
    r = run("check", str(BUNDLES / "report.html"), key=KEY, url=service.url)
    assert r.code == 2
    assert r.json()["errors"] == [
        issue("too_many_files", None, "The bundle has 1 files; the limit is 0.")]


@pytest.mark.parametrize("count,code", [(100, 0), (101, 2)])
def test_unreachable_service_falls_back_to_offline_limits(run, tmp_path, closed_url, count, code):
    r = run("check", str(many_files(tmp_path, count)), key=KEY, url=closed_url)
    assert (r.code, r.json()["files"]) == (code, count), r
    if count > 100:
        assert r.json()["errors"] == [
            issue("too_many_files", None, "The bundle has 101 files; the limit is 100.")]


@pytest.mark.parametrize("args", [["check"], ["check", "a", "b"]])
def test_wrong_argument_count(run, args):
    r = run(*args)
    assert (r.code, r.out, r.stderr) == (
        2, b"", "error usage: Wrong number of arguments; run folivane --help\n")


def test_large_report_is_printed_whole_and_in_order(run, tmp_path):
    page = tmp_path / "page.html"
    page.write_text("<title>Many</title>" + "".join(f'<img src="/i{n}.png">' for n in range(3000)))
    r = run("check", str(page))
    assert (r.code, r.err) == (0, b"")
    expected = report(1, page.stat().st_size, warnings=[
        issue("entry_renamed", "page.html", "page.html is served as index.html."),
    ] + [
        issue("root_relative_path", "index.html",
              f"Root-relative path /i{n}.png is not served under access grants; use a relative path.")
        for n in range(3000)
    ])
    assert r.stdout == json.dumps(expected, indent=2) + "\n"


def test_failed_write_is_reported(run, tmp_path):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([binary(), "check", str(BUNDLES / "report.html")], stdout=full,
                              stderr=subprocess.PIPE, cwd=tmp_path, timeout=60,
                              env={"PATH": "/usr/bin:/bin", "HOME": str(tmp_path),
                                   "XDG_CONFIG_HOME": str(tmp_path)})
    assert proc.returncode == 1
    assert proc.stderr.startswith(b"error operational: ")
    assert b"No space left on device" in proc.stderr

"""diff: what an update would change against a stored version, and what a version changed,
read from the service's archive as it streams."""

import base64
import io
import json
import os
import subprocess
import tarfile
import time

import pytest

from conftest import KEY, binary

PAGE = b"<!doctype html><title>Report</title>\n<h1>Report</h1>\n<p>First draft.</p>\n<p>End.</p>\n"
NEW_PAGE = PAGE.replace(b"First draft.", b"Final text.")


def site(folder, files):
    folder.mkdir(exist_ok=True)
    for rel, data in files.items():
        p = folder / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    return folder


ORIGINAL = {
    "index.html": PAGE,
    "css/site.css": b"body{margin:0}\n",
    "js/app.js": b"console.log(1)\n",
    "img/logo.png": b"\x89PNG\r\n\x1a\n" + b"\0" * 40,
    "notes.txt": b"same\n",
}


@pytest.fixture
def published(run, service, tmp_path):
    """A document published from a local folder by the program itself: (id, folder)."""
    folder = site(tmp_path / "site", ORIGINAL)
    r = run("publish", "site", "--json", key=KEY, url=service.url)
    assert r.code == 0, r
    return r.json()["document"]["id"], folder


def edit(folder):
    """A file edited, one added, one removed, one renamed, the entry page's text changed."""
    (folder / "css/site.css").write_bytes(b"body{margin:0;padding:1em}\n")
    (folder / "js/extra.js").write_bytes(b"export const x = 2;\n")
    (folder / "notes.txt").unlink()
    (folder / "img/logo.png").rename(folder / "img/brand.png")
    (folder / "index.html").write_bytes(NEW_PAGE)


def test_diff_lists_exactly_what_changed_on_disk(run, service, published):
    doc, folder = published
    edit(folder)
    service.reset()
    r = run("diff", doc, "site", key=KEY, url=service.url)
    assert (r.code, r.err) == (0, b""), r
    got = r.json()
    png = len(ORIGINAL["img/logo.png"])
    assert got["added"] == [{"path": "img/brand.png", "size": png},
                            {"path": "js/extra.js", "size": 20}]
    assert got["removed"] == [{"path": "img/logo.png", "size": png},
                              {"path": "notes.txt", "size": 5}]
    assert got["changed"] == [
        {"path": "css/site.css", "before": 15, "after": 27},
        {"path": "index.html", "before": len(PAGE), "after": len(NEW_PAGE)},
    ]
    assert got["unchanged"] == {"files": 1, "bytes": 15}
    assert got["before"] == {"version": 1, "entry": "index.html", "files": 5,
                             "bytes": sum(map(len, ORIGINAL.values()))}
    assert got["after"]["path"] == "site" and got["after"]["files"] == 5
    assert got["different"] is True
    # Read the active version's archive, never uploaded anything.
    assert [(q["method"], q["path"]) for q in service.requests] == [
        ("GET", "/v1/limits"), ("GET", f"/v1/documents/{doc}"),
        ("GET", f"/v1/documents/{doc}/bundle")]
    assert service.requests[2]["query"] == "download=1&version=1"

    r = run("diff", doc, "site", "--exit-code", key=KEY, url=service.url)
    assert (r.code, r.err) == (6, b""), r
    assert r.json()["different"] is True


def test_diff_unchanged_is_exit_zero_even_with_exit_code(run, service, published):
    doc, _ = published
    for extra in ([], ["--exit-code"], ["--exit-code", "--patch"]):
        r = run("diff", doc, "site", *extra, key=KEY, url=service.url)
        assert (r.code, r.err) == (0, b""), (extra, r)
    assert r.stdout.startswith("No difference: 5 files")
    got = run("diff", doc, "site", "--exit-code", key=KEY, url=service.url).json()
    assert (got["added"], got["removed"], got["changed"]) == ([], [], [])
    assert got["unchanged"]["files"] == 5


def test_patch_shows_the_entry_pages_changed_lines(run, service, published):
    doc, folder = published
    edit(folder)
    r = run("diff", doc, "site", "--patch", key=KEY, url=service.url)
    assert r.code == 0, r
    text = r.stdout
    assert "~ index.html  85 B \u2192 84 B\n--- a/index.html\n+++ b/index.html\n@@ -1,4 +1,4 @@\n" in text
    assert "-<p>First draft.</p>\n+<p>Final text.</p>\n" in text
    assert "+ js/extra.js  20 B\n" in text and "- notes.txt  5 B\n" in text
    assert "--- a/img/logo.png" not in text      # binary and removed: no patch
    assert text.endswith("2 added, 2 removed, 2 changed, 1 unchanged (15 B), version 1 \u2192 site\n")

    got = run("diff", doc, "site", "--patch", "--json", key=KEY, url=service.url).json()
    [page] = [c for c in got["changed"] if c["path"] == "index.html"]
    assert "+<p>Final text.</p>" in page["patch"]


def test_two_versions_after_an_update(run, service, published):
    doc, folder = published
    edit(folder)
    r = run("update", doc, "site", key=KEY, url=service.url)
    assert r.code == 0, r
    got = run("diff", doc, "--version", "2", key=KEY, url=service.url).json()
    assert (got["before"]["version"], got["after"]["version"]) == (1, 2)
    assert [c["path"] for c in got["added"]] == ["img/brand.png", "js/extra.js"]
    assert [c["path"] for c in got["removed"]] == ["img/logo.png", "notes.txt"]
    assert [c["path"] for c in got["changed"]] == ["css/site.css", "index.html"]
    # Going back: what activating version 1 would restore, with the lines it brings back.
    back = run("diff", doc, "--version", "1", "--against", "2", "--patch", "--json",
               key=KEY, url=service.url).json()
    assert [c["path"] for c in back["added"]] == ["img/logo.png", "notes.txt"]
    [page] = [c for c in back["changed"] if c["path"] == "index.html"]
    assert "-<p>Final text.</p>\n+<p>First draft.</p>\n" in page["patch"]
    # The local folder now matches the active version.
    assert run("diff", doc, "site", "--exit-code", key=KEY, url=service.url).code == 0


@pytest.mark.parametrize("args, code, message", [
    (["diff", "doc_missing", "site"], 5, None),
    (["diff", "{doc}", "site", "--version", "9"], 5, "error not_found: No such version of the document\n"),
    (["diff", "{doc}", "--version", "1"], 2,
     "error usage: Version 1 has no earlier version; name one with --against\n"),
    (["diff", "{doc}"], 2, "error usage: diff without a path needs --version N\n"),
    (["diff", "{doc}", "site", "--against", "1"], 2,
     "error usage: --against compares two versions; leave out the path\n"),
    (["diff", "{doc}", "--version", "0"], 2, "error usage: --version_ must be a positive integer\n"),
])
def test_unknown_documents_versions_and_usage(run, service, published, args, code, message):
    doc, _ = published
    r = run(*[a.replace("{doc}", doc) for a in args], key=KEY, url=service.url)
    assert (r.code, r.out) == (code, b""), r
    if message:
        assert r.stderr == message


def tar_of(entries):
    """A crafted archive: (name, data, type) entries."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, data, kind in entries:
            info = tarfile.TarInfo(name)
            info.type = kind
            if kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = "index.html"
            else:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    return buf.getvalue()


GOOD = ("index.html", PAGE, tarfile.REGTYPE)


@pytest.mark.parametrize("entries, code, text", [
    ([GOOD, ("../x", b"evil", tarfile.REGTYPE)], "unsafe_archive", "outside the bundle: ../x"),
    ([GOOD, ("/etc/x", b"evil", tarfile.REGTYPE)], "unsafe_archive", "outside the bundle: /etc/x"),
    ([GOOD, ("a/../../x", b"evil", tarfile.REGTYPE)], "unsafe_archive", "outside the bundle"),
    ([GOOD, ("link.html", b"", tarfile.SYMTYPE)], "unsafe_archive", "holds a link"),
    ([GOOD, ("hard.html", b"", tarfile.LNKTYPE)], "unsafe_archive", "holds a link"),
    ([GOOD, ("fifo", b"", tarfile.FIFOTYPE)], "unsafe_archive", "neither a file nor a folder"),
], ids=["dotdot", "absolute", "inner-dotdot", "symlink", "hardlink", "fifo"])
def test_an_archive_with_what_a_bundle_never_holds_is_refused(run, service, published, tmp_path,
                                                               entries, code, text):
    doc, _ = published
    before = sorted(os.listdir(tmp_path))
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle",
                   body_base64=base64.b64encode(tar_of(entries)).decode(),
                   headers={"Content-Type": "application/x-tar"}, count=0)
    for args in (["site"], ["--version", "1", "--against", "1"]):
        r = run("diff", doc, *args, key=KEY, url=service.url)
        assert (r.code, r.out) == (1, b""), r
        assert r.stderr.startswith(f"error {code}: ") and text in r.stderr, r
    assert sorted(os.listdir(tmp_path)) == before        # nothing written
    assert not (tmp_path / "x").exists() and not (tmp_path.parent / "x").exists()


def test_names_from_the_archive_are_shown_not_obeyed(run, service, published):
    # The text list (--patch writes text into a pipe too) shows a stored name that holds an
    # escape sequence or a direction override, without letting it steer the terminal.
    doc, _ = published
    evil = "evil\x1b[2J\u202e.txt"
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle",
                   body_base64=base64.b64encode(tar_of([GOOD, (evil, b"x", tarfile.REGTYPE)])).decode(),
                   headers={"Content-Type": "application/x-tar"})
    r = run("diff", doc, "site", "--patch", key=KEY, url=service.url)
    assert r.code == 0, r
    assert b"\x1b" not in r.out and "\u202e".encode() not in r.out, r.out
    assert "- evil\ufffd[2J\ufffd.txt  ".encode() in r.out, r.out


@pytest.mark.parametrize("cut", [100, 700, 1600])
def test_a_download_cut_off_mid_stream_is_an_error(run, service, published, cut):
    doc, _ = published
    archive = tar_of([GOOD, ("notes.txt", b"same\n" * 200, tarfile.REGTYPE)])
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle",
                   body_base64=base64.b64encode(archive).decode(),
                   headers={"Content-Type": "application/x-tar"}, close_after=cut)
    r = run("diff", doc, "site", key=KEY, url=service.url)
    assert (r.code, r.out) == (1, b""), r
    assert r.stderr == "error download: Bundle transfer failed or was cut off\n"


def test_a_cut_archive_that_ends_cleanly_is_still_an_error(run, service, published):
    doc, _ = published
    archive = tar_of([GOOD])[:1024]     # the header and data, no end marker
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle",
                   body_base64=base64.b64encode(archive).decode(),
                   headers={"Content-Type": "application/x-tar"})
    r = run("diff", doc, "site", key=KEY, url=service.url)
    assert (r.code, r.out) == (1, b""), r
    assert r.stderr == "error invalid_archive: The archive ended before its end marker\n"


# ------------------------------------------------------------------------ the opt-in tool

from test_mcp_protocol import TOOLS, mcp  # noqa: E402,F401  (the session fixture)


def test_the_tool_is_offered_only_with_the_flag(mcp, service, published):
    doc, _ = published
    plain = mcp()
    assert [t["name"] for t in plain.request("tools/list")["result"]["tools"]] == TOOLS
    r = plain.request("tools/call", {"name": "folivane_diff", "arguments": {"document_id": doc}})
    assert "error" in r or r["result"].get("isError") is True, r

    s = mcp(args=["--render"])
    tools = s.request("tools/list")["result"]["tools"]
    assert [t["name"] for t in tools][:8] == TOOLS and "folivane_diff" in [t["name"] for t in tools]
    [tool] = [t for t in tools if t["name"] == "folivane_diff"]
    assert tool["annotations"]["readOnlyHint"] is True
    assert tool["inputSchema"]["required"] == ["document_id"]


def test_the_tool_compares_both_ways(mcp, run, service, published):
    doc, folder = published
    edit(folder)
    s = mcp(args=["--render"])
    got, is_error = s.call("folivane_diff", {"document_id": doc, "path": str(folder), "patch": True})
    assert is_error is False, got
    assert [f["path"] for f in got["added"]] == ["img/brand.png", "js/extra.js"]
    assert [f["path"] for f in got["removed"]] == ["img/logo.png", "notes.txt"]
    [page] = [f for f in got["changed"] if f["path"] == "index.html"]
    assert "+<p>Final text.</p>" in page["patch"]
    assert "not_listed" not in got and "patches_not_shown" not in got

    assert run("update", doc, "site", key=KEY, url=service.url).code == 0
    got, is_error = s.call("folivane_diff", {"document_id": doc, "version": 1, "against": 2})
    assert is_error is False, got
    assert (got["before"]["version"], got["after"]["version"]) == (2, 1)
    assert [f["path"] for f in got["added"]] == ["img/logo.png", "notes.txt"]

    got, is_error = s.call("folivane_diff", {"document_id": doc})
    assert (is_error, got["error"]["code"]) == (True, "missing_argument")
    got, is_error = s.call("folivane_diff", {"document_id": doc, "version": 9, "against": 1})
    assert (is_error, got["error"]["code"]) == (True, "not_found")


def test_the_tools_result_counts_the_paths_beyond_its_bound(mcp, service, tmp_path):
    many = {f"assets/{'long-name-' * 8}{i:04d}.txt": b"x\n" for i in range(600)}
    doc = service.add_document({"index.html": PAGE, **many})["document"]["id"]
    folder = site(tmp_path / "few", {"index.html": PAGE})
    s = mcp(args=["--render"])
    got, is_error = s.call("folivane_diff", {"document_id": doc, "path": str(folder)})
    assert is_error is False, got
    assert 0 < len(got["removed"]) < 600
    assert len(got["removed"]) + got["not_listed"]["removed"] == 600
    assert got["removed"] == sorted(got["removed"], key=lambda f: f["path"])


# ------------------------------------------------------- patches of foreign names and texts

EVIL = "evil\x1b]0;owned\x07\u202e\udcff.txt"     # a title sequence, an override, a bad byte
EVIL_BYTES = EVIL.encode("utf-8", "surrogateescape")
EVIL_BEFORE = b"one\nsame\n"
EVIL_AFTER = b"one\n\x1b[2Jcleared \xe2\x80\xaeturned\tkept\nsame\n"


def serve_versions(service, doc, earlier, later):
    """The archives of two versions, in the order diff --patch asks for them: the earlier, the
    later, and the earlier again for the patches."""
    for files in (earlier, later, earlier):
        archive = tar_of([(name, data, tarfile.REGTYPE) for name, data in files.items()])
        service.inject(method="GET", path=f"/v1/documents/{doc}/bundle",
                       body_base64=base64.b64encode(archive).decode(),
                       headers={"Content-Type": "application/x-tar"})


def on_a_terminal(args, env):
    """Runs the program with standard output on a pseudo-terminal; its output with the
    terminal's line ends taken back."""
    import pty

    main, child = pty.openpty()
    p = subprocess.Popen(args, env=env, stdout=child, stderr=subprocess.PIPE)
    os.close(child)
    out = b""
    while True:
        try:
            piece = os.read(main, 65536)
        except OSError:  # the other side closed
            break
        if not piece:
            break
        out += piece
    os.close(main)
    assert p.wait(30) == 0, p.stderr.read()
    return out.replace(b"\r\n", b"\n")


def test_a_patch_is_escaped_on_a_terminal_and_exact_through_a_pipe(run, service, home,
                                                                   tmp_path):
    doc = service.add_document({"index.html": PAGE})["document"]["id"]
    earlier = {"index.html": PAGE, EVIL: EVIL_BEFORE}
    later = {"index.html": PAGE, EVIL: EVIL_AFTER}
    args = ["diff", doc, "--version", "2", "--against", "1", "--patch"]

    serve_versions(service, doc, earlier, later)
    env = {"PATH": os.environ.get("PATH", ""), "HOME": str(tmp_path), "LANG": "C.UTF-8",
           "XDG_CONFIG_HOME": str(home), "FOLIVANE_API_KEY": KEY, "FOLIVANE_API_URL": service.url}
    shown = on_a_terminal([binary(), *args], env)
    for steering in (b"\x1b", b"\x07", "\u202e".encode(), b"\xff"):
        assert steering not in shown, (steering, shown)
    name = "evil\ufffd]0;owned\ufffd\ufffd\ufffd.txt".encode()
    assert b"--- a/" + name + b"\n+++ b/" + name + b"\n" in shown, shown
    assert "+\ufffd[2Jcleared \ufffdturned\tkept\n".encode() in shown, shown

    serve_versions(service, doc, earlier, later)
    r = run(*args, key=KEY, url=service.url)
    assert r.code == 0, r
    assert b"--- a/" + EVIL_BYTES + b"\n+++ b/" + EVIL_BYTES + b"\n" in r.out, r.out
    assert b"\n+" + EVIL_AFTER.split(b"\n")[1] + b"\n" in r.out, r.out
    # The listing around the patch is still shown, never obeyed; git takes the patch as it is.
    assert b"~ evil\xef\xbf\xbd]0;" in r.out
    checkout = tmp_path / "checkout"
    checkout.mkdir()
    for rel, data in earlier.items():
        (checkout / os.fsdecode(rel.encode("utf-8", "surrogateescape"))).write_bytes(data)
    (tmp_path / "x.patch").write_bytes(r.out)
    applied = subprocess.run(["git", "apply", str(tmp_path / "x.patch")], cwd=checkout,
                             capture_output=True)
    assert applied.returncode == 0, applied
    assert (checkout / os.fsdecode(EVIL_BYTES)).read_bytes() == EVIL_AFTER


def test_the_patch_of_an_update_applies_to_the_stored_files(run, service, published, tmp_path):
    doc, folder = published
    edit(folder)
    (folder / "js/app.js").write_bytes(b"console.log('\x1b[31m red')\n\tindented();\n")
    r = run("diff", doc, "site", "--patch", key=KEY, url=service.url)
    assert r.code == 0, r
    # The stored version, as download would save it, takes the patch and becomes the folder.
    checkout = site(tmp_path / "checkout", ORIGINAL)
    (tmp_path / "update.patch").write_bytes(r.out)
    applied = subprocess.run(["git", "apply", str(tmp_path / "update.patch")], cwd=checkout,
                             capture_output=True)
    assert applied.returncode == 0, applied
    for rel in ("index.html", "css/site.css", "js/app.js"):
        assert (checkout / rel).read_bytes() == (folder / rel).read_bytes(), rel


def random_lines(seed, size=4 << 20):
    """`size` bytes of lines that are "a" or "b" at random: a worst case of a line difference."""
    import random

    rng = random.Random(seed)
    return b"".join(rng.choice((b"a\n", b"b\n")) for _ in range(size // 2))


def test_texts_past_the_bounds_get_no_patch_and_a_line_saying_so(run, mcp, service, tmp_path):
    lines = 100000
    edge = b"".join(b"%d\n" % i for i in range(lines))
    files = {"index.html": PAGE, "big.txt": random_lines(1), "edge.txt": edge,
             "over.txt": edge + b"x\n"}
    folder = site(tmp_path / "site", files)
    r = run("publish", "site", "--json", key=KEY, url=service.url)
    assert r.code == 0, r
    doc = r.json()["document"]["id"]
    (folder / "big.txt").write_bytes(random_lines(2))
    (folder / "edge.txt").write_bytes(edge.replace(b"\n5000\n", b"\nfive thousand\n"))
    (folder / "over.txt").write_bytes(edge.replace(b"\n5000\n", b"\nfive thousand\n") + b"x\n")

    started = time.monotonic()
    r = run("diff", doc, "site", "--patch", key=KEY, url=service.url)
    took = time.monotonic() - started
    assert r.code == 0, r
    assert "~ big.txt  4.0 MiB \u2192 4.0 MiB\npatch omitted: too large\n" in r.stdout, r.stdout
    assert "~ over.txt" in r.stdout and r.stdout.count("patch omitted: too large\n") == 2
    assert "--- a/edge.txt\n+++ b/edge.txt\n@@ -4998,7 +4998,7 @@" in r.stdout
    assert "-5000\n+five thousand\n" in r.stdout
    # Decided before any work: random lines of this size take a line difference many seconds.
    assert took < 20, took

    got = run("diff", doc, "site", "--patch", "--json", key=KEY, url=service.url).json()
    changed = {c["path"]: c for c in got["changed"]}
    assert changed["big.txt"]["patch_omitted"] == "too large" and "patch" not in changed["big.txt"]
    assert changed["over.txt"]["patch_omitted"] == "too large"
    assert "patch_omitted" not in changed["edge.txt"] and "patch" in changed["edge.txt"]

    # The tool says so too, and in a typed session the omission conforms to its output schema
    # (the session's call checks the structured content against the text).
    s = mcp(args=["--render"])
    assert s.typed
    got, is_error = s.call("folivane_diff", {"document_id": doc, "path": str(folder), "patch": True})
    assert is_error is False, got
    changed = {c["path"]: c for c in got["changed"]}
    assert changed["big.txt"]["patch_omitted"] == "too large" and "patch" not in changed["big.txt"]

    # The same between two stored versions.
    assert run("update", doc, "site", key=KEY, url=service.url).code == 0
    r = run("diff", doc, "--version", "2", "--patch", key=KEY, url=service.url)
    assert r.code == 0, r
    assert "~ big.txt  4.0 MiB \u2192 4.0 MiB\npatch omitted: too large\n" in r.stdout
    assert r.stdout.count("patch omitted: too large\n") == 2 and "+five thousand\n" in r.stdout

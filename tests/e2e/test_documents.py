"""The document commands seen from outside: the exact request each one makes (method, raw
escaped path, query, body bytes or multipart parts, headers) and what it prints; the local
checks that stop a command before any changing request; and `download`, which saves the
archive through an exclusive temporary file and a hard link."""

import io
import json
import os
import re
import resource
import signal
import subprocess
import tarfile
import time
import urllib.request

import pytest

from conftest import KEY, binary, CLI_AGENT, default_interrupts

BOUNDARY = re.compile(r"multipart/form-data; boundary=([0-9a-f]{48})")
NETWORK = ("Could not reach Folivane; check the URL and connection. Writes are not "
           "automatically retried")
UNAVAILABLE = "error download: Bundle unavailable; check access and version\n"
TRANSFER = "error download: Bundle transfer failed or exceeded the download limit\n"
PAGE = b"<!doctype html><title>Quarterly report</title><p>Numbers.</p>\n"


def headers(rec):
    """Lower-cased header name -> list of values, as received."""
    out = {}
    for name, value in rec["headers"]:
        out.setdefault(name.lower(), []).append(value)
    return out


def assert_program_headers(rec, content_type=None):
    h = headers(rec)
    assert h["authorization"] == [f"Bearer {KEY}"]
    assert h["user-agent"] == [CLI_AGENT]
    assert "accept" not in h and "expect" not in h
    if content_type is None:
        assert "content-type" not in h
    else:
        assert h["content-type"] == [content_type]


def make_bundle(root, files):
    root.mkdir(parents=True, exist_ok=True)
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    return root


def fetch(service, target):
    req = urllib.request.Request(service.url + target, headers={"Authorization": f"Bearer {KEY}"})
    with urllib.request.urlopen(req) as answer:
        return json.loads(answer.read())


def changing_requests(service):
    return [r for r in service.requests if r["method"] in ("POST", "PATCH", "DELETE")]


# ------------------------------------------------------------------------- publish

FOLDER = {
    "index.html": PAGE,
    "assets/app.js": b"console.log('hi');\n",
    "img/logo.png": b"\x89PNG\r\n\x1a\n\x00\x00binary\r\n--not-a-boundary\r\n",
    "a\\b.css": b"body{color:red}",           # a backslash in a local file name
    "cafe\u0301.css": b"p{}",                 # decomposed: sent as it is on disk
}


def test_publish_streams_meta_then_every_file_in_collection_order(run, service, tmp_path):
    bundle = make_bundle(tmp_path / "site", FOLDER)
    r = run("publish", str(bundle), key=KEY, url=service.url)
    assert (r.code, r.err) == (0, b""), r
    assert [(q["method"], q["target"]) for q in service.requests] == [
        ("GET", "/v1/limits"), ("POST", "/v1/documents")]
    post = service.find("POST", "/v1/documents")[0]
    h = headers(post)
    boundary = BOUNDARY.fullmatch(h["content-type"][0]).group(1)
    assert_program_headers(post, f"multipart/form-data; boundary={boundary}")
    assert h["transfer-encoding"] == ["chunked"] and "content-length" not in h
    assert post["multipart_error"] is None and post["complete"]

    order = ["a\\b.css", "assets/app.js", "cafe\u0301.css", "img/logo.png", "index.html"]
    parts = post["parts"]
    assert [p["name"] for p in parts] == ["meta"] + ["file:" + rel for rel in order]
    assert [p["filename"] for p in parts] == [
        None, "a\\b.css", "app.js", "cafe\u0301.css", "logo.png", "index.html"]
    assert [p["content_type"] for p in parts] == [None] + ["application/octet-stream"] * 5
    assert parts[0]["body"] == b"{}"
    assert [p["body"] for p in parts[1:]] == [FOLDER[rel] for rel in order]
    # The backslash is escaped inside the quoted names, exactly once.
    assert b'name="file:a\\\\b.css"; filename="a\\\\b.css"\r\n' in post["body"]
    assert post["body"].startswith(f"--{boundary}\r\n".encode())
    assert post["body"].endswith(f"\r\n--{boundary}--\r\n".encode())

    answer = r.json()
    assert answer["published"] is True and answer["version"] == 1
    stored = service.state()["documents"]
    assert [d["id"] for d in stored] == [answer["document"]["id"]]
    assert stored[0]["versions"][0]["paths"] == sorted(order)
    assert r.stdout == json.dumps(answer, indent=2, sort_keys=True, ensure_ascii=False) + "\n"

    # A second upload of the same bundle gets a boundary of its own.
    assert run("publish", str(bundle), key=KEY, url=service.url).code == 0
    second = service.find("POST", "/v1/documents")[1]
    assert BOUNDARY.fullmatch(headers(second)["content-type"][0]).group(1) != boundary


def test_publish_of_one_page_sends_it_under_its_own_name(run, service, tmp_path):
    page = tmp_path / "page.html"
    page.write_bytes(PAGE)
    r = run("publish", str(page), key=KEY, url=service.url)
    assert r.code == 0, r
    parts = service.find("POST", "/v1/documents")[0]["parts"]
    assert [(p["name"], p["filename"], p["body"]) for p in parts] == [
        ("meta", None, b"{}"), ("file:page.html", "page.html", PAGE)]


@pytest.mark.parametrize("options, meta", [
    ([], b"{}"),
    (["--title", "Q3 <draft> & notes", "--description", "D", "--visibility", "private",
      "--retention", "7d", "--template", "report", "--brand", "default", "--label", "first",
      "--indexable", "true", "--allow-resharing", "false", "--annotations"],
     b'{"allow_resharing":false,"annotations":true,"brand":"default","description":"D",'
     b'"indexable":true,"label":"first","retention":"7d","template":"report",'
     b'"title":"Q3 \\u003cdraft\\u003e \\u0026 notes","visibility":"private"}'),
    (["--title="], b'{"title":""}'),
    (["--link", "Audience"], b'{"link":{"label":"Audience","token_in_path":false}}'),
    (["--link", "Audience", "--path-token", "--expires", "14d"],
     b'{"link":{"expires":"14d","label":"Audience","token_in_path":true}}'),
    (["--expires", "14d", "--path-token"], b"{}"),   # ignored without --link
    (["--no-activate", "--base-version", "2"], b"{}"),  # update's options
])
def test_publish_meta_holds_exactly_the_given_options(run, service, tmp_path, options, meta):
    bundle = make_bundle(tmp_path / "site", {"index.html": PAGE})
    r = run("publish", str(bundle), *options, key=KEY, url=service.url)
    assert r.code == 0, r
    assert service.find("POST", "/v1/documents")[0]["parts"][0]["body"] == meta


def test_publish_refuses_before_uploading(run, service, tmp_path):
    bad = make_bundle(tmp_path / "bad", {"index.html": PAGE, "tool.exe": b"MZ", "x.sh": b"#!"})
    good = make_bundle(tmp_path / "good", {"index.html": PAGE})
    check = run("check", str(bad), key=KEY, url=service.url)
    first = check.json()["errors"][0]["message"]
    cases = [
        # The plan is judged before the body options.
        ([str(bad), "--indexable", "maybe"], f"error bundle_invalid: {first}\n", 2),
        ([str(good), "--indexable", "maybe"], "error usage: --indexable must be true or false\n", 2),
        ([str(good), "--allow-resharing", "TRUE"],
         "error usage: --allow-resharing must be true or false\n", 2),
        ([str(tmp_path / "missing")], "error bundle_read: Cannot read the bundle path\n", 2),
    ]
    for args, err, code in cases:
        r = run("publish", *args, key=KEY, url=service.url)
        assert (r.code, r.stderr, r.out) == (code, err, b""), args
    assert changing_requests(service) == []

    service.inject(method="GET", path="/v1/limits", status=500)
    r = run("publish", str(good), key=KEY, url=service.url)
    assert (r.code, r.stderr) == (1, "error internal: Injected failure (500)\n")
    assert changing_requests(service) == []


def test_publish_without_a_service_fails_with_the_network_error(run, tmp_path, closed_url):
    bundle = make_bundle(tmp_path / "site", {"index.html": PAGE})
    r = run("publish", str(bundle), key=KEY, url=closed_url)
    assert (r.code, r.stderr) == (1, f"error network: {NETWORK}\n")


# -------------------------------------------------------------------------- update

@pytest.mark.parametrize("options, meta", [
    ([], b'{"activate":true}'),
    (["--no-activate", "--label", "v2", "--base-version", "+1", "--annotations",
      "--title", "ignored", "--visibility", "public", "--indexable", "false", "--link", "A"],
     b'{"activate":false,"annotations":true,"base_version":1,"label":"v2"}'),
])
def test_update_sends_only_its_own_members(run, service, tmp_path, options, meta):
    doc = service.add_document()["document"]["id"]
    bundle = make_bundle(tmp_path / "site", {"index.html": PAGE, "s.css": b"a{}"})
    r = run("update", doc, str(bundle), *options, key=KEY, url=service.url)
    assert (r.code, r.err) == (0, b""), r
    post = service.find("POST")[0]
    assert (post["path"], post["query"]) == (f"/v1/documents/{doc}/versions", "")
    assert_program_headers(post, headers(post)["content-type"][0])
    assert [p["name"] for p in post["parts"]] == ["meta", "file:index.html", "file:s.css"]
    assert post["parts"][0]["body"] == meta
    assert r.json()["version"] == 2


def test_update_checks_its_options_before_uploading(run, service, tmp_path):
    doc = service.add_document()["document"]["id"]
    bundle = make_bundle(tmp_path / "site", {"index.html": PAGE})
    for options, err in [
        (["--base-version", "0"], "error usage: base-version must be a positive integer\n"),
        (["--base-version", "two"], "error usage: base-version must be a positive integer\n"),
        (["--base-version", "9223372036854775808"],
         "error usage: base-version must be a positive integer\n"),
        (["--indexable", "maybe"], "error usage: --indexable must be true or false\n"),
    ]:
        r = run("update", doc, str(bundle), *options, key=KEY, url=service.url)
        assert (r.code, r.stderr) == (2, err), options
    assert changing_requests(service) == []


def test_update_escapes_the_identifier(run, service, tmp_path):
    bundle = make_bundle(tmp_path / "site", {"index.html": PAGE})
    r = run("update", "../x", str(bundle), key=KEY, url=service.url)
    assert r.code == 5, r
    assert service.find("POST")[0]["path"] == "/v1/documents/..%2Fx/versions"


# ------------------------------------------------------------ one request each

# (arguments after the id placeholder is filled in, method, path after /v1/documents, query,
# body, content type)
REQUESTS = [
    (["list"], "GET", "", "", b"", None),
    (["list", "--visibility", "link", "--limit", "010", "--before", "5"], "GET", "",
     "before=5&limit=010&visibility=link", b"", None),
    (["get", "{id}"], "GET", "/{id}", "", b"", None),
    (["versions", "{id}"], "GET", "/{id}/versions", "", b"", None),
    (["set", "{id}"], "PATCH", "/{id}", "", b"{}", "application/json"),
    (["set", "{id}", "--title", "A & B", "--indexable", "false", "--allow-resharing", "true",
      "--label", "not sent", "--description="], "PATCH", "/{id}", "",
     b'{"allow_resharing":true,"description":"","indexable":false,"title":"A \\u0026 B"}',
     "application/json"),
    (["activate", "{id}", "1"], "POST", "/{id}/versions/1/activate", "", b"", None),
    (["activate", "{id}", "+01", "--base-version", "1"], "POST", "/{id}/versions/1/activate", "",
     b'{"base_version":1}', "application/json"),
    (["preview", "{id}"], "GET", "/{id}/preview-grant", "", b"", None),
    (["preview", "{id}", "--version", "+001"], "GET", "/{id}/preview-grant", "version=1", b"",
     None),
    (["delete", "{id}"], "DELETE", "/{id}", "", b"", None),
    (["delete", "{id}", "--now"], "DELETE", "/{id}", "now=true", b"", None),
]


@pytest.mark.parametrize("args, method, path, query, body, ctype", REQUESTS,
                         ids=[" ".join(c[0]) for c in REQUESTS])
def test_each_command_makes_exactly_its_request(run, service, args, method, path, query, body,
                                                ctype):
    doc = service.add_document()["document"]["id"]
    args = [a.replace("{id}", doc) for a in args]
    r = run(*args, key=KEY, url=service.url)
    assert (r.code, r.err) == (0, b""), r
    [rec] = service.requests
    assert (rec["method"], rec["path"], rec["query"]) == (
        method, "/v1/documents" + path.replace("{id}", doc), query)
    assert rec["body"] == body
    assert_program_headers(rec, ctype)
    if method == "GET" and args[0] != "preview":
        assert r.json() == fetch(service, rec["target"])
    assert r.stdout == json.dumps(r.json(), indent=2, sort_keys=True, ensure_ascii=False) + "\n"


@pytest.mark.parametrize("doc_id, path", [
    ("a/b", "/v1/documents/a%2Fb"),
    ("..", "/v1/documents/%2E%2E"),
    (".", "/v1/documents/%2E"),
    ("a b?c#d;e,f%", "/v1/documents/a%20b%3Fc%23d%3Be%2Cf%25"),
    ("caf\u00e9", "/v1/documents/caf%C3%A9"),
    ("$&+:=@~_-.x", "/v1/documents/$&+:=@~_-.x"),
])
def test_identifiers_stay_one_path_segment(run, service, doc_id, path):
    r = run("get", "--", doc_id, key=KEY, url=service.url)
    assert r.code == 5, r
    assert [q["path"] for q in service.requests] == [path]


@pytest.mark.parametrize("args, err", [
    (["activate", "d", "0"], "Version must be a positive integer"),
    (["activate", "d", "two"], "Version must be a positive integer"),
    (["activate", "d", "1", "--base-version", "-1"], "base-version must be a positive integer"),
    (["list", "--limit", "-5"], "--limit must be a positive integer"),
    (["list", "--visibility", "link", "--before", "0"], "--before must be a positive integer"),
    (["preview", "d", "--version="], "--version_ must be a positive integer"),
    (["set", "d", "--indexable", "TRUE"], "--indexable must be true or false"),
    (["set", "d", "--title", "x", "--allow-resharing", "yes"],
     "--allow-resharing must be true or false"),
    (["get"], "Wrong number of arguments; run folivane --help"),
    (["delete", "a", "b"], "Wrong number of arguments; run folivane --help"),
    (["download", "d"], "download requires --out PATH.tar"),
    (["download", "d", "--out="], "download requires --out PATH.tar"),
])
def test_usage_errors_make_no_request(run, service, args, err):
    r = run(*args, key=KEY, url=service.url)
    assert (r.code, r.stderr, r.out) == (2, f"error usage: {err}\n", b"")
    assert service.requests == []


def test_service_errors_pass_through(run, service):
    r = run("get", "nope", key=KEY, url=service.url)
    assert (r.code, r.stderr, r.out) == (5, "error not_found: Document not found\n", b"")
    doc = service.add_document()["document"]["id"]
    r = run("activate", doc, "1", "--base-version", "3", key=KEY, url=service.url)
    assert (r.code, r.stderr) == (
        1, "error version_conflict: Version 1 is current, not 3; reload and retry\n")
    service.inject(method="GET", path="/v1/documents", status=401,
                   body_json={"error": {"code": "unauthorized", "message": f"bad key {KEY}"}})
    r = run("list", key=KEY, url=service.url)
    assert (r.code, r.stderr) == (3, "error unauthorized: bad key [redacted]\n")
    assert len(service.find("GET", "/v1/documents")) == 1


@pytest.mark.parametrize("args, method, path, message", [
    (["list"], "GET", "/v1/documents",
     "The request was sent but no answer came from Folivane; check the connection and try again"),
    (["delete", "doc_1"], "DELETE", "/v1/documents/doc_1",
     "The request was sent but no answer came from Folivane; the change may have been made, so "
     "check before trying again"),
], ids=["read", "change"])
def test_a_request_sent_without_an_answer_is_told_apart(run, service, closed_url, args, method,
                                                        path, message):
    service.inject(method=method, path=path, hang=1)
    r = run(*args, key=KEY, url=service.url)
    assert (r.code, r.stderr) == (1, f"error network: {message}\n")
    # Nothing sent at all keeps the message about reaching the service.
    r = run(*args, key=KEY, url=closed_url)
    assert (r.code, r.stderr) == (1, "error network: Could not reach Folivane; check the URL and "
                                     "connection. Writes are not automatically retried\n")


# ------------------------------------------------------------------------ download

def seeded(service):
    files = {"index.html": PAGE, "css/site.css": b"body{margin:0}"}
    return service.add_document(files)["document"]["id"], files


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".folivane-download-"))


def test_download_saves_the_archive_under_the_given_name(run, service, tmp_path):
    doc, files = seeded(service)
    out = tmp_path / "out"
    out.mkdir()
    r = run("download", doc, "--out", "out/doc.tar", key=KEY, url=service.url)
    assert (r.code, r.err) == (0, b""), r
    data = (out / "doc.tar").read_bytes()
    assert r.stdout == f'{{\n  "bytes": {len(data)},\n  "saved": "out/doc.tar"\n}}\n'
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        assert {m.name: tar.extractfile(m).read() for m in tar.getmembers()} == files
    st = os.stat(out / "doc.tar")
    assert (st.st_mode & 0o777, st.st_nlink) == (0o600, 1)
    assert os.listdir(out) == ["doc.tar"]

    [rec] = service.requests
    assert (rec["method"], rec["path"], rec["query"]) == (
        "GET", f"/v1/documents/{doc}/bundle", "download=1")
    h = headers(rec)
    assert h["authorization"] == [f"Bearer {KEY}"]
    assert not {"user-agent", "accept", "content-type", "expect"} & h.keys()


@pytest.mark.parametrize("version, query", [
    (["--version", "01"], "download=1&version=01"),   # as typed
    (["--version="], "download=1"),                   # an empty version is left out
    (["--version", "1"], "download=1&version=1"),
])
def test_download_version_query(run, service, tmp_path, version, query):
    doc, _ = seeded(service)
    r = run("download", doc, "--out", "v.tar", *version, key=KEY, url=service.url)
    assert r.code == 0, r
    assert service.requests[0]["query"] == query


def test_download_never_replaces_an_existing_path(run, service, tmp_path):
    doc, _ = seeded(service)
    (tmp_path / "keep.tar").write_bytes(b"mine")
    (tmp_path / "dir").mkdir()
    os.symlink(tmp_path / "nowhere", tmp_path / "link.tar")
    for name in ("keep.tar", "dir", "link.tar"):
        r = run("download", doc, "--out", name, key=KEY, url=service.url)
        assert (r.code, r.stderr) == (2, "error output_exists: Choose a new output file\n")
    assert service.requests == []
    assert (tmp_path / "keep.tar").read_bytes() == b"mine"


@pytest.mark.parametrize("fault", [
    {"status": 404},
    {"status": 200, "body_base64": "AAAA", "headers": {"Content-Type": "application/x-tar; a=b"}},
    {"status": 200, "body_base64": "AAAA", "headers": {"Content-Type": "Application/X-Tar"}},
    {"status": 200, "body_base64": "AAAA", "headers": {"Content-Type": None}},
    {"status": 200, "body_json": {"ok": True}},
    {"redirect": "/v1/documents/elsewhere/bundle?download=1"},
], ids=["404", "parameter", "letter-case", "no-type", "json", "redirect"])
def test_download_refuses_anything_but_a_tar_answer(run, service, tmp_path, fault):
    doc, _ = seeded(service)
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle", **fault)
    r = run("download", doc, "--out", "x.tar", key=KEY, url=service.url)
    assert (r.code, r.stderr, r.out) == (1, UNAVAILABLE, b"")
    assert len(service.requests) == 1        # not retried, redirect not followed
    assert not (tmp_path / "x.tar").exists() and leftovers(tmp_path) == []


LIMIT = 64 << 20


@pytest.mark.parametrize("size, saved", [(LIMIT, True), (LIMIT + 1, False)])
def test_download_limit_is_64_mib(run, service, tmp_path, size, saved):
    doc, _ = seeded(service)
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle", body_size=size,
                   headers={"Content-Type": "application/x-tar"})
    r = run("download", doc, "--out", "big.tar", key=KEY, url=service.url)
    if saved:
        assert (r.code, r.json()) == (0, {"bytes": LIMIT, "saved": "big.tar"})
        assert (tmp_path / "big.tar").stat().st_size == LIMIT
    else:
        assert (r.code, r.stderr) == (1, TRANSFER)
        assert not (tmp_path / "big.tar").exists()
    assert leftovers(tmp_path) == []


def test_download_cut_short_leaves_nothing(run, service, tmp_path):
    doc, _ = seeded(service)
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle", body_size=1 << 20,
                   close_after=70000, headers={"Content-Type": "application/x-tar"})
    r = run("download", doc, "--out", "cut.tar", key=KEY, url=service.url)
    assert (r.code, r.stderr) == (1, TRANSFER)
    assert not (tmp_path / "cut.tar").exists() and leftovers(tmp_path) == []
    assert len(service.requests) == 1


def test_download_without_a_service(run, tmp_path, closed_url):
    r = run("download", "d", "--out", "x.tar", key=KEY, url=closed_url)
    assert (r.code, r.stderr) == (1, "error download: Could not download bundle\n")
    assert list(tmp_path.glob("*.tar")) == [] and leftovers(tmp_path) == []


def test_download_leaves_a_file_that_appeared_meanwhile_untouched(home, service, tmp_path):
    doc, _ = seeded(service)
    path = f"/v1/documents/{doc}/bundle"
    service.inject(method="GET", path=path, delay=1.0)   # then answers normally
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "XDG_CONFIG_HOME": str(home), "FOLIVANE_API_KEY": KEY, "FOLIVANE_API_URL": service.url}
    proc = subprocess.Popen([binary(), "download", doc, "--out", "late.tar"], cwd=tmp_path,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not service.find("GET", path) and time.monotonic() < deadline:
        time.sleep(0.01)
    (tmp_path / "late.tar").write_bytes(b"someone else's")
    out, err = proc.communicate(timeout=30)
    assert (proc.returncode, out, err) == (
        1, b"", b"error download: Could not save bundle without replacing an existing file\n")
    assert (tmp_path / "late.tar").read_bytes() == b"someone else's"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupted_download_leaves_no_temporary_file(home, service, tmp_path, sig):
    doc, _ = seeded(service)
    path = f"/v1/documents/{doc}/bundle"
    service.inject(method="GET", path=path, status=200, body_size=1 << 20, stall_after=4096,
                   headers={"Content-Type": "application/x-tar"})
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "XDG_CONFIG_HOME": str(home), "FOLIVANE_API_KEY": KEY, "FOLIVANE_API_URL": service.url}
    proc = subprocess.Popen([binary(), "download", doc, "--out", "cut.tar"], cwd=tmp_path,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=default_interrupts)
    deadline = time.monotonic() + 10
    while not leftovers(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert leftovers(tmp_path), "the temporary file never appeared"
    proc.send_signal(sig)
    proc.communicate(timeout=30)
    assert proc.returncode == -sig
    assert leftovers(tmp_path) == [] and not (tmp_path / "cut.tar").exists()


def download_env(home, tmp_path, service):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
            "XDG_CONFIG_HOME": str(home), "FOLIVANE_API_KEY": KEY, "FOLIVANE_API_URL": service.url}


def test_an_ignored_hang_up_stays_ignored(home, service, tmp_path):
    """Under nohup the download survives a hang-up; a termination still ends it cleanly."""
    doc, _ = seeded(service)
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle", status=200, body_size=1 << 20,
                   stall_after=4096, headers={"Content-Type": "application/x-tar"})
    proc = subprocess.Popen([binary(), "download", doc, "--out", "cut.tar"], cwd=tmp_path,
                            env=download_env(home, tmp_path, service), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    deadline = time.monotonic() + 10
    while not leftovers(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert leftovers(tmp_path), "the temporary file never appeared"
    proc.send_signal(signal.SIGHUP)
    with pytest.raises(subprocess.TimeoutExpired):
        proc.wait(timeout=0.5)
    assert leftovers(tmp_path)
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=30)
    assert proc.returncode == -signal.SIGTERM
    assert leftovers(tmp_path) == [] and not (tmp_path / "cut.tar").exists()


# Interposed on the program's file calls, for the moments a black-box test cannot reach:
# SHIM_RAISE_ON_UNLINK raises SIGTERM inside every removal of a download's temporary name, just
# before the name goes (where the program's own cleanup and its signal handler meet);
# SHIM_REFUSE_TEMP makes creating such a name fail with EACCES (so a test can tell whether a
# download got as far as creating it).
FILE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

static int isTemp(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  return strncmp(base, ".folivane-download-", 19) == 0;
}

int unlink(const char* path) {
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  if (getenv("SHIM_RAISE_ON_UNLINK") && isTemp(path)) raise(SIGTERM);
  return real(path);
}

#define OPEN_SHIM(name, ...)                                                       \
  int name(__VA_ARGS__, int flags, ...) {                                          \
    va_list ap;                                                                    \
    va_start(ap, flags);                                                           \
    mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;                      \
    va_end(ap);                                                                    \
    if (getenv("SHIM_REFUSE_TEMP") && (flags & O_CREAT) && isTemp(path)) {         \
      errno = EACCES;                                                              \
      return -1;                                                                   \
    }                                                                              \
    return REAL_##name(flags, mode);                                               \
  }

#define REAL_open(flags, mode) ((int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open"))(path, flags, mode)
#define REAL_open64(flags, mode) ((int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64"))(path, flags, mode)
#define REAL_openat(flags, mode) ((int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat"))(dir, path, flags, mode)
#define REAL_openat64(flags, mode) ((int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat64"))(dir, path, flags, mode)
OPEN_SHIM(open, const char* path)
OPEN_SHIM(open64, const char* path)
OPEN_SHIM(openat, int dir, const char* path)
OPEN_SHIM(openat64, int dir, const char* path)
"""


@pytest.fixture
def shimmed(home, service, tmp_path):
    """The download environment with FILE_SHIM preloaded; add the SHIM_ variables wanted."""
    folder = tmp_path / "shim"
    folder.mkdir()
    (folder / "shim.c").write_text(FILE_SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(folder / "shim.so"), str(folder / "shim.c"),
                    "-ldl"], check=True)
    env = download_env(home, tmp_path, service)
    env["LD_PRELOAD"] = str(folder / "shim.so")
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                 "verify_asan_link_order=0"]))
    return env


def test_a_signal_during_the_cleanup_still_leaves_no_temporary_file(service, tmp_path, shimmed):
    doc, _ = seeded(service)
    out = tmp_path / "out"
    out.mkdir()
    proc = subprocess.run([binary(), "download", doc, "--out", "out/doc.tar"], cwd=tmp_path,
                          env={**shimmed, "SHIM_RAISE_ON_UNLINK": "1"}, capture_output=True,
                          timeout=60)
    assert proc.returncode == -signal.SIGTERM, proc
    assert leftovers(out) == []


def test_a_download_announced_as_too_large_is_refused_before_anything_is_written(
        service, tmp_path, shimmed):
    doc, _ = seeded(service)
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle", body_size=LIMIT + 1,
                   stall_after=0, headers={"Content-Type": "application/x-tar"})
    # No temporary file may even be tried: its creation would fail with its own error.
    proc = subprocess.run([binary(), "download", doc, "--out", "big.tar"], cwd=tmp_path,
                          env={**shimmed, "SHIM_REFUSE_TEMP": "1"}, capture_output=True, timeout=60)
    assert (proc.returncode, proc.stderr.decode()) == (1, TRANSFER)
    assert not (tmp_path / "big.tar").exists() and leftovers(tmp_path) == []
    # The same announcement of exactly the limit is taken (and meets the refusal to create).
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle", body_size=LIMIT,
                   stall_after=0, headers={"Content-Type": "application/x-tar"})
    proc = subprocess.run([binary(), "download", doc, "--out", "big.tar"], cwd=tmp_path,
                          env={**shimmed, "SHIM_REFUSE_TEMP": "1"}, capture_output=True, timeout=60)
    assert proc.returncode == 1 and "Permission denied" in proc.stderr.decode(), proc


def test_a_download_over_the_file_size_limit_is_a_transfer_failure(home, service, tmp_path):
    """Under `ulimit -f` the write fails instead of the process being killed, and nothing is
    left behind."""
    doc, _ = seeded(service)
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle", body_size=3 << 20,
                   headers={"Content-Type": "application/x-tar"})
    limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
    proc = subprocess.run([binary(), "download", doc, "--out", "big.tar"], cwd=tmp_path,
                          env=download_env(home, tmp_path, service), capture_output=True,
                          preexec_fn=limit, timeout=60)
    assert (proc.returncode, proc.stderr.decode()) == (1, TRANSFER)
    assert not (tmp_path / "big.tar").exists() and leftovers(tmp_path) == []


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MiB tmpfs, when this process may mount one."""
    mnt = tmp_path / "small"
    mnt.mkdir()
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mnt)],
                          capture_output=True)
    if proc.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here: " + proc.stderr.decode(errors="replace"))
    yield mnt
    subprocess.run(["umount", str(mnt)], check=True)


def test_download_onto_a_full_disk_leaves_nothing(run, service, small_disk):
    doc, _ = seeded(service)
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle", body_size=3 << 20,
                   headers={"Content-Type": "application/x-tar"})
    r = run("download", doc, "--out", str(small_disk / "x.tar"), key=KEY, url=service.url)
    assert (r.code, r.stderr) == (1, TRANSFER)
    assert os.listdir(small_disk) == []

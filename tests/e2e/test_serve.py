"""`serve`: the bundle served on 127.0.0.1 as the service serves it, seen from outside with plain
HTTP requests (the browser's side is tests/browser)."""

import http.client
import json
import os
import signal
import socket
import threading
import time
import unicodedata
import urllib.parse

import pytest

from conftest import KEY
from serving import Serving

SECRET = "do not serve this"


@pytest.fixture
def serving(tmp_path):
    started = []

    def _start(path, *args, **kw):
        s = Serving([str(path), *args], tmp_path, **kw)
        started.append(s)
        return s

    yield _start
    # Every server ends cleanly (under the sanitizers, without a finding).
    assert [s.stop() for s in started] == [0] * len(started), [s.stderr()[-2000:] for s in started]


def write(path, text="x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


@pytest.fixture
def site(tmp_path):
    """A bundle folder beside a secret file that nothing may ever reach."""
    write(tmp_path / "secret.txt", SECRET)
    root = tmp_path / "site"
    write(root / "index.html", "<!doctype html><title>Home</title><img src=Photo.png>")
    write(root / "Photo.png", b"\x89PNG fake")
    write(root / "style.css", "body{}")
    write(root / "sub" / "Deep.css", "p{}")
    write(root / unicodedata.normalize("NFC", "café.png"), b"png")
    write(root / "data.json", "{}")
    write(root / ".env", SECRET)
    write(root / ".git" / "config", SECRET)
    write(root / "node_modules" / "lib" / "x.js", SECRET)
    os.symlink(tmp_path / "secret.txt", root / "alias.txt")
    return root


def missing_reports(s, path):
    return [r for r in s.reports() if r.get("kind") == "missing" and r["path"] == path]


# -- what is served, and how


def test_every_answer_carries_the_sandbox(serving, site):
    s = serving(site)
    assert s.host == "127.0.0.1" and s.prefix.endswith("/") and len(s.prefix) > 16
    # The page's origin is opaque: the bundle's answers, misses too, let it read them; nothing
    # outside the bundle does.
    cases = [
        (s.prefix, 200, "text/html; charset=utf-8", "null"),
        (s.prefix + "index.html", 200, "text/html; charset=utf-8", "null"),
        (s.prefix + "style.css", 200, "text/css; charset=utf-8", "null"),
        (s.prefix + "sub/Deep.css", 200, "text/css; charset=utf-8", "null"),
        (s.prefix + "Photo.png", 200, "image/png", "null"),
        (s.prefix + "data.json", 200, "application/json; charset=utf-8", "null"),
        (s.prefix + "caf%C3%A9.png", 200, "image/png", "null"),
        (s.prefix + "nothing.png", 404, "text/plain; charset=utf-8", "null"),
        ("/", 404, "text/plain; charset=utf-8", None),
        ("/style.css", 404, "text/plain; charset=utf-8", None),
    ]
    for path, status, ctype, origin in cases:
        got, headers, _ = s.request(path, headers={"Origin": "null"})
        assert (path, got, headers.get("content-type")) == (path, status, ctype)
        assert headers.get("access-control-allow-origin") == origin, path
        csp = headers["content-security-policy"]
        directives = [d.strip() for d in csp.split(";")]
        assert directives[0].startswith("sandbox allow-scripts"), csp
        for d in ("default-src 'self'", "connect-src 'self'", "form-action 'none'",
                  "frame-src 'none'", "object-src 'none'", "upgrade-insecure-requests"):
            assert d in directives, (d, csp)
        assert "https://cdnjs.cloudflare.com" in csp
        report_uri = [d for d in directives if d.startswith("report-uri ")]
        assert len(report_uri) == 1 and report_uri[0].split()[1].startswith("/")
        assert headers["x-content-type-options"] == "nosniff"
        assert headers["referrer-policy"] == "no-referrer"
        assert headers["cache-control"] == "private, no-store"
    status, headers, body = s.request(s.prefix + "style.css", method="HEAD")
    assert (status, body, headers["content-length"]) == (200, b"", "6")
    assert s.request(s.prefix + "style.css")[2] == b"body{}"


def test_serve_makes_no_request_even_with_a_key(serving, site, service):
    s = serving(site, env={"FOLIVANE_API_KEY": KEY, "FOLIVANE_API_URL": service.url})
    assert s.request(s.prefix)[0] == 200
    assert service.requests == []


def test_listens_on_loopback_only(serving, site):
    s = serving(site)
    listening = []
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            local, state = row.split()[1], row.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == s.port:
                listening.append(local.split(":")[0])
    assert listening == ["0100007F"]


def test_methods_other_than_get_and_head_are_refused(serving, site):
    s = serving(site)
    for method in ("POST", "PUT", "DELETE", "OPTIONS"):
        status, headers, _ = s.request(s.prefix + "index.html", method=method, body=b"")
        assert (method, status, headers.get("allow")) == (method, 405, "GET, HEAD")
        assert headers["cache-control"] == "private, no-store"


def test_a_preflight_for_a_read_of_the_bundle_is_answered(serving, site):
    """A read with headers of the page's own (a library's X-Requested-With) is asked about first;
    only reads of the bundle's files are allowed, as only they are served."""
    s = serving(site)
    ask = {"Origin": "null", "Access-Control-Request-Method": "GET",
           "Access-Control-Request-Headers": "x-requested-with"}
    status, headers, body = s.request(s.prefix + "data.json", method="OPTIONS", headers=ask)
    assert (status, body) == (204, b"")
    assert (headers["access-control-allow-origin"], headers["access-control-allow-methods"],
            headers["access-control-allow-headers"]) == ("null", "GET, HEAD", "x-requested-with")
    assert headers["content-security-policy"].startswith("sandbox allow-scripts")
    refused = [(s.prefix + "data.json", {**ask, "Access-Control-Request-Method": "PUT"}),
               ("/data.json", ask),
               (s.prefix + "data.json", {"Access-Control-Request-Method": "GET"})]
    for path, asked in refused:
        status, headers, _ = s.request(path, method="OPTIONS", headers=asked)
        assert (status, headers.get("access-control-allow-origin")) == (405, None), (path, asked)
    # A list of header names is allowed as asked; anything else is not echoed.
    odd = {**ask, "Access-Control-Request-Headers": "x-a;x-b"}
    headers = s.request(s.prefix + "data.json", method="OPTIONS", headers=odd)[1]
    assert "access-control-allow-headers" not in headers


# -- misses and their hints


def test_misses_are_reported_with_what_explains_them(serving, site):
    write(site / "img" / "photo%20one.png", b"png")  # the escape is part of the file's name
    s = serving(site)
    nfd = urllib.parse.quote(unicodedata.normalize("NFD", "café.png"))
    nfd_upper = urllib.parse.quote(unicodedata.normalize("NFD", "Café.png"))
    # The decomposed form of a served name is the same file, as at the service.
    assert s.request(s.prefix + nfd)[:1] == (200,)
    cases = [
        (s.prefix + "photo.png", "photo.png", "Photo.png is served; the name differs only in letter case."),
        (s.prefix + "SUB/deep.css", "SUB/deep.css", "sub/Deep.css is served; the name differs only in letter case."),
        (s.prefix + nfd_upper, unicodedata.normalize("NFD", "Café.png"),
         "differs in letter case and Unicode normalisation"),
        ("/style.css", "/style.css", f"Root-relative path: style.css is served at {s.prefix}style.css"),
        ("/js/app.js", "/js/app.js", "Root-relative path: the bundle is served under"),
        (s.prefix + ".env", ".env", "hidden entries (names beginning with a dot) are never published"),
        (s.prefix + ".git/config", ".git/config", "lies in the hidden folder .git"),
        (s.prefix + "node_modules/lib/x.js", "node_modules/lib/x.js", "lies in node_modules"),
        (s.prefix + "alias.txt", "alias.txt", "alias.txt is a symbolic link"),
        (s.prefix + "sub", "sub", "sub is a folder; folders are not listed."),
        (s.prefix + "img/photo%20one.png", "img/photo one.png",
         "img/photo%20one.png is served; the name differs only in percent-encoding."),
        (s.prefix + "gone.png", "gone.png", None),
    ]
    for path, reported, hint in cases:
        status, _, body = s.request(path)
        assert (path, status) == (path, 404)
        assert SECRET.encode() not in body
        assert s.wait_for(lambda: missing_reports(s, reported)), (path, s.reports())
        got = missing_reports(s, reported)[-1]["hint"]
        if hint is None:
            assert got is None
        else:
            assert got is not None and hint in got, (path, got)
            assert hint in body.decode()
    # The browser's own request for an icon at the root is not the page's fault.
    assert s.request("/favicon.ico")[0] == 404
    assert s.request(s.prefix + "index.html")[0] == 200
    assert not [r for r in s.reports() if r["path"] == "/favicon.ico"]


def test_text_mode_reports_on_standard_error(serving, site):
    s = serving(site, tty=True)
    assert s.url.startswith("http://127.0.0.1:")
    assert s.request(s.prefix + "photo.png")[0] == 404
    assert s.wait_for(lambda: "missing photo.png: Photo.png is served" in s.stderr()), s.stderr()
    assert s.out_lines == []


# -- nothing outside the plan is ever reached


@pytest.mark.parametrize("path", [
    "{p}../secret.txt",
    "{p}%2e%2e/secret.txt",
    "{p}%2E%2E%2Fsecret.txt",
    "{p}..%2fsecret.txt",
    "{p}sub/..%2f..%2fsecret.txt",
    "{p}sub/../../secret.txt",
    "{p}..%5csecret.txt",
    "{p}..\\secret.txt",
    "{p}%5c..%5csecret.txt",
    "{p}index.html%00.png",
    "{p}%00",
    "{p}./index.html",
    "{p}/secret.txt",
    "{p}//etc/passwd",
    "/../secret.txt",
    "/%2e%2e/%2e%2e/etc/passwd",
    "{p}alias.txt",
    "{p}.env",
    "{p}%2eenv",
    "http://127.0.0.1:{port}{p}../secret.txt",
])
def test_traversal_forms_reach_nothing(serving, site, path):
    s = serving(site)
    target = path.format(p=s.prefix, port=s.port)
    status, _, body = s.request(target)
    assert status == 404, (target, status)
    assert SECRET.encode() not in body
    assert b"<title>" not in body


def test_raw_nul_and_oversized_requests_are_refused(serving, site):
    s = serving(site)
    host = f"Host: 127.0.0.1:{s.port}\r\n".encode()
    code, answer = s.raw(b"GET " + s.prefix.encode() + b"index.html\x00.png HTTP/1.1\r\n" + host
                         + b"Connection: close\r\n\r\n")
    assert code != 200 and SECRET.encode() not in answer
    huge = b"X-Big: " + b"a" * 200000 + b"\r\n"
    code, answer = s.raw(b"GET " + s.prefix.encode() + b" HTTP/1.1\r\n" + host + huge
                         + b"Connection: close\r\n\r\n")
    assert code != 200
    # Connections beyond the bound are turned away or wait; the server itself keeps serving.
    idle = []
    for _ in range(100):
        try:
            idle.append(socket.create_connection(("127.0.0.1", s.port), timeout=2))
        except OSError:
            pass
    for sock in idle:
        sock.close()
    assert s.wait_for(lambda: s.answers(s.prefix))


def test_slow_headers_are_cut_off_while_another_client_is_served(serving, site):
    # The header deadline is 10 s; the test setting shortens it to 1.5 s.
    s = serving(site, env={"FOLIVANE_TEST_TIME_LIMIT_MS": "1500"})
    head = (f"GET {s.prefix} HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\nX-Slow: ").encode()
    slow = []
    for _ in range(40):  # more than the 32 connections the server holds at once
        try:
            sock = socket.create_connection(("127.0.0.1", s.port), timeout=1)
            sock.sendall(head)
            slow.append(sock)
        except OSError:
            pass
    stop = threading.Event()

    def trickle():
        # A byte every 200 ms: far more often than the 30 s idle limit, never a whole request.
        while not stop.wait(0.2):
            for sock in slow:
                try:
                    sock.send(b"a")
                except OSError:
                    pass

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    try:
        deadline = time.monotonic() + 15
        served = None
        while served is None and time.monotonic() < deadline:
            try:
                served = s.request(s.prefix)
            except OSError:
                time.sleep(0.2)
        assert served is not None and served[0] == 200
        # The slow clients were cut off, not answered.
        cut = 0
        for sock in slow:
            sock.settimeout(3)
            try:
                cut += sock.recv(100) == b""
            except OSError:
                cut += 1
        assert cut == len(slow)
    finally:
        stop.set()
        t.join(2)
        for sock in slow:
            sock.close()


# -- DNS rebinding


def test_requests_for_another_host_are_refused(serving, site):
    s = serving(site)
    for host in ("evil.example", f"evil.example:{s.port}", f"localhost:{s.port}", "127.0.0.1",
                 f"127.0.0.1:{s.port + 1}", f"127.0.0.1:{s.port}.evil.example", ""):
        status, headers, body = s.request(s.prefix, host=host)
        assert (host, status) == (host, 421)
        assert b"<title>" not in body
        assert headers["cache-control"] == "private, no-store"
        # The policy names the report address: never told to a page on another host.
        assert "content-security-policy" not in headers
        assert b"report" not in body
    code, answer = s.raw(b"GET " + s.prefix.encode() + b" HTTP/1.0\r\n\r\n")
    assert code == 421 and b"<title>" not in answer
    assert s.request(s.prefix)[0] == 200


# -- the report endpoint


def report_path(s):
    csp = s.request(s.prefix)[1]["content-security-policy"]
    return [d.split()[1] for d in csp.split("; ") if d.startswith("report-uri ")][0]


def test_violation_reports_are_printed_one_object_a_line(serving, site):
    s = serving(site)
    endpoint = report_path(s)
    base = s.url
    body = json.dumps({"csp-report": {
        "document-uri": base, "effective-directive": "connect-src",
        "violated-directive": "connect-src", "blocked-uri": "https://api.example.invalid/x",
        "source-file": base + "sub/app.js", "line-number": 7}}).encode()
    status, headers, _ = s.request(endpoint, method="POST", body=body,
                                   headers={"Content-Type": "application/csp-report"})
    assert status == 204 and headers["cache-control"] == "private, no-store"
    assert "access-control-allow-origin" not in headers
    assert s.wait_for(lambda: s.reports())
    assert s.reports() == [{"kind": "violation", "directive": "connect-src",
                            "blocked": "https://api.example.invalid/x", "file": "sub/app.js",
                            "line": 7}]
    assert s.request(endpoint)[0] == 405
    assert s.request(endpoint, method="POST", body=b"{" * 70000,
                     headers={"Content-Type": "application/csp-report"})[0] == 413
    report = {"Content-Type": "application/csp-report"}
    assert s.request(endpoint, method="POST", body=b"not json", headers=report)[0] == 204
    assert s.request(endpoint, method="POST", body=body, host="evil.example",
                     headers=report)[0] == 421
    # Only a browser's report: a report content type, and no Origin but the served one.
    for headers, status in [({}, 415), ({"Content-Type": "text/plain"}, 415),
                            ({"Content-Type": "application/x-www-form-urlencoded"}, 415),
                            ({**report, "Origin": "https://evil.example.invalid"}, 403),
                            ({**report, "Origin": f"http://127.0.0.1:{s.port + 1}"}, 403)]:
        assert s.request(endpoint, method="POST", body=body, headers=headers)[0] == status, headers
    for headers in ({"Content-Type": "Application/CSP-Report; charset=utf-8"},
                    {"Content-Type": "application/reports+json", "Origin": "null"},
                    {**report, "Origin": f"http://127.0.0.1:{s.port}"}):
        assert s.request(endpoint, method="POST", body=body, headers=headers)[0] == 204, headers
    # The same violation again, in the same load of the page: told once.
    time.sleep(0.2)
    assert len(s.reports()) == 1


def test_each_distinct_report_is_told_once_per_page_load(serving, site):
    s = serving(site)
    endpoint = report_path(s)
    report = {"Content-Type": "application/csp-report"}

    def post(blocked):
        body = json.dumps({"csp-report": {"document-uri": s.url, "effective-directive": "img-src",
                                          "blocked-uri": blocked}}).encode()
        assert s.request(endpoint, method="POST", body=body, headers=report)[0] == 204

    for _ in range(2):  # the page loads, and the browser posts each report twice
        assert s.request(s.prefix)[0] == 200
        for blocked in ("https://a.example.invalid/1.png", "https://a.example.invalid/2.png") * 2:
            post(blocked)
    assert s.wait_for(lambda: len(s.reports()) >= 4)
    time.sleep(0.3)
    assert [r["blocked"] for r in s.reports()] == [
        "https://a.example.invalid/1.png", "https://a.example.invalid/2.png"] * 2


# -- edits on disk


def test_edits_show_on_reload(serving, site):
    s = serving(site)
    assert s.request(s.prefix)[2].startswith(b"<!doctype html><title>Home")
    write(site / "index.html", "<!doctype html><title>Changed</title> and longer")
    assert s.request(s.prefix)[2] == b"<!doctype html><title>Changed</title> and longer"
    write(site / "style.css", "body{color:red}")
    assert s.request(s.prefix + "style.css")[2] == b"body{color:red}"

    write(site / "added.png", b"new")
    (site / "Photo.png").unlink()
    s.request(s.prefix)  # the reload
    assert s.request(s.prefix + "added.png")[:1] == (200,)
    assert s.request(s.prefix + "Photo.png")[0] == 404

    write(site / "notes.zip", b"zip")
    s.request(s.prefix)
    assert s.wait_for(lambda: '"code":"unsupported_type","path":"notes.zip"' in s.stderr()), \
        s.stderr()
    assert s.request(s.prefix + "notes.zip")[0] == 404
    assert s.wait_for(lambda: missing_reports(s, "notes.zip"))
    assert "does not serve its type" in missing_reports(s, "notes.zip")[-1]["hint"]
    assert s.request(s.prefix + "added.png")[0] == 200


def test_a_refused_file_is_explained_with_the_reason_check_gives(serving, site, run):
    s = serving(site)
    write(site / "notes.zip", b"zip")
    write(site / "bad:name.png", b"png")
    write(site / "trail." / "x.css", "p{}")
    s.request(s.prefix)  # the reload adopts the plan with the new errors
    checked = run("check", str(site), url="http://127.0.0.1:9")
    assert checked.code == 2, checked
    refused = {e["path"]: e["message"] for e in checked.json()["errors"] if e["path"]}
    assert set(refused) == {"notes.zip", "bad:name.png", "trail./x.css"}, refused
    for path, reason in refused.items():
        quoted = urllib.parse.quote(path)
        assert s.request(s.prefix + quoted)[0] == 404
        assert s.wait_for(lambda: missing_reports(s, path)), (path, s.reports())
        hint = missing_reports(s, path)[-1]["hint"]
        assert hint is not None and reason in hint, (path, reason, hint)


# -- refusals, arguments and the end


def test_a_plan_with_errors_is_refused_as_publish_refuses_it(run, tmp_path):
    cases = [
        ({"index.html": "x", "notes.zip": "x"}, "File extension is not on the allowlist."),
        ({"a.html": "x", "b.html": "x"}, "Several HTML files at the root but no index.html; add index.html."),
        ({"sub/index.html": "x"}, "The bundle needs index.html at its root (or exactly one .html file)."),
        ({"index.html": "x", "a:b.png": "x"}, 'characters < > : " | ? * are not allowed in paths'),
    ]
    for n, (files, message) in enumerate(cases):
        root = tmp_path / f"b{n}"
        for name, text in files.items():
            write(root / name, text)
        r = run("serve", str(root), timeout=30)
        assert (r.code, r.out, r.stderr) == (2, b"", f"error bundle_invalid: {message}\n"), r
    r = run("serve", str(tmp_path / "absent"), timeout=30)
    assert (r.code, r.stderr) == (2, "error bundle_read: Cannot read the bundle path\n")


def test_limit_errors_are_reported_and_the_bundle_served(serving, tmp_path):
    root = tmp_path / "many"
    write(root / "index.html", "<title>t</title>")
    for i in range(100):
        write(root / "f" / f"{i}.txt", "x")
    s = serving(root)
    assert s.url is not None, s.stderr()
    assert s.request(s.prefix + "f/99.txt")[0] == 200
    assert json.loads(s.stderr().splitlines()[0]) == {"warning": {
        "code": "too_many_files", "path": None,
        "message": "The bundle has 101 files; the limit is 100."}}


def test_warnings_go_to_standard_error_before_the_url(serving, tmp_path):
    write(tmp_path / "page.html", "<title>t</title><form></form>")
    s = serving(tmp_path / "page.html")
    assert s.request(s.prefix)[0] == 200
    assert s.request(s.prefix + "page.html")[0] == 404
    codes = [json.loads(line)["warning"]["code"] for line in s.stderr().splitlines()]
    assert codes == ["entry_renamed", "form"]


@pytest.mark.parametrize("args, message", [
    ([], "Wrong number of arguments; run folivane --help"),
    (["a", "b"], "Wrong number of arguments; run folivane --help"),
    (["{site}", "--port", "0"], "--port must be a positive integer"),
    (["{site}", "--port", "x"], "--port must be a positive integer"),
    (["{site}", "--port", "65536"], "--port must be at most 65535"),
    (["{site}", "--port"], "--port needs a value"),
])
def test_argument_errors(run, site, args, message):
    r = run("serve", *[a.format(site=site) for a in args])
    assert (r.code, r.stderr) == (2, f"error usage: {message}\n")


def test_the_port_given_is_used_and_a_taken_one_refused(serving, run, site):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    s = serving(site, "--port", str(port))
    assert s.port == port and s.request(s.prefix)[0] == 200
    r = run("serve", str(site), "--port", str(port), timeout=30)
    assert r.code == 1 and r.stderr.startswith(f"error operational: cannot listen on 127.0.0.1:{port}")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_interrupt_ends_the_server_with_success(serving, site, sig):
    s = serving(site)
    assert s.request(s.prefix)[0] == 200
    assert s.stop(sig) == 0
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", s.port), timeout=2).close()


def test_serve_answers_a_document_as_the_service_does(serving, service, tmp_path):
    """serve and the stand-in read one description of document serving (bundle/policy.json):
    the same headers, the NFC lookup of a path, and single byte ranges (a video is sought)."""
    files = {"index.html": "<!doctype html><title>Clip</title><video src=clip.mp4></video>",
             "clip.mp4": "0123456789" * 100, unicodedata.normalize("NFC", "café.txt"): "menu"}
    doc = service.add_document(files=files)["document"]["id"]
    root = tmp_path / "clip"
    for rel, text in files.items():
        write(root / rel, text)
    s = serving(root)
    nfd = urllib.parse.quote(unicodedata.normalize("NFD", "café.txt"))
    asks = [("clip.mp4", None), ("clip.mp4", "bytes=0-9"), ("clip.mp4", "bytes=990-"),
            ("clip.mp4", "bytes=-5"), ("clip.mp4", "bytes=995-2000"), ("clip.mp4", "bytes=1000-"),
            ("clip.mp4", "bytes=0-1,5-6"), ("clip.mp4", "items=0-1"), ("clip.mp4", "bytes=9-2"),
            (nfd, None), ("", None)]
    compared = ("content-type", "content-range", "cache-control", "x-robots-tag", "accept-ranges",
                "x-content-type-options", "referrer-policy", "access-control-allow-origin")
    for path, wanted in asks:
        headers = {"Range": wanted} if wanted else {}
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
        conn.request("GET", f"/d/{doc}/{path}", headers=headers)
        answer = conn.getresponse()
        theirs = (answer.status, {k: answer.getheader(k) for k in compared}, answer.read())
        conn.close()
        status, got, body = s.request(s.prefix + path, headers=headers)
        ours = (status, {k: got.get(k) for k in compared}, body)
        assert ours == theirs, (path, wanted)
    assert s.request(s.prefix + "clip.mp4", headers={"Range": "bytes=10-19"})[2] == b"0123456789"


# -- serve --live


def test_live_adds_its_script_to_pages_only_and_serves_exactly_as_before_without_it(serving, site):
    write(site / "sub" / "page.html", "<p>two</p>")
    plain = serving(site)
    for rel in ("", "index.html", "sub/page.html", "style.css"):
        status, _, body = plain.request(plain.prefix + rel)
        assert (status, body) == (200, (site / (rel or "index.html")).read_bytes()), rel
    live = serving(site, "--live")
    scripts = set()
    for rel in ("", "sub/page.html"):
        status, headers, body = live.request(live.prefix + rel)
        page = (site / (rel or "index.html")).read_bytes()
        assert status == 200 and body.startswith(page) and headers["content-length"] == str(len(body))
        tail = body[len(page):].decode()
        assert tail.startswith("\n<script>new EventSource(\"/") and tail.endswith("</script>\n")
        scripts.add(tail)
    assert len(scripts) == 1  # one stream address, at generation 0
    assert live.request(live.prefix + "style.css")[2] == b"body{}"
    stream = scripts.pop().split('"')[1]
    assert stream.endswith("/0") and not stream.startswith(live.prefix)
    # The stream opens with a comment; the sandboxed page may read it.
    conn = http.client.HTTPConnection("127.0.0.1", live.port, timeout=10)
    conn.request("GET", stream, headers={"Origin": "null"})
    answer = conn.getresponse()
    assert answer.status == 200
    assert answer.getheader("content-type") == "text/event-stream"
    assert answer.getheader("access-control-allow-origin") == "null"
    assert answer.getheader("content-security-policy").startswith("sandbox allow-scripts")
    assert answer.readline() == b": live\n"
    # A change is told once it has settled.
    write(site / "style.css", "body{color:red}")
    told = b""
    while b"data: reload\n" not in told:
        told += answer.readline()
    conn.close()
    base = stream.rsplit("/", 1)[0]
    assert live.request(base + "/x")[0] == 404
    assert live.request(base + "/0", method="POST", body=b"")[0] == 405
    # Without --live there is no such stream.
    assert plain.request(base + "/0")[0] == 404

"""`render` under headless Chromium: a bundle that breaks the sandbox in every way a page can,
a clean one, pictures, a published document through the stand-in's preview, the faults of a
browser that misbehaves, and the tool server's folivane_render. Always --offline: every host but
127.0.0.1 is unresolvable, and every blocked host is under .invalid."""

import base64
import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import zlib

import pytest

from conftest import KEY, binary, default_interrupts

pytestmark = pytest.mark.browser

FIXTURES = pathlib.Path(__file__).resolve().parent / "render"
ROOT = pathlib.Path(__file__).resolve().parents[2]

# Never in a finding: an empty cause, a bare net::ERR_FAILED, a browser-internal name, the
# preview's random path prefix.
UNTOLD = re.compile(r"(: $|^$|: net::ERR_FAILED$|\bk[A-Z][A-Za-z]*Violation\b|/[0-9a-f]{32}/)")


def assert_told(report):
    for f in report.get("findings", []):
        assert not UNTOLD.search(f["message"]), f
        assert not re.search(r"/[0-9a-f]{32}/", f["file"] or ""), f


@pytest.fixture
def run(run):
    """The shared run, and every render report it prints checked for untold causes."""

    def checked(*args, **kwargs):
        r = run(*args, **kwargs)
        if args and args[0] == "render" and r.out.startswith(b"{"):
            assert_told(r.json())
        return r

    return checked


@pytest.fixture(autouse=True)
def short_tmp(tmp_path):
    """A short temporary folder for the run (Chromium's singleton socket lives there, and a
    socket's path is limited to 107 bytes), reached from the test's folder as tmp_path/tmp."""
    short = pathlib.Path(tempfile.mkdtemp(prefix="fr", dir="/tmp"))
    (tmp_path / "tmp").symlink_to(short)
    yield
    shutil.rmtree(short, ignore_errors=True)


def env_for(tmp_path, home, **extra):
    tmp = (tmp_path / "tmp").resolve()
    e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
         "XDG_CONFIG_HOME": str(home), "LANG": "C.UTF-8", "TMPDIR": str(tmp),
         "FOLIVANE_API_URL": "http://127.0.0.1:9"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            e[name] = os.environ[name]
    e.update(extra)
    return e


def leftovers(tmp_path):
    """Profile folders left in the run's temporary folder."""
    return list((tmp_path / "tmp").iterdir())


def png_pixels(data):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    bpp = 3 if colour == 2 else 4
    raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def summary(report):
    return sorted((f["kind"], f["severity"], f["file"], f["line"]) for f in report["findings"])


def test_a_broken_bundle_reports_exactly_its_faults(run, tmp_path, home):
    site = tmp_path / "site"
    shutil.copytree(FIXTURES / "broken", site)
    r = run("render", str(site), "--offline", "--json", env=env_for(tmp_path, home))
    assert r.code == 2, r
    assert "page_errors" in r.stderr
    report = r.json()
    assert summary(report) == sorted([
        ("csp", "error", "index.html", 7),
        ("csp", "error", "app.js", 3),
        ("missing", "error", "index.html", 6),
        ("missing", "error", "index.html", 11),
        ("missing", "error", "index.html", 12),
        ("exception", "error", "app.js", 5),
        ("console", "error", "app.js", 2),
    ])
    messages = {(f["kind"], f["line"]): f["message"] for f in report["findings"]}
    assert "script-src-elem" in messages[("csp", 7)]
    assert "https://cdn.example.invalid/widget.js" in messages[("csp", 7)]
    assert "connect-src" in messages[("csp", 3)]
    assert "Root-relative path" in messages[("missing", 6)]
    assert messages[("missing", 11)] == "not served: missing.png"
    assert "letter case" in messages[("missing", 12)]
    assert "TypeError" in messages[("exception", 5)]
    assert messages[("console", 2)] == "bundle says no"
    assert report["title"] == "Broken page"
    assert report["counts"]["errors"] == 7 and report["counts"]["warnings"] == 0
    # The browser's own favicon request and the sandbox's reports are not the page's requests.
    assert all("favicon" not in f["message"] for f in report["findings"])
    assert report["counts"]["requests"] == 6
    assert report["timings"]["load_ms"] >= report["timings"]["dom_content_loaded_ms"] >= 0
    # The bundle's warnings, as serve prints them.
    assert "root_relative_path" in r.stderr and "external_resource" in r.stderr
    assert leftovers(tmp_path) == []


def test_a_clean_bundle_passes(run, tmp_path, home):
    r = run("render", str(FIXTURES / "clean"), "--offline", "--json", env=env_for(tmp_path, home))
    assert r.code == 0, r
    report = r.json()
    assert report["findings"] == [] and report["title"] == "Clean page"
    assert report["counts"]["requests"] == 3 and report["counts"]["bytes_received"] > 0
    assert report["screenshot"] is None
    assert report["final_url"].startswith("http://127.0.0.1:")


OWN_FILES = {
    "index.html": """<!doctype html><html><head><meta charset="utf-8"><title>waiting</title>
<style>@font-face { font-family: "Own"; src: url("fonts/own.woff2") format("woff2"); }
body { font: 20px "Own", monospace; }</style>
<script type="module" src="js/main.js"></script></head><body><p>Own font</p></body></html>
""",
    "js/main.js": """import { word } from "./lib.js";
const xhr = () => new Promise((done, fail) => {
  const x = new XMLHttpRequest();
  x.open("GET", "data.json");
  x.onload = () => done(JSON.parse(x.responseText).n);
  x.onerror = () => fail(new Error("xhr failed"));
  x.send();
});
const [data, again, asked, font] = await Promise.all([
  fetch("data.json").then((r) => r.json()),
  xhr(),
  // A header of the page's own makes the browser ask first.
  fetch("data.json", { headers: { "X-Requested-With": "XMLHttpRequest" } }).then((r) => r.json()),
  document.fonts.load('20px "Own"'),
]);
const { later } = await import("./later.js");
document.title = [word, later, data.n, again, asked.n, font.length,
                  document.fonts.check('20px "Own"')].join(" ");
""",
    "js/lib.js": 'export const word = "module";\n',
    "js/later.js": 'export const later = "imported";\n',
    "data.json": '{"n": 42}\n',
}


def test_a_page_reads_its_own_fonts_modules_and_data(run, tmp_path, home):
    """The sandbox's opaque origin makes these cross-origin requests; the preview lets the page
    make them, as the service does."""
    site = tmp_path / "own"
    for rel, text in OWN_FILES.items():
        (site / rel).parent.mkdir(parents=True, exist_ok=True)
        (site / rel).write_text(text)
    (site / "fonts").mkdir()
    shutil.copy(ROOT / "examples" / "report" / "fonts" / "cantarell-regular.woff2",
                site / "fonts" / "own.woff2")
    r = run("render", str(site), "--offline", "--json", env=env_for(tmp_path, home))
    assert r.code == 0, r
    report = r.json()
    assert report["findings"] == []
    assert report["title"] == "module imported 42 42 42 1 true"


REFUSED = [  # one line each of the page below: what the opaque origin still may not do
    "localStorage.setItem('a', '1');",
    "document.cookie = 'a=1';",
    "document.domain = '127.0.0.1';",
    "navigator.serviceWorker.register('sw.js');",
    "new Worker('w.js');",
]


def test_what_the_sandbox_still_refuses_stays_a_finding(run, tmp_path, home):
    site = tmp_path / "refused"
    site.mkdir()
    (site / "index.html").write_text(
        "<!doctype html><title>Refused</title>\n"
        + "".join(f"<script>{line}</script>\n" for line in REFUSED))
    (site / "w.js").write_text("postMessage(1);\n")
    (site / "sw.js").write_text("self.onfetch = null;\n")
    r = run("render", str(site), "--offline", "--json", env=env_for(tmp_path, home))
    assert r.code == 2, r
    findings = r.json()["findings"]
    assert sorted((f["kind"], f["line"]) for f in findings) == \
        [("exception", line) for line in range(2, 2 + len(REFUSED))]
    assert all("SecurityError" in f["message"] for f in findings), findings


def test_the_example_renders_clean(run, tmp_path, home):
    r = run("render", str(ROOT / "examples" / "report"), "--offline", "--json",
            env=env_for(tmp_path, home))
    assert r.code == 0, r
    report = r.json()
    assert report["findings"] == [] and report["counts"]["errors"] == 0
    assert r.stderr == ""


def test_pictures_have_the_asked_size_and_the_page_colour(run, tmp_path, home):
    env = env_for(tmp_path, home)
    view, full = tmp_path / "view.png", tmp_path / "full.png"
    r = run("render", str(FIXTURES / "tall"), "--offline", "--screenshot", str(view), "--width", "400",
            "--height", "300", env=env)
    assert r.code == 0, r
    width, height, rows = png_pixels(view.read_bytes())
    assert (width, height) == (400, 300)
    assert {p for row in rows for p in row} == {(0, 128, 255)}
    r = run("render", str(FIXTURES / "tall"), "--offline", "--screenshot", str(full), "--width", "300",
            "--full-page", "--json", env=env)
    assert r.code == 0, r
    assert r.json()["scroll"]["height"] == 3000 and r.json()["screenshot"] == str(full)
    width, height, rows = png_pixels(full.read_bytes())
    assert (width, height) == (300, 3000)
    assert set(rows[0]) == set(rows[-1]) == {(0, 128, 255)}
    # An existing file is never replaced, and nothing is started for it.
    before = view.read_bytes()
    r = run("render", str(FIXTURES / "tall"), "--offline", "--screenshot", str(view), env=env)
    assert r.code == 2 and "output_exists" in r.stderr
    assert view.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir() if p.suffix == ".png") == ["full.png", "view.png"]
    assert leftovers(tmp_path) == []


def test_a_published_document_shows_the_services_sandbox_and_records_no_view(run, service, tmp_path, home):
    site = tmp_path / "site"
    shutil.copytree(FIXTURES / "broken", site)
    published = run("publish", str(site), key=KEY, url=service.url)
    assert published.code == 0, published
    doc = published.json()["document"]["id"]
    env = env_for(tmp_path, home, FOLIVANE_API_URL=service.url, FOLIVANE_API_KEY=KEY)
    r = run("render", "--document", doc, "--offline", "--json", env=env)
    assert r.code == 2, r
    report = r.json()
    got = summary(report)
    for expected in [("csp", "error", "index.html", 7), ("csp", "error", "app.js", 3),
                     ("exception", "error", "app.js", 5), ("console", "error", "app.js", 2),
                     ("missing", "error", "index.html", 11), ("missing", "error", "index.html", 12),
                     ("missing", "error", "index.html", 6)]:
        assert expected in got, got
    assert report["title"] == "Broken page"
    stats = run("stats", doc, key=KEY, url=service.url)
    assert stats.json()["views"] == 0
    # Without a key the document form is refused before anything starts.
    r = run("render", "--document", doc, "--offline", env=env_for(tmp_path, home, FOLIVANE_API_URL=service.url))
    assert r.code == 3


FAKES = {
    "exits at once": "#!/bin/sh\necho 'cannot open display' >&2\nexit 3\n",
    "never answers": "#!/bin/sh\nexec sleep 7341\n",
    "writes garbage": "#!/bin/sh\nprintf 'this is not json' >&4\nexec sleep 7342\n",
}


def no_process(marker):
    return subprocess.run(["pgrep", "-f", marker], capture_output=True).returncode == 1


@pytest.mark.parametrize("name", list(FAKES))
def test_a_browser_that_misbehaves_ends_the_render_cleanly(run, tmp_path, home, name):
    fake = tmp_path / "fake-browser"
    fake.write_text(FAKES[name])
    fake.chmod(0o755)
    started = time.monotonic()
    r = run("render", str(FIXTURES / "clean"), "--offline", "--timeout", "4s",
            env=env_for(tmp_path, home, FOLIVANE_BROWSER=str(fake)))
    assert time.monotonic() - started < 8
    assert r.code == 1, r
    assert "browser" in r.stderr
    if name == "exits at once":
        assert "exited with status 3" in r.stderr and "cannot open display" in r.stderr
    if name == "never answers":
        assert "time limit (4 s)" in r.stderr
    if name == "writes garbage":
        assert "not a DevTools message" in r.stderr
    assert no_process("sleep 734")
    assert leftovers(tmp_path) == []


def test_no_browser_is_one_clear_error(run, tmp_path, home):
    empty = tmp_path / "bin"
    empty.mkdir()
    r = run("render", str(FIXTURES / "clean"), env=env_for(tmp_path, home, PATH=str(empty)))
    assert r.code == 1 and "browser_missing" in r.stderr and "chromium" in r.stderr
    r = run("render", str(FIXTURES / "clean"),
            env=env_for(tmp_path, home, FOLIVANE_BROWSER=str(tmp_path / "nothing")))
    assert r.code == 1 and "FOLIVANE_BROWSER" in r.stderr


def test_an_interrupt_ends_the_browser_and_removes_its_profile(tmp_path, home):
    fake = tmp_path / "fake-browser"
    fake.write_text("#!/bin/sh\nexec sleep 7343\n")
    fake.chmod(0o755)
    proc = subprocess.Popen([binary(), "render", str(FIXTURES / "clean"), "--offline"],
                            env=env_for(tmp_path, home, FOLIVANE_BROWSER=str(fake)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=default_interrupts)
    deadline = time.monotonic() + 10
    while no_process("sleep 7343") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not no_process("sleep 7343")
    proc.send_signal(signal.SIGINT)
    proc.communicate(timeout=10)
    assert proc.returncode == -signal.SIGINT
    assert no_process("sleep 7343")
    assert leftovers(tmp_path) == []


class Session:
    """A bare MCP session over the program's standard input and output."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen([binary(), "mcp", *args], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.next = 1
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "test", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()

    def request(self, method, params, wait=True):
        n = self.next
        self.next += 1
        self.send({"jsonrpc": "2.0", "id": n, "method": method, "params": params})
        return self.answer(n) if wait else n

    def answer(self, n):
        while True:
            message = json.loads(self.proc.stdout.readline())
            if message.get("id") == n:
                return message["result"]

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def test_the_tool_server_offers_render_only_when_asked(tmp_path, home):
    env = env_for(tmp_path, home)
    for args, count in (([], 8), (["--render"], 10)):
        s = Session(args, env)
        names = [t["name"] for t in s.request("tools/list", {})["tools"]]
        assert len(names) == count and ("folivane_render" in names) == (count == 10)
        assert s.close() == 0
    s = Session(["--render"], env)
    result = s.request("tools/call", {"name": "folivane_render", "arguments": {
        "path": str(FIXTURES / "tall"), "screenshot": True, "full_page": True, "width": 400}})
    assert result["isError"] is False
    text, image = result["content"]
    report = json.loads(text["text"])
    assert report["title"] == "Tall page" and report["findings_omitted"] == 0
    assert len(text["text"].encode()) <= 16384
    assert image["type"] == "image" and image["mimeType"] == "image/png"
    assert len(image["data"]) <= 1024 * 1024
    width, height, rows = png_pixels(base64.b64decode(image["data"]))
    assert max(width, height) <= 2000 and (width, height) == (
        report["picture"]["width"], report["picture"]["height"])
    assert rows[height // 2][width // 2] == (0, 128, 255)
    assert s.close() == 0


def test_a_cancelled_render_ends_its_browser(tmp_path, home):
    fake = tmp_path / "fake-browser"
    fake.write_text("#!/bin/sh\nexec sleep 7344\n")
    fake.chmod(0o755)
    s = Session(["--render"], env_for(tmp_path, home, FOLIVANE_BROWSER=str(fake)))
    n = s.request("tools/call", {"name": "folivane_render", "arguments": {
        "path": str(FIXTURES / "clean")}}, wait=False)
    deadline = time.monotonic() + 10
    while no_process("sleep 7344") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not no_process("sleep 7344")
    s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": n}})
    deadline = time.monotonic() + 5
    while not no_process("sleep 7344") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert no_process("sleep 7344")
    assert s.close() == 0
    assert leftovers(tmp_path) == []


class FakeService:
    """An HTTP service on 127.0.0.1 whose preview-grant answer names whatever URL the test sets."""

    def __init__(self, grant_url):
        import http.server
        import threading

        outer = self
        self.grant_url = grant_url

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = json.dumps({"url": outer.grant_url, "expires_at": "2030-01-01T00:00:00Z",
                                   "version": 1, "document_id": "doc"}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Listener:
    """A port on 127.0.0.1 that counts the connections made to it."""

    def __init__(self):
        import socket
        import threading

        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.hits = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(1)
            try:
                self.hits.append(conn.recv(4096))
            except OSError:
                self.hits.append(b"")
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 38\r\n\r\n"
                         b"<title>Other page</title><p>other</p>")
            conn.close()

    def close(self):
        self.sock.close()


@pytest.fixture
def listener():
    l = Listener()
    yield l
    l.close()


def test_a_preview_answer_that_names_no_safe_address_is_refused_before_any_browser(run, tmp_path, home, listener):
    marker = tmp_path / "browser-started"
    fake = tmp_path / "fake-browser"
    fake.write_text("#!/bin/sh\ntouch %s\nexec sleep 7345\n" % marker)
    fake.chmod(0o755)
    for url, scheme, host in [("file:///etc/passwd", "file", "none"),
                              ("data:text/html,<script>document.title='x'</script>", "data", "none"),
                              (listener.url + "/admin", "http", "127.0.0.1"),
                              ("javascript:alert(1)", "javascript", "none"),
                              ("https://169.254.169.254/latest", "https", "169.254.169.254")]:
        fake_service = FakeService(url)
        try:
            env = env_for(tmp_path, home, FOLIVANE_API_URL=fake_service.url, FOLIVANE_API_KEY=KEY,
                          FOLIVANE_BROWSER=str(fake))
            r = run("render", "--document", "doc", "--offline", "--timeout", "5s", env=env)
        finally:
            fake_service.stop()
        assert r.code == 1, (url, r)
        assert "refused_url" in r.stderr and f"scheme {scheme}, host {host}" in r.stderr, r.stderr
    assert not marker.exists()
    assert listener.hits == []
    assert leftovers(tmp_path) == []


NAVIGATIONS = {
    "location": ('<script src="app.js" defer></script>', "app.js",
                 "// moves away\nlocation.href = '{other}/x';\n", ("navigation", "app.js", 2)),
    "meta refresh": ('<meta http-equiv="refresh" content="0;url={other}/m">', None, None,
                     ("navigation", None, None)),
    "form target": ('<form id="f" action="{other}/f" target="_top" method="post"></form>'
                    '<script src="app.js"></script>', "app.js",
                    "\ndocument.getElementById('f').submit();\n", ("csp", None, None)),
    "window.open": ('<script src="app.js" defer></script>', "app.js",
                    "\n\nwindow.open('{other}/w');\n", ("navigation", "app.js", 3)),
}


@pytest.mark.parametrize("name", list(NAVIGATIONS))
def test_a_page_that_moves_away_stays_the_document(run, tmp_path, home, listener, name):
    head, script, code, expected = NAVIGATIONS[name]
    site = tmp_path / "site"
    site.mkdir()
    markup = head.format(other=listener.url)
    in_head, in_body = (markup, "") if markup.startswith("<meta") else ("", markup)
    (site / "index.html").write_text(
        "<!doctype html><html><head><title>The document</title>%s</head>"
        "<body style='background:#0080ff'><p>here</p>%s</body></html>" % (in_head, in_body))
    if script:
        (site / script).write_text(code.format(other=listener.url))
    shot = tmp_path / "shot.png"
    r = run("render", str(site), "--offline", "--json", "--timeout", "20s", "--screenshot", str(shot),
            env=env_for(tmp_path, home))
    assert r.code == 2, r
    report = r.json()
    assert report["title"] == "The document"
    assert report["final_url"].startswith("http://127.0.0.1:") and str(listener.port) not in report["final_url"]
    kind, file, line = expected
    got = [(f["kind"], f["file"], f["line"]) for f in report["findings"]]
    if file is None:
        assert any(k == kind for k, _, _ in got), report["findings"]
    else:
        assert (kind, file, line) in got, report["findings"]
    assert any(listener.url in f["message"] for f in report["findings"]), report["findings"]
    _, _, rows = png_pixels(shot.read_bytes())
    assert rows[10][10] == (0, 128, 255)
    time.sleep(0.2)
    assert listener.hits == []


def run_measured(args, env, timeout=60):
    """Runs the program; returns (code, stdout, stderr, its own peak resident kB, seconds). The
    peak is the kernel's high-water mark of the program's own memory (VmHWM), read until it ends."""
    import threading

    started = time.monotonic()
    proc = subprocess.Popen([binary(), *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = [0]

    def watch():
        while proc.poll() is None:
            try:
                for line in open("/proc/%d/status" % proc.pid):
                    if line.startswith("VmHWM:"):
                        peak[0] = max(peak[0], int(line.split()[1]))
            except (OSError, ValueError):
                pass
            time.sleep(0.02)

    watcher = threading.Thread(target=watch)
    watcher.start()
    out, err = proc.communicate(timeout=timeout)
    watcher.join()
    return proc.returncode, out, err, peak[0], time.monotonic() - started


def flood_site(tmp_path, count):
    site = tmp_path / "flood"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>Flood</title><script src='app.js'></script>")
    (site / "app.js").write_text("for (let i = 0; i < %d; i++) console.error('error number ' + i);\n" % count)
    return site


@pytest.mark.slow  # 200,000 console lines: the browser alone takes about ten seconds
def test_a_console_flood_is_cut_where_it_is_collected(tmp_path, home):
    site = flood_site(tmp_path, 200000)
    code, out, err, peak, seconds = run_measured(["render", str(site), "--offline", "--json"],
                                                 env_for(tmp_path, home))
    assert code == 2, err
    report = json.loads(out)
    console = [f for f in report["findings"] if f["kind"] == "console"]
    assert len(console) == 200 and console[0]["message"] == "error number 0"
    assert report["omitted"]["console"] >= 1
    assert len(out) < 200 * 1024
    print("flood: %.1f s, peak %d kB, %d bytes out, omitted %d" % (
        seconds, peak, len(out), report["omitted"]["console"]))
    assert 0 < peak < 100 * 1024
    assert leftovers(tmp_path) == []



@pytest.mark.slow  # 200,000 console lines: the browser alone takes about ten seconds
def test_the_tool_shapes_a_flood_at_once_and_a_cancel_stops_it(tmp_path, home):
    site = flood_site(tmp_path, 200000)
    s = Session(["--render"], env_for(tmp_path, home))
    started = time.monotonic()
    result = s.request("tools/call", {"name": "folivane_render", "arguments": {"path": str(site)}})
    seconds = time.monotonic() - started
    text = result["content"][0]["text"]
    report = json.loads(text)
    assert len(text.encode()) <= 16384
    assert report["omitted"]["console"] >= 1 and report["findings_omitted"] > 0
    assert report["findings"][0]["message"] == "error number 0"
    print("tool flood: %.1f s" % seconds)
    assert seconds < 30
    n = s.request("tools/call", {"name": "folivane_render", "arguments": {"path": str(site)}}, wait=False)
    time.sleep(2)
    s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": n}})
    cancelled = time.monotonic()
    while leftovers(tmp_path) and time.monotonic() - cancelled < 5:
        time.sleep(0.05)
    print("tool flood cancelled in %.2f s" % (time.monotonic() - cancelled))
    assert leftovers(tmp_path) == []
    assert s.close() == 0


FAKE_BROWSER = pathlib.Path(__file__).resolve().parent / "fake_browser.py"


def test_a_crashed_renderer_ends_the_render_at_once(run, tmp_path, home):
    started = time.monotonic()
    r = run("render", str(FIXTURES / "clean"), "--offline", "--timeout", "20s",
            env=env_for(tmp_path, home, FOLIVANE_BROWSER=str(FAKE_BROWSER), FAKE_BROWSER_MODE="crash"))
    assert time.monotonic() - started < 5
    assert r.code == 1 and "crashed" in r.stderr, r
    assert leftovers(tmp_path) == []


def folder_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


@pytest.mark.parametrize("mode", ["endless-picture", "stderr-flood"])
def test_a_browser_that_floods_takes_bounded_room(tmp_path, home, mode):
    shot = tmp_path / "shot.png"
    env = env_for(tmp_path, home, FOLIVANE_BROWSER=str(FAKE_BROWSER), FAKE_BROWSER_MODE=mode)
    proc = subprocess.Popen([binary(), "render", str(FIXTURES / "clean"), "--offline", "--timeout", "6s",
                             "--screenshot", str(shot)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    largest = 0
    started = time.monotonic()
    while proc.poll() is None:
        largest = max(largest, folder_bytes(tmp_path))
        time.sleep(0.05)
    out, err = proc.communicate()
    seconds = time.monotonic() - started
    print("%s: %.1f s, at most %d bytes on disk" % (mode, seconds, largest))
    assert seconds < 10
    assert largest < 8 * 1024 * 1024
    if mode == "endless-picture":
        assert proc.returncode == 1 and b"picture passed" in err, err
        assert not shot.exists()
    else:
        # Nothing ever loads: the report says so when the time is up.
        assert proc.returncode == 2 and b"page_errors" in err, err
        assert b"the time limit (6 s) was reached" in out
    assert leftovers(tmp_path) == []


def test_a_picture_over_the_message_bound_is_taken_again_smaller(tmp_path, home):
    s = Session(["--render"], env_for(tmp_path, home, FOLIVANE_BROWSER=str(FAKE_BROWSER),
                                      FAKE_BROWSER_MODE="large-picture"))
    result = s.request("tools/call", {"name": "folivane_render", "arguments": {
        "path": str(FIXTURES / "clean"), "screenshot": True}})
    assert result["isError"] is False, result
    text, image = result["content"]
    assert json.loads(text["text"])["title"] == "Fake"
    assert png_pixels(base64.b64decode(image["data"]))[0] == 4
    assert s.close() == 0


def test_at_most_two_tool_renders_run_at_once(tmp_path, home):
    log = tmp_path / "starts.log"
    fake = tmp_path / "fake-browser"
    fake.write_text("#!/bin/sh\necho start >> %s\nsleep 1\necho end >> %s\nexit 3\n" % (log, log))
    fake.chmod(0o755)
    s = Session(["--render"], env_for(tmp_path, home, FOLIVANE_BROWSER=str(fake)))
    ids = [s.request("tools/call", {"name": "folivane_render", "arguments": {
        "path": str(FIXTURES / "clean")}}, wait=False) for _ in range(6)]
    answers = {}
    while len(answers) < len(ids):
        message = json.loads(s.proc.stdout.readline())
        if "id" in message:
            answers[message["id"]] = message["result"]
    assert sorted(answers) == sorted(ids) and all(a["isError"] for a in answers.values())
    running = most = 0
    for line in log.read_text().split():
        running += 1 if line == "start" else -1
        most = max(most, running)
    assert most == 2 and log.read_text().count("start") == 6
    assert s.close() == 0


def test_profiles_left_by_killed_runs_are_removed(run, tmp_path, home):
    tmp = tmp_path / "tmp"
    gone = tmp / "folivane-browser-999999999-abcdef"
    gone.mkdir()
    (gone / "stderr.log").write_text("old")
    alive = tmp / ("folivane-browser-%d-abcdef" % os.getpid())
    alive.mkdir()
    foreign = tmp / "folivane-browserX-1-abcdef"
    foreign.mkdir()
    link = tmp / "folivane-browser-999999998-link"
    link.symlink_to(foreign)
    fake = tmp_path / "fake-browser"
    fake.write_text(FAKES["exits at once"])
    fake.chmod(0o755)
    r = run("render", str(FIXTURES / "clean"), "--offline", env=env_for(tmp_path, home, FOLIVANE_BROWSER=str(fake)))
    assert r.code == 1
    assert sorted(p.name for p in tmp.iterdir()) == sorted([alive.name, foreign.name, link.name])


@pytest.mark.parametrize("limit", ["0s", "110000d", "86401s"])
def test_a_time_limit_outside_a_second_to_a_day_is_refused(run, tmp_path, home, limit):
    r = run("render", str(FIXTURES / "clean"), "--timeout", limit, env=env_for(tmp_path, home))
    assert r.code == 2 and "--timeout must be at least 1s and at most 1d" in r.stderr, r


def test_the_facts_come_from_the_browser_not_the_pages_functions(run, tmp_path, home):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text(
        "<!doctype html><title>x</title><body style='margin:0'><div style='height:1500px'></div>"
        "<script>Math.max = () => 1e308; String.prototype.slice = () => 'lie';"
        " Object.defineProperty(document, 'title', {get: () => 'lie'});"
        " document.querySelector('title').textContent = 'T'.repeat(20 * 1024 * 1024);</script>")
    r = run("render", str(site), "--offline", "--json", "--width", "300", env=env_for(tmp_path, home))
    assert r.code == 0, r
    report = r.json()
    assert report["scroll"] == {"width": 300, "height": 1500}
    assert report["title"].startswith("TTTT") and len(report["title"]) <= 2003


def test_a_download_is_refused_and_told_without_waiting(run, tmp_path, home):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>D</title><body><p>x</p>\n"
                                     "<script>location.href = 'data.csv';</script>")
    (site / "data.csv").write_text("a,b\n1,2\n")
    started = time.monotonic()
    r = run("render", str(site), "--offline", "--json", "--timeout", "20s", env=env_for(tmp_path, home))
    assert time.monotonic() - started < 10
    assert r.code == 2, r
    (f,) = [f for f in r.json()["findings"] if f["kind"] == "download"]
    assert "data.csv" in f["message"] and "allow-downloads" in f["message"]
    assert (f["file"], f["line"]) == ("index.html", 2)
    assert r.json()["title"] == "D"


STUCK = {
    "a loop after load": ("<script>onload = () => setTimeout(() => { for (;;) {} }, 50);</script>", "a script of the page was still running"),
    "a loop during load": ("<p>x</p><script>for (;;) {}</script>", "still loading"),
}


@pytest.mark.parametrize("name", list(STUCK))
def test_a_run_out_of_time_still_reports(run, tmp_path, home, name):
    markup, said = STUCK[name]
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>Stuck</title><body style='background:#0080ff'>"
                                     + markup)
    shot = tmp_path / "x.png"
    started = time.monotonic()
    r = run("render", str(site), "--offline", "--json", "--timeout", "5s", "--screenshot", str(shot),
            env=env_for(tmp_path, home))
    seconds = time.monotonic() - started
    assert r.code == 2, r
    print("%s: %.2f s" % (name, seconds))
    assert seconds < 5.5
    report = r.json()
    (f,) = [f for f in report["findings"] if f["kind"] == "timeout"]
    assert "the time limit (5 s) was reached" in f["message"] and said in f["message"], f
    assert report["title"] == "Stuck"
    assert shot.exists() and report["screenshot"] == str(shot)


LATE = {
    # A fault 2 s after load is found; an interval counts once; a timer beyond the horizon and
    # animation frames do not hold the run.
    "throw after 2 s": ("setTimeout(() => { throw new TypeError('late fault'); }, 2000);", 1, (1.9, 8)),
    "an interval": ("let n = 0; setInterval(() => { if (++n === 3) console.error('third'); }, 400);",
                    0, (0.3, 8)),
    "far and frames": ("setTimeout(() => console.error('too late'), 60000);"
                       " const f = () => requestAnimationFrame(f); f();", 0, (0, 8)),
}


@pytest.mark.parametrize("name", list(LATE))
def test_faults_of_timers_due_soon_are_found(run, tmp_path, home, name):
    code, errors, (low, high) = LATE[name]
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>Late</title><script src='app.js'></script>")
    (site / "app.js").write_text(code + "\n")
    started = time.monotonic()
    r = run("render", str(site), "--offline", "--json", env=env_for(tmp_path, home))
    seconds = time.monotonic() - started
    report = r.json()
    assert report["counts"]["errors"] == errors, report["findings"]
    if errors:
        assert report["findings"][0]["kind"] == "exception" and "late fault" in report["findings"][0]["message"]
    assert r.code == (2 if errors else 0)
    assert low < seconds < high, seconds


def test_a_long_tmpdir_keeps_the_browsers_paths_short(tmp_path, home):
    long_tmp = tmp_path / ("t" * (100 - len(str(tmp_path)) - 1))
    long_tmp.mkdir()
    assert len(str(long_tmp)) == 100
    env = env_for(tmp_path, home, TMPDIR=str(long_tmp))
    proc = subprocess.Popen([binary(), "render", str(FIXTURES / "clean"), "--offline", "--json"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert json.loads(out)["title"] == "Clean page"
    assert list(long_tmp.iterdir()) == []
    assert not list(pathlib.Path("/tmp").glob("folivane-browser-%d-*" % proc.pid))


def test_every_failure_names_its_cause_and_every_place_locates(run, tmp_path, home):
    r = run("render", str(FIXTURES / "causes"), "--offline", "--json", env=env_for(tmp_path, home))
    assert r.code == 2, r
    got = {(f["kind"], f["file"], f["line"], f["column"]): f["message"] for f in r.json()["findings"]}

    def said(kind, file, line, column, *words):
        message = got.get((kind, file, line, column))
        assert message is not None, (kind, file, line, column, got)
        for word in words:
            assert word in message, message

    said("csp", "app.js", 6, 13, "script-src", "'wasm-unsafe-eval'")
    said("failed", "index.html", 2, 22, "data.json", "opaque-response rule")
    said("failed", "index.html", 3, 30, "icons.svg", "own origin")
    said("failed", "app.js", 1, 1, "data.json", "blocked by CORS")
    said("exception", "app.js", 7, 16, "rejected here")  # where it was raised, not the page
    said("exception", "min.js", 1, 1664, "at 1664")  # a one-line file is located by its column
    # What the sandbox refuses without an error is told, at its place when the browser gives one.
    said("sandbox", "app.js", 2, 1, "alert()", "allow-modals")
    said("sandbox", "app.js", 3, 1, "confirm()", "returns false")
    said("sandbox", "app.js", 4, 1, "prompt()")
    said("sandbox", None, None, None, "print()")
    said("navigation", "app.js", 8, 8, "page.html", "allow-popups")


def test_files_are_named_from_the_bundles_root_after_the_page_moves(run, tmp_path, home):
    r = run("render", str(FIXTURES / "moves"), "--offline", "--json", env=env_for(tmp_path, home))
    assert r.code == 2, r
    report = r.json()
    assert report["title"] == "Second"
    assert [(f["kind"], f["file"], f["line"], f["message"]) for f in report["findings"]] == [
        ("missing", "sub/page2.html", 2, "not served: sub/gone.png")]

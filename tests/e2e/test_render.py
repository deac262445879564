"""`render` under headless Chromium: a bundle that breaks the sandbox in every way a page can,
a clean one, pictures, a published document through the stand-in's preview, the faults of a
browser that misbehaves, and the tool server's folivane_render. Always --offline: every host but
127.0.0.1 is unresolvable, and every blocked host is under .invalid."""

import base64
import json
import os
import pathlib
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
        assert "time limit" in r.stderr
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

"""The edit-see loop of `render` under headless Chromium: a browser kept warm through a tool
session (each render in a fresh context, ended after the quiet time and with the session), views
with their own findings and pictures, and `render --watch`. Loopback only: every page is served
on 127.0.0.1 and every run is --offline or a tool render of a local path."""

import base64
import http.server
import json
import os
import pathlib
import shutil
import signal
import subprocess
import threading
import time

import pytest

from conftest import KEY, binary
from serving import wait_for
from test_render import FIXTURES, Session, env_for, leftovers, png_pixels, short_tmp, summary  # noqa: F401

pytestmark = pytest.mark.browser

WIDE = """<!doctype html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Wide page</title><style>body{margin:0} #table{width:1200px;height:40px;background:#08f}</style>
</head><body><p>Text</p><div id="table" class="data grid">wide</div></body></html>
"""


def browsers_of(tmp_path):
    """The browser processes started with a profile in the test's temporary folder."""
    tmp = str((tmp_path / "tmp").resolve())
    r = subprocess.run(["pgrep", "-f", "--", "--user-data-dir=" + tmp], capture_output=True,
                       text=True)
    return r.stdout.split()


class DocumentService:
    """A service on 127.0.0.1 whose preview grant always names the same page of its own origin,
    a page that loads a stylesheet the browser may keep for an hour; every request is counted."""

    def __init__(self):
        outer = self
        self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.hits.append(self.path)
                if self.path.startswith("/v1/"):
                    body = json.dumps({"url": outer.url + "/p/index.html", "version": 1,
                                       "expires_at": "2030-01-01T00:00:00Z",
                                       "document_id": "doc"}).encode()
                    kind, cache = "application/json", "no-store"
                elif self.path == "/p/index.html":
                    body = (b'<!doctype html><title>Cached</title><link rel="stylesheet" href="s.css">'
                            b"<p>page</p><script>console.error('seen')</script>")
                    kind, cache = "text/html", "no-store"
                elif self.path == "/p/s.css":
                    body, kind, cache = b"p{color:red}", "text/css", "public, max-age=3600"
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Cache-Control", cache)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def render_call(s, arguments):
    result = s.request("tools/call", {"name": "folivane_render", "arguments": arguments})
    assert result["isError"] is False, result
    return result


def test_a_warm_browser_renders_as_a_cold_one_shares_nothing_and_ends(run, tmp_path, home):
    cold = run("render", str(FIXTURES / "broken"), "--offline", "--json",
               env=env_for(tmp_path, home))
    assert cold.code == 2, cold
    service = DocumentService()
    try:
        env = env_for(tmp_path, home, FOLIVANE_API_URL=service.url, FOLIVANE_API_KEY=KEY)
        s = Session(["--render"], env)
        first = render_call(s, {"path": str(FIXTURES / "broken")})
        started = browsers_of(tmp_path)
        assert started, "no browser kept warm after the first render"
        second = render_call(s, {"path": str(FIXTURES / "broken")})
        # The same browser, and the same findings as a cold run of the command.
        assert set(browsers_of(tmp_path)) & set(started)
        for result in (first, second):
            assert summary(result["structuredContent"]) == summary(cold.json())
        # The same address twice: its stylesheet, which the browser may keep for an hour, is
        # asked for again, since nothing of one render's context reaches the next.
        for _ in range(2):
            render_call(s, {"document_id": "doc"})
        assert service.hits.count("/p/s.css") == 2, service.hits
        assert s.close() == 0
    finally:
        service.stop()
    # The session's end ends the browser and removes its profile.
    assert browsers_of(tmp_path) == []
    assert leftovers(tmp_path) == []


def test_a_warm_browser_ends_after_the_quiet_time(tmp_path, home):
    s = Session(["--render"], env_for(tmp_path, home, FOLIVANE_RENDER_IDLE_MS="700"))
    result = render_call(s, {"path": str(FIXTURES / "clean")})
    assert "structuredContent" in result
    assert browsers_of(tmp_path)
    assert wait_for(lambda: browsers_of(tmp_path) == [] and leftovers(tmp_path) == [], 5)
    # A later call starts a new one; and one whose kept browser died meanwhile starts another.
    render_call(s, {"path": str(FIXTURES / "clean")})
    kept = browsers_of(tmp_path)
    assert kept
    for pid in kept:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
    result = render_call(s, {"path": str(FIXTURES / "clean")})
    assert result["structuredContent"]["findings"] == []
    assert browsers_of(tmp_path) and not set(browsers_of(tmp_path)) & set(kept)
    assert s.close() == 0
    assert browsers_of(tmp_path) == [] and leftovers(tmp_path) == []


def test_the_tools_text_and_progress_say_what_they_send(tmp_path, home):
    s = Session(["--render"], env_for(tmp_path, home))
    for screenshot, steps in ((True, 4), (False, 3)):
        n = s.request("tools/call", {"name": "folivane_render", "_meta": {"progressToken": "p"},
                                     "arguments": {"path": str(FIXTURES / "clean"),
                                                   "screenshot": screenshot}}, wait=False)
        notices = []
        while True:
            message = json.loads(s.proc.stdout.readline())
            if message.get("method") == "notifications/progress":
                notices.append(message["params"])
            elif message.get("id") == n:
                result = message["result"]
                break
        assert [p["total"] for p in notices] == [steps] * steps
        assert [p["progress"] for p in notices] == list(range(1, steps + 1))
        report = json.loads(result["content"][0]["text"])
        if screenshot:
            picture = report["picture"]
            assert report["screenshot"] == "attached: PNG, %d x %d px" % (
                picture["width"], picture["height"])
        else:
            assert report["screenshot"] is None
    assert s.close() == 0


def test_a_phone_view_flags_sideways_scrolling_and_each_view_has_its_picture(run, tmp_path, home):
    site = tmp_path / "wide"
    site.mkdir()
    (site / "index.html").write_text(WIDE)
    env = env_for(tmp_path, home)
    r = run("render", str(site), "--offline", "--json", "--viewport", "390x844", "--viewport",
            "1280x800", "--screenshot", str(tmp_path / "page.png"), env=env)
    assert r.code == 0, r
    views = r.json()["views"]
    assert [(v["view"]["width"], v["view"]["height"]) for v in views] == [(390, 844), (1280, 800)]
    narrow = [f for f in views[0]["findings"] if f["kind"] == "sideways"]
    assert len(narrow) == 1 and narrow[0]["file"] == "index.html", views[0]
    assert "1200 px wide" in narrow[0]["message"] and "div#table.data.grid" in narrow[0]["message"]
    assert views[1]["findings"] == []
    for v in views:
        name = tmp_path / ("page-%dx%d.png" % (v["view"]["width"], v["view"]["height"]))
        assert v["screenshot"] == str(name)
        assert png_pixels(name.read_bytes())[:2] == (v["view"]["width"], v["view"]["height"])
        # An ordinary file of the user's: the umask decides, not a private mode.
        assert name.stat().st_mode & 0o777 == 0o666 & ~current_umask()
    assert not (tmp_path / "page.png").exists()
    # --phone: the desktop view and the phone's, mobile at three device pixels to the CSS pixel.
    r = run("render", str(site), "--offline", "--json", "--phone", "--screenshot",
            str(tmp_path / "phone.png"), env=env)
    views = r.json()["views"]
    assert [v["view"] for v in views] == [
        {"width": 1280, "height": 800, "device_scale": 1, "mobile": False},
        {"width": 390, "height": 844, "device_scale": 3, "mobile": True}]
    assert [f["kind"] for f in views[1]["findings"]] == ["sideways"]
    assert png_pixels((tmp_path / "phone-390x844.png").read_bytes())[:2] == (1170, 2532)
    # A watch without a browser to start ends at once, as a render does.
    gone = run("render", str(site), "--offline", "--watch",
               env=env_for(tmp_path, home, FOLIVANE_BROWSER=str(tmp_path / "nothing")), timeout=10)
    assert gone.code == 1 and "browser_missing" in gone.stderr, gone
    for args in (["--viewport", "390x844", "--viewport", "390x844"], ["--viewport", "100x800"],
                 ["--viewport", "390x844", "--width", "400"], ["--watch", "--screenshot", "x.png"]):
        bad = run("render", str(site), "--offline", *args, env=env)
        assert bad.code == 2 and "usage" in bad.stderr, (args, bad)
    assert leftovers(tmp_path) == []


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_the_tools_views_share_the_picture_bound(tmp_path, home):
    site = tmp_path / "wide"
    site.mkdir()
    (site / "index.html").write_text(WIDE)
    s = Session(["--render"], env_for(tmp_path, home))
    result = render_call(s, {"path": str(site), "screenshot": True, "views": ["phone", "1280x800"]})
    text, *images = result["content"]
    assert len(images) == 2 and sum(len(i["data"]) for i in images) <= 1024 * 1024
    report = result["structuredContent"]
    assert report == json.loads(text["text"])
    assert [v["view"]["width"] for v in report["views"]] == [390, 1280]
    assert [f["kind"] for f in report["views"][0]["findings"]] == ["sideways"]
    for view, image in zip(report["views"], images):
        width, height, _ = png_pixels(base64.b64decode(image["data"]))
        assert (width, height) == (view["picture"]["width"], view["picture"]["height"])
    bad = s.request("tools/call", {"name": "folivane_render", "arguments": {
        "path": str(site), "views": ["390x844"], "width": 500}})
    assert bad["isError"] and "invalid_arguments" in bad["content"][0]["text"]
    assert s.close() == 0


class Watch:
    """`render --watch --json` running, its runs read as they come."""

    def __init__(self, site, env):
        self.proc = subprocess.Popen([binary(), "render", str(site), "--watch", "--offline", "--json"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.runs = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.runs.append((time.monotonic(), json.loads(line)))

    def count(self):
        with self.lock:
            return len(self.runs)

    def wait_runs(self, n, timeout=30):
        assert wait_for(lambda: self.count() >= n, timeout), (self.runs, self.proc.stderr)
        with self.lock:
            return self.runs[n - 1]


def test_watch_renders_again_on_a_change_and_prints_only_the_difference(tmp_path, home):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text('<!doctype html><title>Watched</title><script src="app.js"></script>')
    (site / "app.js").write_text("console.log('fine');\n")
    env = env_for(tmp_path, home)
    w = Watch(site, env)
    try:
        _, first = w.wait_runs(1)
        assert first["run"] == 1 and first["new"] == [] and first["gone"] == [] and first["errors"] == 0
        # A change: the new run comes within a second and says only what is new.
        time.sleep(0.3)
        changed = time.monotonic()
        (site / "app.js").write_text("console.error('broken');\n")
        at, second = w.wait_runs(2, timeout=10)
        assert at - changed < 1.0, at - changed
        assert [(f["kind"], f["file"], f["line"]) for f in second["new"]] == [("console", "app.js", 1)]
        assert second["gone"] == [] and second["errors"] == 1
        # A burst of saves is one run, which says the finding went away.
        time.sleep(0.3)
        for i in range(5):
            (site / "app.js").write_text("console.log(%d);\n" % i)
            time.sleep(0.03)
        _, third = w.wait_runs(3, timeout=10)
        assert third["new"] == [] and [f["kind"] for f in third["gone"]] == ["console"]
        time.sleep(1.5)
        assert w.count() == 3, w.runs
        assert browsers_of(tmp_path)
        # Ctrl-C ends it: no browser, no profile left.
        w.proc.send_signal(signal.SIGINT)
        w.proc.wait(timeout=10)
        assert w.proc.returncode in (-signal.SIGINT, 130), w.proc.returncode
        assert wait_for(lambda: browsers_of(tmp_path) == [], 5)
        assert leftovers(tmp_path) == []
    finally:
        if w.proc.poll() is None:
            w.proc.kill()
            w.proc.wait()

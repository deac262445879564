"""`serve --live` under headless Chromium: an open page reloads when a file of the bundle
changes, and shows the change."""

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from serving import Serving  # noqa: E402
from devtools import CHROMIUM, Page  # noqa: E402

COLOUR = "getComputedStyle(document.getElementById('t')).color + ' ' + typeof window.seen"


def test_a_change_to_the_stylesheet_reloads_the_page_with_its_new_colour(tmp_path):
    assert CHROMIUM, "chromium is not installed; run scripts/install-deps.sh"
    site = tmp_path / "site"
    (site / "css").mkdir(parents=True)
    (site / "index.html").write_text(
        '<!doctype html><title>Live</title><link rel="stylesheet" href="css/style.css">'
        '<p id="t">Text</p>')
    style = site / "css" / "style.css"
    style.write_text("p { color: rgb(200, 0, 0); }")
    s = Serving([str(site), "--live", "--json"], tmp_path)
    page = None
    try:
        assert s.url is not None, s.stderr()
        page = Page(tmp_path / "profile")
        page.navigate(s.url)
        assert page.wait_for(COLOUR, "rgb(200, 0, 0) undefined") is not None
        page.evaluate("window.seen = 1")  # a reload forgets it
        time.sleep(0.6)  # the page is quiet: nothing reloads it
        assert page.evaluate(COLOUR) == "rgb(200, 0, 0) number"

        style.write_text("p { color: rgb(0, 0, 200); }")
        took = page.wait_for(COLOUR, "rgb(0, 0, 200) undefined")
        assert took is not None, page.evaluate(COLOUR)
        print(f"reloaded with the new colour {took:.3f} s after the write")

        # A burst of writes, each sooner than the folder is looked at again, reloads once.
        time.sleep(0.5)  # the reload's own load event has come in by then
        page.evaluate("window.seen = 1")
        loads = sum(e.get("method") == "Page.loadEventFired" for e in page.events)
        for green in range(100, 106):
            style.write_text(f"p {{ color: rgb(0, {green}, 0); }}")
            time.sleep(0.02)
        assert page.wait_for(COLOUR, "rgb(0, 105, 0) undefined") is not None
        time.sleep(1.0)
        page.evaluate("1")  # takes in the events that came meanwhile
        assert sum(e.get("method") == "Page.loadEventFired" for e in page.events) == loads + 1
    finally:
        if page is not None:
            page.close()
        assert s.stop() == 0, s.stderr()
    assert s.reports() == [] and s.stderr() == ""

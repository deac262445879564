"""The offline playground of `make playground`: the stand-in in the foreground with a ready key,
whose printed export lines work from another terminal until Ctrl-C."""

import os
import re
import signal
import subprocess
import threading
import time

from conftest import ROOT, binary


def test_playground_prints_lines_that_work_until_interrupted(run, tmp_path):
    p = subprocess.Popen([str(ROOT / "scripts" / "playground.sh")], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                         env={**os.environ, "FOLIVANE_BIN": binary()})
    try:
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(iter(p.stdout.readline, "")),
                                  daemon=True)
        reader.start()
        deadline = time.monotonic() + 30
        while not any("Ctrl-C stops it" in x for x in lines) and time.monotonic() < deadline:
            time.sleep(0.05)
        text = "".join(lines)
        exports = dict(re.findall(r"^  export (FOLIVANE_API_\w+)=(\S+)$", text, re.M))
        assert set(exports) == {"FOLIVANE_API_URL", "FOLIVANE_API_KEY"}, text
        assert f"API key: {exports['FOLIVANE_API_KEY']}" in text

        # Every command of the printed examples works with the two lines.
        site = ROOT / "examples" / "report"
        r = run("publish", str(site), "--title", "Q3 report", "--link", "Board", env=exports)
        assert r.code == 0, r
        shell = r.json()["document"]["urls"]["shell"]
        assert shell.startswith(exports["FOLIVANE_API_URL"] + "/")
        assert run("whoami", env=exports).code == 0
        assert len(run("list", env=exports).json()["documents"]) == 1
    finally:
        os.killpg(p.pid, signal.SIGINT)  # Ctrl-C reaches the whole foreground group
        p.wait(timeout=20)
        reader.join(timeout=5)
    assert p.returncode == 0, p.stderr.read()
    assert "The stand-in service has stopped.\n" in "".join(lines)
    assert run("whoami", env=exports).code == 1  # nothing listens any more

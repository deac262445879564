"""Shared fixtures for the black-box tests: the built binary, a private settings folder and the
stand-in service on 127.0.0.1."""

import os
import signal
import pathlib
import re
import socket
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "standin"))

from standin import StandIn  # noqa: E402

KEY = "test-key-0123456789"


def _project_version():
    """The version the build writes into the program: the project version in CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(folivane VERSION (\S+)", text, re.M)
    assert found, "no project version in CMakeLists.txt"
    return found.group(1)


VERSION = _project_version()
CLI_AGENT = "folivane-cli/" + VERSION
MCP_AGENT = "folivane-mcp/" + VERSION


def binary():
    return os.environ.get("FOLIVANE_BIN", str(ROOT / "build" / "dev" / "folivane"))


class Run:
    """The outcome of one run of the program."""

    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    @property
    def stdout(self):
        return self.out.decode("utf-8", "replace")

    @property
    def stderr(self):
        return self.err.decode("utf-8", "replace")

    def json(self):
        import json

        return json.loads(self.out)

    def __repr__(self):
        return f"Run(code={self.code}, out={self.out[:400]!r}, err={self.err[:400]!r})"


@pytest.fixture
def home(tmp_path):
    """An empty configuration folder of the test's own."""
    d = tmp_path / "xdg"
    d.mkdir()
    return d


@pytest.fixture
def run(home, tmp_path):
    """run(*args, input=b"", env={...}, key=None, url=None, cwd=None) -> Run.

    The environment holds only what the test gives: XDG_CONFIG_HOME points at the test's own
    folder, and FOLIVANE_API_KEY / FOLIVANE_API_URL are set only when passed."""

    def _run(*args, input=b"", env=None, key=None, url=None, cwd=None, timeout=60):
        e = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(tmp_path),
            "XDG_CONFIG_HOME": str(home),
            "LANG": "C.UTF-8",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                e[name] = os.environ[name]
        if key is not None:
            e["FOLIVANE_API_KEY"] = key
        if url is not None:
            e["FOLIVANE_API_URL"] = url
        if env:
            e.update(env)
        proc = subprocess.run(
            [binary(), *args],
            input=input,
            capture_output=True,
            env=e,
            cwd=cwd or tmp_path,
            timeout=timeout,
        )
        return Run(proc)

    return _run


@pytest.fixture
def service():
    s = StandIn(port=0, key=KEY)
    s.start()
    yield s
    s.stop()


@pytest.fixture
def closed_url():
    """The URL of a local port on which nothing listens."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return f"http://127.0.0.1:{port}"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "package: checks the .deb named by FOLIVANE_DEB (make package-test)")
    config.addinivalue_line(
        "markers", "system: installs the package system-wide (CI only: scripts/test-package-install.sh)")
    config.addinivalue_line(
        "markers", "browser: needs Chromium (the browser step: scripts/test-browser.sh)")
    config.addinivalue_line(
        "markers", "slow: a browser case of many seconds, run by make test-deep (the slow step)")
    config.addinivalue_line(
        "markers", "portable: the portable binary in a Debian 11 root (the portable step)")


def pytest_collection_modifyitems(config, items):
    # The package checks need a .deb, the install test a CI machine and the browser tests
    # Chromium: they run when a marker
    # expression asks for them (make package-test, scripts/test-package-install.sh), and are
    # reported as deselected otherwise.
    if config.getoption("markexpr"):
        return
    keep, drop = [], []
    for item in items:
        (drop if item.get_closest_marker("package") or item.get_closest_marker("system")
         or item.get_closest_marker("browser") or item.get_closest_marker("portable")
         else keep).append(item)
    if drop:
        config.hook.pytest_deselected(items=drop)
        items[:] = keep


def default_interrupts():
    """For preexec_fn: SIGINT and SIGTERM as in a terminal's foreground job, whatever the test
    runner was started with (a background job of a non-interactive shell ignores Ctrl-C, and the
    program keeps a signal ignored that it started with ignored)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)

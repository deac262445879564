"""The portable binary on a bare, older system: a minimal Debian 11 root (glibc 2.31, libcurl
7.74, nothing else of the program's libraries) run with chroot, against the stand-in service
outside it (the loopback network is shared). The aarch64 binary runs under qemu-user-static,
with Debian 11's arm64 libraries as its root; only commands without threads are tried there,
since the emulator hangs on new threads.

Run by the portable step of `make test-deep` (scripts/test-all.sh), which names the root and the
binaries in FOLIVANE_PORTABLE_ROOT, FOLIVANE_PORTABLE_BIN, FOLIVANE_PORTABLE_ARM64_BIN and
FOLIVANE_PORTABLE_ARM64_ROOT."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import time
import urllib.request

import pytest

from conftest import KEY, ROOT

pytestmark = pytest.mark.portable

EXAMPLE = ROOT / "examples" / "report"


CHROOT = shutil.which("chroot", path="/usr/sbin:/usr/bin:/sbin:/bin") or "chroot"


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set (the portable step of scripts/test-all.sh sets it)")
    return pathlib.Path(value)


@pytest.fixture
def inside(tmp_path):
    """A folder of its own inside the root, holding the binary and a copy of the example bundle:
    (run, folder-in-root, the same folder seen from outside). Removed again afterwards."""
    root = setting("FOLIVANE_PORTABLE_ROOT")
    here = pathlib.Path(f"/opt/folivane-test-{os.getpid()}-{tmp_path.name}")
    outside = root / here.relative_to("/")
    outside.mkdir(parents=True)
    shutil.copy2(setting("FOLIVANE_PORTABLE_BIN"), outside / "folivane")
    shutil.copytree(EXAMPLE, outside / "report")

    def run(*args, url=None, key=None, stdin=b"", timeout=60, extra_env=None):
        env = {"PATH": "/usr/bin:/bin", "HOME": str(here), "XDG_CONFIG_HOME": str(here / "xdg"),
               "LANG": "C.UTF-8"}
        if url:
            env["FOLIVANE_API_URL"] = url
        if key:
            env["FOLIVANE_API_KEY"] = key
        env.update(extra_env or {})
        return subprocess.run([CHROOT, str(root), str(here / "folivane"), *args], input=stdin,
                              capture_output=True, env=env, timeout=timeout)

    yield run, here, outside
    shutil.rmtree(outside)


def test_the_root_has_none_of_the_linked_libraries():
    root = setting("FOLIVANE_PORTABLE_ROOT")
    libs = {p.name for d in ("usr/lib/x86_64-linux-gnu", "lib/x86_64-linux-gnu")
            for p in (root / d).glob("*.so*")}
    assert any(n.startswith("libcurl.so.4") for n in libs)
    for absent in ("libre2", "libicuuc", "libmicrohttpd", "libgit2"):
        assert not any(n.startswith(absent) for n in libs), absent
    # The root's C++ library (apt's) is g++ 10's, older than the one the binary is built with:
    # the binary must not ask for any.
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]", subprocess.run(
        ["readelf", "-d", str(setting("FOLIVANE_PORTABLE_BIN"))], capture_output=True,
        text=True).stdout)
    assert set(needed) <= {"libc.so.6", "libm.so.6", "libgcc_s.so.1", "libdl.so.2",
                           "libpthread.so.0", "ld-linux-x86-64.so.2"}, needed
    assert (root / "usr/share/doc/libc6").exists()
    glibc = subprocess.run([CHROOT, str(root), "/usr/bin/ldd", "--version"],
                           capture_output=True, text=True).stdout
    assert "2.31" in glibc.splitlines()[0], glibc


def test_commands_on_the_bare_root(inside, service, tmp_path):
    run, here, outside = inside
    r = run("--version")
    assert r.returncode == 0 and re.fullmatch(rb"\d+\.\d+\.\d+\n", r.stdout), r

    r = run("check", str(here / "report"))
    assert r.returncode == 0, r
    report = json.loads(r.stdout)
    assert report["errors"] == [] and report["entry"] == "index.html", report

    # publish, download and diff --patch through Debian 11's libcurl 7.74 (older than the
    # option that names the protocols: the bit mask is used).
    r = run("publish", str(here / "report"), "--json", url=service.url, key=KEY)
    assert r.returncode == 0, r
    doc = json.loads(r.stdout)["document"]["id"]
    r = run("download", doc, "--out", str(here / "doc.tar"), url=service.url, key=KEY)
    assert r.returncode == 0 and (outside / "doc.tar").stat().st_size > 0, r
    page = outside / "report" / "index.html"
    page.write_bytes(page.read_bytes().replace(b"</body>", b"<p>Added on the old system.</p>\n</body>"))
    r = run("diff", doc, str(here / "report"), "--patch", url=service.url, key=KEY)
    assert r.returncode == 0, r
    assert b"+<p>Added on the old system.</p>" in r.stdout and b"@@ -" in r.stdout, r

    # render with no browser in the root: the one clear error.
    r = run("render", str(here / "report"))
    assert r.returncode == 1 and b"browser_missing" in r.stderr, r


def test_the_tool_server_lists_its_tools(inside, service):
    run, _, _ = inside
    lines = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "portable-test", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
    ]
    stdin = b"".join(json.dumps(m).encode() + b"\n" for m in lines)
    r = run("mcp", url=service.url, key=KEY, stdin=stdin)
    assert r.returncode == 0, r
    answers = {a["id"]: a for a in map(json.loads, r.stdout.splitlines())}
    assert answers[1]["result"]["serverInfo"]["name"]
    names = [t["name"] for t in answers[2]["result"]["tools"]]
    assert len(names) == 8 and "folivane_publish" in names, names


def test_serve_answers_a_request(inside):
    _, here, _ = inside
    root = setting("FOLIVANE_PORTABLE_ROOT")
    env = {"PATH": "/usr/bin:/bin", "HOME": str(here), "LANG": "C.UTF-8"}
    proc = subprocess.Popen([CHROOT, str(root), str(here / "folivane"), "serve",
                             str(here / "report")], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        deadline = time.monotonic() + 30
        line = b""
        while time.monotonic() < deadline and b"http://" not in line:
            line = proc.stdout.readline()
            if not line:
                break
        assert b"http://127.0.0.1:" in line, (line, proc.poll())
        url = json.loads(line)["url"] + "index.html"
        with urllib.request.urlopen(url, timeout=10) as answer:
            body = answer.read()
            assert answer.status == 200
            assert "sandbox" in answer.headers["Content-Security-Policy"]
        assert b"<html" in body.lower()
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        proc.stdout.close()
        proc.stderr.close()
    assert proc.returncode == 0, proc.returncode


def test_the_arm64_binary_under_the_emulator(tmp_path):
    emulator = shutil.which("qemu-aarch64-static")
    assert emulator, "qemu-user-static is not installed"
    binary = setting("FOLIVANE_PORTABLE_ARM64_BIN")
    root = setting("FOLIVANE_PORTABLE_ARM64_ROOT")
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "LANG": "C.UTF-8"}
    r = subprocess.run([emulator, "-L", str(root), str(binary), "--version"], capture_output=True,
                       env=env, timeout=120)
    assert r.returncode == 0 and re.fullmatch(rb"\d+\.\d+\.\d+\n", r.stdout), r
    r = subprocess.run([emulator, "-L", str(root), str(binary), "check", str(EXAMPLE)],
                       capture_output=True, env=env, timeout=120)
    assert r.returncode == 0 and json.loads(r.stdout)["errors"] == [], r

"""The progress line of publish, update and download: shown on standard error only when it is a
terminal and --json is not given, redrawn at most ten times a second, and erased before the
result or the failure is printed. Driven through a pseudo-terminal."""

import fcntl
import json
import os
import pty
import re
import signal
import struct
import subprocess
import termios
import threading
import time
import tty

import pytest

from conftest import KEY, binary, default_interrupts

CLEAR = b"\r\x1b[2K"
UPLOAD_LINE = re.compile(rb"^Uploading (\d+(\.\d)? (B|KiB|MiB)) of (\S+ \S+)  (\d+)%"
                         rb"(  \S+ \S+/s|  waiting for the service)?$")
DOWNLOAD_LINE = re.compile(rb"^Downloading \d+(\.\d)? (B|KiB|MiB)(  \S+ \S+/s)?$")


class Outcome:
    def __init__(self, code, out, err, seconds):
        self.code, self.out, self.err, self.seconds = code, out, err, seconds

    def json(self):
        return json.loads(self.out)

    def __repr__(self):
        return f"Outcome(code={self.code}, out={self.out[:300]!r}, err={self.err[-600:]!r})"


@pytest.fixture
def env(home, tmp_path, service):
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(tmp_path),
        "XDG_CONFIG_HOME": str(home),
        "LANG": "C.UTF-8",
        "TERM": "xterm",
        "FOLIVANE_API_KEY": KEY,
        "FOLIVANE_API_URL": service.url,
        **{k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")},
    }


def run_tty(args, env, cwd, columns=80, tty_err=True, ready=None, sig=None, ignore_int=False,
            ignored=()):
    """Runs the program with standard error on a pseudo-terminal (or a pipe) and standard output
    on a pipe; returns what each received. With `ready` and `sig`, sends it `sig` once what the
    terminal received satisfies `ready` (or after 20 seconds); `sig` may be a list, sent in turn
    half a second apart, each but the last recorded in `survived` when the program still ran
    after it. `ignored` are signals the program starts with ignored (as under nohup)."""
    if not tty_err:
        start = time.monotonic()
        p = subprocess.run([binary(), *args], capture_output=True, env=env, cwd=cwd, timeout=120)
        return Outcome(p.returncode, p.stdout, p.stderr, time.monotonic() - start)
    master, slave = pty.openpty()
    tty.setraw(slave)  # no output processing: the bytes arrive exactly as written
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    received = []

    def drain():
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the last holder of the terminal is gone
                return
            if not chunk:
                return
            received.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    start = time.monotonic()
    try:
        def preexec():
            (ignored_interrupts if ignore_int else default_interrupts)()
            for each in ignored:
                signal.signal(each, signal.SIG_IGN)

        proc = subprocess.Popen([binary(), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=slave, env=env, cwd=cwd, preexec_fn=preexec)
        os.close(slave)
        survived = []
        if sig is not None:
            deadline = time.monotonic() + 20
            while not ready(b"".join(received)) and time.monotonic() < deadline:
                time.sleep(0.02)
            signals = list(sig) if isinstance(sig, (list, tuple)) else [sig]
            for each in signals[:-1]:
                proc.send_signal(each)
                time.sleep(0.5)
                if proc.poll() is None:
                    survived.append(each)
            proc.send_signal(signals[-1])
        out, _ = proc.communicate(timeout=120)
        seconds = time.monotonic() - start
        reader.join(timeout=30)
    finally:
        os.close(master)
    outcome = Outcome(proc.returncode, out, b"".join(received), seconds)
    outcome.survived = survived
    return outcome


def ignored_interrupts():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def drawn(err):
    """The lines drawn on the terminal and what followed the last erase."""
    assert err.startswith(CLEAR), err[:200]
    pieces = err.split(CLEAR)
    return pieces[1:-1], pieces[-1]


@pytest.fixture
def site(tmp_path):
    d = tmp_path / "site"
    d.mkdir()
    (d / "index.html").write_text("<!doctype html><title>Progress</title><p>Hi</p>\n")
    (d / "data.json").write_bytes(b"[" + b"1," * 150000 + b"1]")
    return d


def site_bytes(d):
    return sum(p.stat().st_size for p in d.rglob("*") if p.is_file())


def test_publish_on_a_terminal_shows_the_line_and_erases_it(env, site, tmp_path):
    r = run_tty(["publish", str(site), "--title", "T"], env, tmp_path)
    assert r.code == 0, r
    assert r.json()["document"]["id"]
    lines, tail = drawn(r.err)
    assert tail == b"", "the line is erased and nothing follows a successful result"
    assert lines
    total = site_bytes(site)
    for line in lines:
        m = UPLOAD_LINE.match(line)
        assert m, line
        assert m.group(4) == b"293.0 KiB" == f"{total / 1024:.1f} KiB".encode()
        assert 0 <= int(m.group(5)) <= 100


def test_update_and_download_on_a_terminal(env, service, site, tmp_path):
    doc = service.add_document({"index.html": "<!doctype html><title>x</title>\n",
                                "big.txt": "x" * 3_000_000})["document"]["id"]
    r = run_tty(["update", doc, str(site), "--label", "v2"], env, tmp_path)
    assert r.code == 0, r
    lines, tail = drawn(r.err)
    assert lines and tail == b"" and all(UPLOAD_LINE.match(x) for x in lines), r

    r = run_tty(["download", doc, "--version", "1", "--out", "v1.tar"], env, tmp_path)
    assert r.code == 0, r
    assert r.json() == {"bytes": (tmp_path / "v1.tar").stat().st_size, "saved": "v1.tar"}
    lines, tail = drawn(r.err)
    assert lines and tail == b"", r
    for line in lines:
        assert DOWNLOAD_LINE.match(line), line


@pytest.mark.parametrize("tty_err,extra", [(False, []), (True, ["--json"])])
def test_no_line_without_a_terminal_or_with_json(env, service, site, tmp_path, tty_err, extra):
    r = run_tty(["publish", str(site), *extra], env, tmp_path, tty_err=tty_err)
    assert (r.code, r.err) == (0, b""), r
    doc = r.json()["document"]["id"]
    r = run_tty(["update", doc, str(site), *extra], env, tmp_path, tty_err=tty_err)
    assert (r.code, r.err) == (0, b""), r
    r = run_tty(["download", doc, "--out", "a.tar", *extra], env, tmp_path, tty_err=tty_err)
    assert (r.code, r.err) == (0, b""), r
    assert r.json()["saved"] == "a.tar"


def test_failure_is_reported_on_a_clean_line(env, service, site, tmp_path):
    service.inject(method="POST", path="/v1/documents", status=422,
                   body={"error": {"code": "validation", "message": "Refused <here>"}})
    r = run_tty(["publish", str(site)], env, tmp_path)
    assert (r.code, r.out) == (2, b""), r
    lines, tail = drawn(r.err)
    assert lines and all(UPLOAD_LINE.match(x) for x in lines)
    assert tail == b"error validation: Refused <here>\n"

    # With --json the failure is the JSON line alone.
    service.inject(method="POST", path="/v1/documents", status=422)
    r = run_tty(["publish", str(site), "--json"], env, tmp_path)
    assert r.code == 2 and json.loads(r.err)["error"]["code"] == "validation", r


def test_no_line_when_nothing_is_sent(env, tmp_path):
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "a.html").write_text("a")
    (bad / "b.html").write_text("b")
    r = run_tty(["publish", str(bad)], env, tmp_path)
    assert r.code == 2
    assert r.err == (b"error bundle_invalid: Several HTML files at the root but no index.html; "
                     b"add index.html.\n")
    r = run_tty(["download", "doc_x", "--out", str(bad / "a.html")], env, tmp_path)
    # The terminal also gets the hint that names the file, and no progress line.
    assert (r.code, r.err) == (2, b"error output_exists: Choose a new output file\nhint: "
                               + str(bad / "a.html").encode() + b" exists; it is never replaced\n")


def big_site(tmp_path, service, size):
    """A bundle of `size` bytes and more, with a key (big-key) whose limit admits it."""
    big = tmp_path / "big"
    big.mkdir()
    (big / "index.html").write_text("<!doctype html><title>Big</title>\n")
    (big / "blob.txt").write_bytes(b"z" * size)
    service.add_key(key="big-key", document_bytes=64 << 20)
    return big


def test_redrawn_at_most_ten_times_a_second(env, service, tmp_path):
    big = big_site(tmp_path, service, 24 << 20)
    r = run_tty(["publish", str(big)], {**env, "FOLIVANE_API_KEY": "big-key"}, tmp_path)
    assert r.code == 0, r
    lines, tail = drawn(r.err)
    assert tail == b""
    # The first draw comes at once, then one per tenth of a second at most.
    assert 1 <= len(lines) <= 10 * r.seconds + 2, (len(lines), r.seconds)
    done = [float(UPLOAD_LINE.match(x).group(1).split()[0]) *
            {b"B": 1, b"KiB": 1024, b"MiB": 1 << 20}[UPLOAD_LINE.match(x).group(3)] for x in lines]
    assert done == sorted(done)


def test_narrow_and_dumb_terminals(env, site, tmp_path):
    # A line longer than the terminal would wrap, and the carriage return would then no longer
    # reach its start.
    r = run_tty(["publish", str(site)], env, tmp_path, columns=20)
    assert r.code == 0, r
    lines, tail = drawn(r.err)
    assert lines and tail == b"" and all(len(x) <= 19 for x in lines), lines

    # A terminal without the clear-line control gets spaces instead.
    r = run_tty(["publish", str(site)], {**env, "TERM": "dumb"}, tmp_path)
    assert r.code == 0, r
    assert b"\x1b" not in r.err and r.err.startswith(b"\rUploading ")
    last = r.err.rsplit(b"\r", 2)
    assert last[-1] == b"" and last[-2].strip(b" ") == b"" and len(last[-2]) >= len("Uploading")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupt_erases_the_line(env, service, tmp_path, sig):
    # The service reads nothing for a while, so the upload is still running when Ctrl-C (or a
    # termination request) comes; the signal still ends the program as it would without a line.
    big = big_site(tmp_path, service, 16 << 20)
    service.inject(method="POST", path="/v1/documents", read_delay=10)
    r = run_tty(["publish", str(big)], {**env, "FOLIVANE_API_KEY": "big-key"}, tmp_path,
                      ready=lambda err: b"Uploading " in err, sig=sig)
    assert r.code == -sig, r
    lines, tail = drawn(r.err)
    assert lines and all(UPLOAD_LINE.match(x) for x in lines), r
    assert tail == b"", "the last thing on the terminal is the erase"

    # Without the line's terminal nothing changes: the signal ends the program as before. A fault
    # serves one request, so the second upload needs its own slow service.
    service.inject(method="POST", path="/v1/documents", read_delay=10)
    r = run_tty(["publish", str(big)], {**env, "FOLIVANE_API_KEY": "big-key", "TERM": "dumb"},
                      tmp_path, ready=lambda err: b"Uploading " in err, sig=sig)
    assert r.code == -sig, r
    assert r.err.startswith(b"\rUploading ") and r.err.endswith(b"\r")
    assert r.err.rsplit(b"\r", 2)[-2].strip(b" ") == b"", "a dumb terminal's line is blanked"


def test_a_stalled_download_shows_the_bytes_that_arrived(env, service, tmp_path):
    doc = service.add_document({"index.html": "<!doctype html><title>x</title>\n"})["document"]["id"]
    arrived = 5_000_000
    service.inject(method="GET", path=f"/v1/documents/{doc}/bundle", status=200,
                   body_size=8_000_000, stall_after=arrived,
                   headers={"Content-Type": "application/x-tar"})
    shown = f"Downloading {arrived / (1 << 20):.1f} MiB".encode()
    # Everything arrives within far less than the line's tenth of a second; the line must catch
    # up while nothing more comes.
    r = run_tty(["download", doc, "--out", "cut.tar"], env, tmp_path,
                      ready=lambda err: shown in err, sig=signal.SIGINT)
    assert r.code == -signal.SIGINT, r
    lines, tail = drawn(r.err)
    assert tail == b""
    assert any(x.startswith(shown) for x in lines), lines[-3:]
    assert not (tmp_path / "cut.tar").exists()


def temporaries(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".folivane-download-"))


@pytest.fixture
def interrupted(env, service, tmp_path):
    """Runs a download (a temporary file and a progress line at once) or an upload that is
    still under way when the signals come."""
    def run(kind, sig, ignored=()):
        if kind == "download":
            doc = service.add_document({"index.html": "<!doctype html><title>x</title>\n"})
            doc = doc["document"]["id"]
            service.inject(method="GET", path=f"/v1/documents/{doc}/bundle", status=200,
                           body_size=4 << 20, stall_after=1 << 20,
                           headers={"Content-Type": "application/x-tar"})
            args, keyed, ready = ["download", doc, "--out", "cut.tar"], env, b"Downloading "
        else:
            big = big_site(tmp_path, service, 16 << 20)
            service.inject(method="POST", path="/v1/documents", read_delay=10)
            args, keyed = ["publish", str(big)], {**env, "FOLIVANE_API_KEY": "big-key"}
            ready = b"Uploading "
        if kind == "download":
            # The line is drawn once the first bytes are written to the temporary file.
            def ready_now(err):
                return ready in err and temporaries(tmp_path)
        else:
            def ready_now(err):
                return ready in err
        return run_tty(args, keyed, tmp_path, ready=ready_now, sig=sig, ignored=ignored)
    return run


@pytest.mark.parametrize("kind", ["download", "upload"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_erases_the_line_removes_the_temporary_file_and_ends_the_run(
        interrupted, tmp_path, kind, sig):
    r = interrupted(kind, sig)
    assert r.code == -sig, r
    lines, tail = drawn(r.err)
    assert lines and tail == b"", r
    assert temporaries(tmp_path) == [] and not (tmp_path / "cut.tar").exists()


@pytest.mark.parametrize("kind", ["download", "upload"])
def test_under_nohup_a_hang_up_does_not_end_the_run(interrupted, tmp_path, kind):
    r = interrupted(kind, [signal.SIGHUP, signal.SIGTERM], ignored=[signal.SIGHUP])
    assert r.survived == [signal.SIGHUP], r
    assert r.code == -signal.SIGTERM, r
    lines, tail = drawn(r.err)
    assert lines and tail == b"", r
    assert temporaries(tmp_path) == [] and not (tmp_path / "cut.tar").exists()


def test_once_everything_is_sent_the_line_waits_for_the_service(env, service, site, tmp_path):
    service.inject(method="POST", path="/v1/documents", delay=1.5)
    r = run_tty(["publish", str(site)], env, tmp_path)
    assert r.code == 0, r
    lines, tail = drawn(r.err)
    assert tail == b""
    total = f"{site_bytes(site) / 1024:.1f} KiB".encode()
    assert lines[-1] == b"Uploading " + total + b" of " + total + b"  100%  waiting for the service"
    # While it waits the line is redrawn without a rate that would only fall.
    waiting = [x for x in lines if x.endswith(b"waiting for the service")]
    assert len(waiting) >= 2 and not any(b"/s" in x for x in waiting), lines


def test_an_ignored_interrupt_stays_ignored(env, service, tmp_path):
    # Started with Ctrl-C ignored (a background job), the upload goes on and ends as usual.
    big = big_site(tmp_path, service, 8 << 20)
    service.inject(method="POST", path="/v1/documents", read_delay=1)
    r = run_tty(["publish", str(big)], {**env, "FOLIVANE_API_KEY": "big-key"}, tmp_path,
                ready=lambda err: b"Uploading " in err, sig=signal.SIGINT, ignore_int=True)
    assert r.code == 0, r
    assert r.json()["document"]["id"]
    lines, tail = drawn(r.err)
    assert tail == b"" and lines[-1].endswith(b"waiting for the service"), lines[-3:]

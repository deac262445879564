"""What a person at a terminal is told beyond the error line: the nearest command or option, how
to undo a change, the option a command ignores and the command that reads it, the path or URL an
error is about, the next step for a refused key, and doctor's report when a check fails. Each case
runs twice: with standard error on a pseudo-terminal it shows its hint; through pipes the output
is exactly what it always was."""

import json
import os
import pathlib
import pty
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import KEY, binary

UNKNOWN = b"error usage: Unknown command; run folivane --help\n"
NETWORK = (b"error network: Could not reach Folivane; check the URL and connection. Writes are not "
           b"automatically retried\n")
REFUSED = b"error unauthorized: Invalid API key\n"
UNDO = ("hint: to undo a change, make an earlier version the active one: folivane activate "
        "{id} VERSION (folivane versions {id} lists them)\n")


def environment(tmp_path, home, url, key):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "XDG_CONFIG_HOME": str(home), "LANG": "C.UTF-8", "FOLIVANE_API_URL": url}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    if key:
        env["FOLIVANE_API_KEY"] = key
    return env


def drain(master):
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the program has closed the terminal
            return out
        if not chunk:
            return out
        out += chunk


def on_pty(tmp_path, home, url, *args, key=None, stdout_too=False, prefix=()):
    """Standard error (and with stdout_too standard output) on a pseudo-terminal; returns
    (status, standard output, standard error) with the terminal's line endings undone."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([*prefix, binary(), *args], stdin=subprocess.DEVNULL,
                            stdout=slave if stdout_too else subprocess.PIPE, stderr=slave,
                            env=environment(tmp_path, home, url, key), cwd=tmp_path)
    os.close(slave)
    terminal = drain(master)
    out = b"" if stdout_too else proc.stdout.read()
    proc.wait(timeout=60)
    os.close(master)
    # The progress line of an upload is drawn and erased in place.
    terminal = re.sub(rb"\r\x1b\[2K[^\r\n]*", b"", terminal.replace(b"\r\n", b"\n"))
    return proc.returncode, (terminal if stdout_too else out), terminal


def piped(tmp_path, home, url, *args, key=None, prefix=()):
    proc = subprocess.run([*prefix, binary(), *args], stdin=subprocess.DEVNULL, capture_output=True,
                          env=environment(tmp_path, home, url, key), cwd=tmp_path, timeout=60)
    return proc.returncode, proc.stdout, proc.stderr


@pytest.fixture
def site(tmp_path):
    d = tmp_path / "site"
    d.mkdir()
    (d / "index.html").write_bytes(b"<!doctype html><title>Report</title><p>Numbers.</p>\n")
    return d


@pytest.fixture
def document(service, site, tmp_path, home):
    status, out, _ = piped(tmp_path, home, service.url, "publish", "site", key=KEY)
    assert status == 0, out
    return json.loads(out)["document"]["id"]


def both(tmp_path, home, url, args, key=None):
    """The run on a terminal and through pipes; the pipes' output is the terminal's without the
    hint lines, and standard output is the same."""
    shown = on_pty(tmp_path, home, url, *args, key=key)
    plain = piped(tmp_path, home, url, *args, key=key)
    assert shown[0] == plain[0]
    assert b"hint:" not in plain[2]
    return shown, plain


@pytest.mark.parametrize("args,error,hint", [
    (["publsh", "site"], UNKNOWN, "hint: did you mean publish?\n"),
    (["rollback", "doc_1234"], UNKNOWN, UNDO.format(id="doc_1234")),
    (["undo"], UNKNOWN, UNDO.format(id="ID")),
    (["revert", "doc_1234", "2"], UNKNOWN, UNDO.format(id="doc_1234")),
    (["publish", "site", "--titel", "T"], b"error usage: Unknown option --titel\n",
     "hint: did you mean --title?\n"),
    (["check", "missing"], b"error bundle_read: Cannot read the bundle path\n",
     "hint: missing does not exist\n"),
    (["download", "doc_1234", "--out", "site/index.html"],
     b"error output_exists: Choose a new output file\n",
     "hint: site/index.html exists; it is never replaced\n"),
    (["update", "doc_1234"], b"error usage: Wrong number of arguments; run folivane --help\n",
     "hint: folivane update <id> <path> takes 2 arguments, 1 given (folivane help update)\n"),
])
def test_usage_and_path_errors_get_their_hint(service, tmp_path, home, site, args, error, hint):
    shown, plain = both(tmp_path, home, service.url, args, key=KEY)
    assert plain[2] == error and plain[1] == b""
    assert shown[2] == error + hint.encode()
    assert service.find(method="POST") == []


def test_update_names_what_it_ignores_and_who_reads_it(service, tmp_path, home, site, document):
    args = ["update", document, "site", "--title", "New", "--link", "Z", "--expires", "1d"]
    shown, plain = both(tmp_path, home, service.url, args, key=KEY)
    assert plain[0] == 0 and plain[2] == b""
    assert shown[2].decode() == (
        f"hint: update ignores --link and --expires; they are read by folivane link {document} "
        "--link Z --expires 1d\n"
        f"hint: update ignores --title; it is read by folivane set {document} --title New\n")
    # Both runs made a version, and neither changed the title or made a link.
    assert json.loads(shown[1])["version"] == 2
    assert json.loads(plain[1])["version"] == 3
    assert "New" not in json.dumps(service.state())
    assert service.find(method="POST", prefix="/v1/documents/" + document + "/links") == []


@pytest.mark.parametrize("args,error", [
    (["get", "doc_1234"], NETWORK),
    (["download", "doc_1234", "--out", "v.tar"], b"error download: Could not download bundle\n"),
])
def test_an_unreachable_service_is_named(tmp_path, home, closed_url, args, error):
    shown, plain = both(tmp_path, home, closed_url, args, key=KEY)
    assert plain[2] == error
    assert shown[2] == error + (f'hint: no answer from the service at "{closed_url}" (from '
                                'FOLIVANE_API_URL)\n').encode()
    shown = on_pty(tmp_path, home, closed_url, "get", "doc_1234", "--url", closed_url, key=KEY)
    assert shown[2].endswith(f'"{closed_url}" (from --url)\n'.encode())


def test_a_refused_key_points_to_doctor(service, tmp_path, home):
    shown, plain = both(tmp_path, home, service.url, ["whoami"], key="wrong-0123456789")
    assert plain[2] == REFUSED
    assert shown[2] == REFUSED + (b"hint: the service refused the key in FOLIVANE_API_KEY; "
                                  b"folivane doctor checks it and says what to do\n")


def test_help_activate_says_how_to_undo(tmp_path, home, closed_url):
    status, out, err = on_pty(tmp_path, home, closed_url, "help", "activate", stdout_too=True)
    assert status == 0
    assert b"this is how a change is undone" in out.replace(b"\n", b" ")
    assert b"folivane versions doc_1234" in out


@pytest.mark.parametrize("case", ["refused", "unreachable"])
def test_doctor_reports_the_failed_check_on_a_terminal(service, tmp_path, home, closed_url, case):
    url, key = (service.url, "wrong-0123456789") if case == "refused" else (closed_url, KEY)
    error = REFUSED if case == "refused" else NETWORK
    status, terminal, _ = on_pty(tmp_path, home, url, "doctor", key=key, stdout_too=True)
    plain = piped(tmp_path, home, url, "doctor", key=key)
    # Through pipes: nothing on standard output, the error line alone.
    assert plain[1] == b"" and plain[2] == error
    assert status == plain[0] == (3 if case == "refused" else 1)
    # On the terminal: the report (JSON up to the closing brace), then the error line.
    report, rest = terminal.split(b"\n}\n", 1)
    report = json.loads(report + b"\n}")
    assert rest.startswith(error)
    assert report["ok"] is False
    assert report["api_url"] == url
    if case == "refused":
        assert report["failed"] == "credentials" and report["credentials"] == "refused"
        assert "FOLIVANE_API_KEY" in report["next"]
        assert report["service"]["status"] == "ok"
    else:
        assert report["failed"] == "service" and report["service"] is None
        assert "URL" in report["next"]
    # Standard output alone on a pipe: a report there would change what a script reads.
    assert on_pty(tmp_path, home, url, "doctor", key=key)[1] == b""


def test_nothing_is_added_to_a_clean_run(service, tmp_path, home, site):
    shown, plain = both(tmp_path, home, service.url,
                        ["publish", "site", "--title", "T", "--link", "L", "--expires", "1d"],
                        key=KEY)
    assert shown[2] == plain[2] == b""


@pytest.fixture
def unprivileged():
    """(prefix, folder): how to run the program as a user whom permissions bind (the superuser
    reads everything, so it runs as nobody), and a folder of the test's own that user can use."""
    prefix = []
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("setpriv is needed to run as another user")
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    folder = tempfile.mkdtemp(prefix="folivane-hints-")
    os.chmod(folder, 0o755)
    yield prefix, folder
    for root, dirs, _ in os.walk(folder):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
    shutil.rmtree(folder)


@pytest.mark.parametrize("locked,args,error,hint", [
    ("site/private", ["check", "site"], b"error bundle_read: Cannot read all bundle files\n",
     "site/private is not readable (permission denied)"),
    ("site/index.html", ["check", "site"], b"error bundle_read: Cannot open a bundle file\n",
     "site/index.html is not readable (permission denied)"),
    ("site", ["check", "site/index.html"], b"error bundle_read: Cannot read the bundle path\n",
     "site is not readable (permission denied), so site/index.html cannot be reached"),
])
def test_an_unreadable_path_is_named_with_the_reason(closed_url, unprivileged, locked, args,
                                                      error, hint):
    prefix, folder = unprivileged
    root = pathlib.Path(folder)
    (root / "site" / "private").mkdir(parents=True)
    (root / "site" / "index.html").write_bytes(b"<!doctype html><title>T</title>\n")
    (root / "site" / "private" / "notes.txt").write_bytes(b"n")
    (root / "xdg").mkdir()
    os.chmod(root / "xdg", 0o777)
    os.chmod(root / locked, 0)
    shown = on_pty(root, root / "xdg", closed_url, *args, prefix=prefix)
    plain = piped(root, root / "xdg", closed_url, *args, prefix=prefix)
    assert plain[2] == error and plain[1] == b""
    assert shown[2] == error + f"hint: {hint}\n".encode()
    assert shown[0] == plain[0] == 2

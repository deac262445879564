"""`publish` when the upload goes wrong: a bundle file that changes while the body is being
sent, a service that drops the connection or answers before the body is complete, and answers
that are not a usable success. Each gives its exact failure, nothing is retried and nothing is
stored."""

import os
import subprocess
import time

import pytest

from conftest import binary

NETWORK = ("error network: Could not reach Folivane; check the URL and connection. Writes are "
           "not automatically retried\n")
NO_ANSWER = ("error network: The request was sent but no answer came from Folivane; the change "
             "may have been made, so check before trying again\n")
CHANGED = "error file_changed: A bundle file changed while uploading; check before trying again\n"
PAGE = b"<!doctype html><title>Big</title><p>Large assets.</p>\n"


@pytest.fixture
def key(service):
    """A key whose limits admit large bundles."""
    return service.add_key(files=100, document_bytes=256 << 20)["key"]


@pytest.fixture
def big_bundle(tmp_path):
    """a.png (32 MiB, far more than the connection buffers hold), index.html and z.css."""
    root = tmp_path / "site"
    root.mkdir()
    with open(root / "a.png", "wb") as f:
        f.truncate(32 << 20)
    (root / "index.html").write_bytes(PAGE)
    (root / "z.css").write_bytes(b"body{}")
    return root


def snapshot(root):
    return {p.relative_to(root).as_posix(): p.stat().st_size for p in root.rglob("*")}


def uploads(service):
    return service.find("POST", "/v1/documents")


def has_open(pid, path):
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                return True
        except OSError:
            pass
    return False


@pytest.mark.parametrize("target", ["a.png", "z.css"],
                         ids=["grows-while-copied", "changed-before-its-part"])
def test_a_file_changed_during_the_upload_aborts_the_body(home, tmp_path, service, key,
                                                          big_bundle, target):
    # The service waits before reading the body, so the program stalls inside a.png's part
    # with the file open; then one file grows.
    service.inject(method="POST", path="/v1/documents", read_delay=1.5)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "XDG_CONFIG_HOME": str(home), "FOLIVANE_API_KEY": key, "FOLIVANE_API_URL": service.url}
    proc = subprocess.Popen([binary(), "publish", str(big_bundle)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not has_open(proc.pid, big_bundle / "a.png") and time.monotonic() < deadline:
        time.sleep(0.005)
    assert has_open(proc.pid, big_bundle / "a.png"), "the upload never opened a.png"
    with open(big_bundle / target, "ab") as f:
        f.write(b"/* grown */")
    out, err = proc.communicate(timeout=60)
    # The aborted body fails the exchange too, but the local cause is what is reported.
    assert (proc.returncode, out, err.decode()) == (2, b"", CHANGED)
    # The service may still be reading what arrived of the body.
    deadline = time.monotonic() + 10
    while not uploads(service) and time.monotonic() < deadline:
        time.sleep(0.01)
    [post] = uploads(service)
    assert post["complete"] is False
    assert service.state()["documents"] == []


def test_the_service_closing_mid_body(run, service, key, big_bundle):
    service.inject(method="POST", path="/v1/documents", cut_body=1 << 20)
    before = snapshot(big_bundle)
    r = run("publish", str(big_bundle), key=key, url=service.url)
    assert (r.code, r.stderr, r.out) == (1, NETWORK, b"")
    assert len(uploads(service)) == 1
    assert service.state()["documents"] == [] and snapshot(big_bundle) == before


def test_no_answer_after_the_whole_body_says_the_change_may_have_been_made(run, service, tmp_path):
    root = tmp_path / "site"
    root.mkdir()
    (root / "index.html").write_bytes(PAGE)
    service.inject(method="POST", path="/v1/documents", hang=1)   # reads it all, then closes
    r = run("publish", str(root), key=service.key, url=service.url)
    assert (r.code, r.stderr, r.out) == (1, NO_ANSWER, b"")
    [post] = uploads(service)
    assert post["complete"]


def test_an_answer_before_the_body_is_complete_is_the_service_error(run, service, key,
                                                                    big_bundle):
    service.inject(method="POST", path="/v1/documents", early=True, status=413,
                   body_json={"error": {"code": "payload_too_large",
                                        "message": f"Too large for key {key}"}})
    r = run("publish", str(big_bundle), key=key, url=service.url)
    assert (r.code, r.stderr, r.out) == (
        2, "error payload_too_large: Too large for key [redacted]\n", b"")
    [post] = uploads(service)
    assert post["body"] is None            # answered before the body was read
    assert service.state()["documents"] == []


@pytest.mark.parametrize("fault, code, err", [
    ({"redirect": "/elsewhere"}, 1,
     "error redirect: Service redirected the request; configure its canonical URL (credentials "
     "were not forwarded)\n"),
    ({"status": 201, "body": "created"}, 1,
     "error invalid_response: Expected a JSON object from Folivane\n"),
    ({"status": 201, "body": None}, 1,
     "error invalid_response: Expected a JSON object from Folivane\n"),
    ({"status": 201, "body_json": [1, 2]}, 1,
     "error invalid_response: Expected a JSON object from Folivane\n"),
    ({"status": 201, "body_size": (32 << 20) + 1}, 1, "error response: Response exceeded 32 MB\n"),
    ({"status": 503}, 1, "error unavailable: Injected failure (503)\n"),
    ({"status": 502, "body": "<html>bad gateway</html>"}, 1, "error http_error: HTTP 502\n"),
    ({"status": 429}, 4, "error rate_limited: Injected failure (429)\n"),
], ids=["302", "text", "empty", "array", "oversized", "503", "502-html", "429"])
def test_unusable_answers_after_the_body(run, service, tmp_path, fault, code, err):
    root = tmp_path / "site"
    root.mkdir()
    (root / "index.html").write_bytes(PAGE)
    service.inject(method="POST", path="/v1/documents", **fault)
    r = run("publish", str(root), key=service.key, url=service.url)
    assert (r.code, r.stderr, r.out) == (code, err, b"")
    [post] = uploads(service)
    assert post["complete"] and [p["name"] for p in post["parts"]] == ["meta", "file:index.html"]
    assert [q["path"] for q in service.requests] == ["/v1/limits", "/v1/documents"]
    assert service.state()["documents"] == []

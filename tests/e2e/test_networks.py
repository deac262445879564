"""Networks as they are: the service over TLS behind a CONNECT proxy (a test CA made here with the
openssl command and given through SSL_CERT_FILE), proxies that refuse or hang up, a certificate
for another name, and answers that trickle or stall. Everything stays on 127.0.0.1: the proxy
maps the `.invalid` names to it."""

import json
import subprocess
import tarfile
import types

import pytest

from conftest import KEY
from connect_proxy import ConnectProxy
from standin import StandIn
from test_mcp_protocol import Session

NAME = "folivane.invalid"
NETWORK = ("error network: Could not reach Folivane; check the URL and connection. Writes are not "
           "automatically retried\n")
NO_ANSWER = ("error network: The request was sent but no answer came from Folivane; the change "
             "may have been made, so check before trying again\n")
READ_FAILED = "error response: Could not read response\n"
NO_DOWNLOAD = "error download: Could not download bundle\n"
TRANSFER = "error download: Bundle transfer failed or exceeded the download limit\n"
PAGE = b"<!doctype html><title>Behind a proxy</title><p>Hello.</p>\n"
# The time limit the stall tests shorten every limit to, in milliseconds.
SHORT = "2000"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A test CA and a certificate for NAME that it signed."""
    d = tmp_path_factory.mktemp("tls")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=folivane test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={NAME}",
            cwd=d)
    (d / "ext.cnf").write_text(f"subjectAltName=DNS:{NAME}\nbasicConstraints=CA:FALSE\n"
                               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf", cwd=d)
    return types.SimpleNamespace(ca=d / "ca.pem", cert=d / "server.pem", key=d / "server.key")


@pytest.fixture
def tls_service(certs):
    s = StandIn(port=0, key=KEY, tls=(str(certs.cert), str(certs.key)), host=NAME).start()
    yield s
    s.stop()


@pytest.fixture
def proxy():
    started = []

    def start(mode="tunnel"):
        p = ConnectProxy(mode).start()
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def through(proxy_url, certs, **more):
    return {"https_proxy": proxy_url, "SSL_CERT_FILE": str(certs.ca), **more}


def site(tmp_path):
    root = tmp_path / "site"
    root.mkdir(exist_ok=True)
    (root / "index.html").write_bytes(PAGE)
    return root


def test_every_road_works_through_a_proxy(run, home, tmp_path, certs, tls_service, proxy):
    p = proxy()
    env = through(p.url, certs)
    r = run("whoami", key=KEY, url=tls_service.url, env=env)
    assert r.code == 0, r
    assert "workspace" in r.json()

    r = run("publish", str(site(tmp_path)), key=KEY, url=tls_service.url, env=env)
    assert r.code == 0, r
    doc = r.json()["document"]["id"] if "document" in r.json() else r.json()["id"]

    out = tmp_path / "saved.tar"
    r = run("download", doc, "--out", str(out), key=KEY, url=tls_service.url, env=env)
    assert r.code == 0, r
    with tarfile.open(out) as tar:
        assert tar.getnames() == ["index.html"]

    s = Session(tls_service.url, home, tmp_path, env=env)
    try:
        s.initialize()
        listed, is_error = s.call("folivane_documents")
        assert is_error is False and [d["id"] for d in listed["items"]] == [doc]
    finally:
        s.kill()

    # Every exchange went through the tunnel to the service's own name.
    assert len(p.requests) == 5
    assert {target for target, _ in p.requests} == {f"{NAME}:{tls_service.port}"}
    assert [r["path"] for r in tls_service.requests] == [
        "/v1/me", "/v1/limits", "/v1/documents", f"/v1/documents/{doc}/bundle", "/v1/documents"]


@pytest.mark.parametrize("mode", ["refuse", "close"])
def test_a_proxy_that_refuses_or_hangs_up_is_a_network_failure(run, tmp_path, certs, tls_service,
                                                               proxy, mode):
    p = proxy(mode)
    # Credentials in the proxy's URL never show in what the user sees.
    env = through(f"http://proxyuser:pr0xy-s3cret@127.0.0.1:{p.port}", certs)
    for args, err in [(("whoami",), NETWORK), (("publish", str(site(tmp_path))), NETWORK),
                      (("download", "doc_1", "--out", str(tmp_path / "x.tar")), NO_DOWNLOAD)]:
        for extra in ((), ("--json",)):
            r = run(*args, *extra, key=KEY, url=tls_service.url, env=env)
            assert r.code == 1, r
            assert b"pr0xy-s3cret" not in r.out + r.err and b"proxyuser" not in r.out + r.err
            if not extra:
                assert (r.stderr, r.out) == (err, b""), (args, r)
            else:
                assert json.loads(r.err)["error"]["code"] in ("network", "download")
    assert p.requests and tls_service.requests == []
    assert not (tmp_path / "x.tar").exists()


def test_a_certificate_for_another_name_behind_the_proxy(run, certs, tls_service, proxy):
    p = proxy()
    r = run("whoami", key=KEY, url=f"https://other.invalid:{tls_service.port}",
            env=through(p.url, certs))
    assert (r.code, r.stderr, r.out) == (1, NETWORK, b"")
    assert p.requests and tls_service.requests == []


def test_no_proxy_is_honoured(run, certs, tls_service, proxy):
    p = proxy()
    # Without the proxy, the .invalid name resolves nowhere.
    for variable in ("no_proxy", "NO_PROXY"):
        r = run("whoami", key=KEY, url=tls_service.url,
                env=through(p.url, certs, **{variable: NAME}))
        assert (r.code, r.stderr) == (1, NETWORK)
    assert p.requests == []


def test_a_trickled_answer_ends_on_the_time_limit(run, service, tmp_path):
    env = {"FOLIVANE_TEST_TIME_LIMIT_MS": SHORT}
    service.inject(method="GET", path="/v1/me", trickle=2)
    r = run("whoami", key=KEY, url=service.url, env=env)
    assert (r.code, r.stderr, r.out) == (1, NO_ANSWER.replace(
        "the change may have been made, so check before trying again",
        "check the connection and try again"), b"")

    doc = service.add_document()["document"]["id"]
    service.inject(method="GET", path_prefix="/v1/documents/", trickle=2)
    r = run("download", doc, "--out", str(tmp_path / "t.tar"), key=KEY, url=service.url, env=env)
    assert (r.code, r.stderr, r.out) == (1, NO_DOWNLOAD, b"")

    service.inject(method="POST", path="/v1/documents", trickle=2)
    r = run("publish", str(site(tmp_path)), key=KEY, url=service.url, env=env)
    assert (r.code, r.stderr, r.out) == (1, NO_ANSWER, b"")
    assert not (tmp_path / "t.tar").exists()


def test_a_download_that_stalls_midway_ends_on_the_time_limit(run, service, tmp_path):
    service.inject(method="GET", path_prefix="/v1/documents/", body_size=100000, stall_after=5000,
                   headers={"Content-Type": "application/x-tar"})
    r = run("download", "doc_1", "--out", str(tmp_path / "s.tar"), key=KEY, url=service.url,
            env={"FOLIVANE_TEST_TIME_LIMIT_MS": SHORT})
    assert (r.code, r.stderr, r.out) == (1, TRANSFER, b"")
    assert list(tmp_path.glob("*.tar")) == [] and list(tmp_path.glob(".folivane-download-*")) == []


def test_the_time_limit_setting_never_lengthens_a_limit(run, service):
    # A value past the default is ignored: the answer that takes 3 s still gets its full limit
    # under a setting that asks for 1 s... and one that asks for a day changes nothing.
    service.inject(method="GET", path="/v1/me", delay=3)
    r = run("whoami", key=KEY, url=service.url, env={"FOLIVANE_TEST_TIME_LIMIT_MS": "1000"})
    assert r.code == 1
    service.inject(method="GET", path="/v1/me", delay=3)
    r = run("whoami", key=KEY, url=service.url,
            env={"FOLIVANE_TEST_TIME_LIMIT_MS": "86400000"})
    assert r.code == 0, r

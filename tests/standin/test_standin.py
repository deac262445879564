"""Tests of the stand-in service's own tricky parts: body framing, multipart parsing,
fault injection, key rotation and version bookkeeping."""

import http.client
import io
import json
import pathlib
import socket
import sys
import tarfile
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "standin"))

from standin import StandIn, check_fault  # noqa: E402
from standin_wire import MultipartError, parse_multipart  # noqa: E402

KEY = "standin-test-key"


@pytest.fixture
def s():
    srv = StandIn(port=0, key=KEY).start()
    yield srv
    srv.stop()


def call(s, method, path, body=None, key=KEY, headers=None, conn=None):
    """One exchange; returns (status, headers dict, body bytes)."""
    c = conn or http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    h = dict(headers or {})
    if key:
        h["Authorization"] = "Bearer " + key
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        h["Content-Type"] = "application/json"
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def multipart(meta, files, boundary="b0undary"):
    out = [b"--%s\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n%s\r\n"
           % (boundary.encode(), json.dumps(meta).encode())]
    for rel, data in files.items():
        name = rel.replace("\\", "\\\\").replace('"', '\\"')
        out.append(b"--%s\r\nContent-Disposition: form-data; name=\"file:%s\"; filename=\"%s\"\r\n"
                   b"Content-Type: application/octet-stream\r\n\r\n%s\r\n"
                   % (boundary.encode(), name.encode(), name.rsplit("/", 1)[-1].encode(), data))
    out.append(b"--%s--\r\n" % boundary.encode())
    return b"".join(out)


def raw_exchange(s, head, pieces, read_after=True):
    """Send a request as raw bytes over one socket; returns everything read back."""
    sock = socket.create_connection(("127.0.0.1", s.port), timeout=10)
    sock.sendall(head)
    for p in pieces:
        sock.sendall(p)
    data = b""
    if read_after:
        sock.shutdown(socket.SHUT_WR)
        while chunk := sock.recv(65536):
            data += chunk
    sock.close()
    return data


# ------------------------------------------------------------ chunked bodies

PAGE = b"<!doctype html><title>Chunked page</title><p>x</p>"
UPLOAD = multipart({"visibility": "public"}, {"index.html": PAGE, "css/site.css": b"p{}"})


def chunks_of(body, sizes, ext=b""):
    out, pos = [], 0
    for n in sizes:
        piece = body[pos:pos + n]
        pos += n
        if piece:
            out.append(b"%x%s\r\n%s\r\n" % (len(piece), ext, piece))
    assert pos >= len(body)
    return out


@pytest.mark.parametrize("sizes,ext,trailer,expect", [
    ([len(UPLOAD)], b"", b"", False),                            # one chunk
    ([1, 2, 3, 50, 7, len(UPLOAD)], b"", b"", False),          # boundary split across chunks
    ([17, len(UPLOAD)], b";name=value", b"X-Checksum: 1\r\n", False),  # extension, trailer
    ([64, len(UPLOAD)], b"", b"", True),                        # Expect: 100-continue
])
def test_chunked_upload_is_decoded_and_parsed(s, sizes, ext, trailer, expect):
    head = (b"POST /v1/documents HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + KEY.encode()
            + b"\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
            + b"Transfer-Encoding: chunked\r\nConnection: close\r\n"
            + (b"Expect: 100-continue\r\n" if expect else b"") + b"\r\n")
    raw = raw_exchange(s, head, chunks_of(UPLOAD, sizes, ext) + [b"0\r\n" + trailer + b"\r\n"])
    if expect:
        assert raw.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 ")
    else:
        assert raw.startswith(b"HTTP/1.1 201 ")
    answer = json.loads(raw.split(b"\r\n\r\n")[-1])
    assert answer["document"]["title"] == "Chunked page" and answer["version"] == 1
    (rec,) = s.requests
    assert rec["body"] == UPLOAD and rec["complete"]
    assert ["Transfer-Encoding", "chunked"] in rec["headers"]
    assert [p["name"] for p in rec["parts"]] == ["meta", "file:index.html", "file:css/site.css"]
    assert rec["parts"][0]["json"] == {"visibility": "public"}
    assert rec["parts"][1]["body"] == PAGE and rec["parts"][1]["filename"] == "index.html"
    assert rec["trailers"] == ([["X-Checksum", "1"]] if trailer else [])


@pytest.mark.parametrize("pieces", [
    [b"zz\r\nabc\r\n0\r\n\r\n"],              # size is not hexadecimal
    [b"3\r\nabcdef\r\n0\r\n\r\n"],            # chunk longer than announced
    [b"5\r\nab"],                             # connection ends inside a chunk
])
def test_malformed_chunked_body_gets_400_and_is_recorded_incomplete(s, pieces):
    head = (b"POST /v1/keys/rotate HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
            + KEY.encode() + b"\r\nTransfer-Encoding: chunked\r\n\r\n")
    raw = raw_exchange(s, head, pieces)
    assert raw.startswith(b"HTTP/1.1 400 ")
    assert json.loads(raw.split(b"\r\n\r\n", 1)[1])["error"]["code"] == "validation"
    (rec,) = s.requests
    assert rec["complete"] is False
    assert call(s, "GET", "/v1/me")[0] == 200          # the key was not rotated


def test_raw_path_is_recorded_undecoded_and_segments_are_decoded(s):
    doc = s.add_document(document_id="a/b c")["document"]
    assert doc["id"] == "a/b c"
    status, _, body = call(s, "GET", "/v1/documents/a%2Fb%20c?x=%41")
    assert status == 200 and json.loads(body)["document"]["id"] == "a/b c"
    assert call(s, "GET", "//v1/documents/../me")[0] == 404
    paths = [(r["path"], r["query"]) for r in s.requests]
    assert paths == [("/v1/documents/a%2Fb%20c", "x=%41"), ("//v1/documents/../me", "")]


def test_keep_alive_serves_several_requests_on_one_connection(s):
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    for _ in range(3):
        assert call(s, "GET", "/health", conn=conn)[0] == 200
    assert len({r["client"] for r in s.requests}) == 1
    conn.close()


# ----------------------------------------------------------------- multipart

@pytest.mark.parametrize("body,names", [
    (b"--B\r\nContent-Disposition: form-data; name=\"a\\\"q\\\\b\"\r\n\r\nv\r\n--B--\r\n",
     ['a"q\\b']),
    (b"preamble\r\n--B\r\nContent-Disposition: form-data; name=\"x;y\"; filename=\"f.txt\"\r\n"
     b"Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n--B--", ["x;y"]),
    (b"--B\r\nContent-Disposition: form-data; name=file:%C3%A9\r\n\r\n\r\n"
     b"--B\r\nContent-Disposition: form-data; name=\"\xc3\xa9\"\r\n\r\n--B\r\n--B--\r\n",
     ["file:%C3%A9", "\u00e9"]),
])
def test_multipart_parsing(body, names):
    parts = parse_multipart(body, 'multipart/form-data; boundary="B"')
    assert [p["name"] for p in parts] == names
    if names == ["x;y"]:
        assert parts[0]["filename"] == "f.txt" and parts[0]["body"] == b"line1\r\nline2"
        assert parts[0]["content_type"] == "text/plain"


@pytest.mark.parametrize("body,ctype,message", [
    (b"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv", "boundary=B", "closing"),
    (b"--B\r\nContent-Type: text/plain\r\n\r\nv\r\n--B--", "boundary=B", "Content-Disposition"),
    (b"--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--B--", "boundary=B", "quoted"),
    (b"--B--", "", "boundary"),
])
def test_multipart_errors(body, ctype, message):
    with pytest.raises(MultipartError, match=message):
        parse_multipart(body, "multipart/form-data; " + ctype)


def test_broken_multipart_upload_is_refused_but_recorded(s):
    body = b"--B\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n{}\r\n"
    status, _, data = call(s, "POST", "/v1/documents", body,
                           headers={"Content-Type": "multipart/form-data; boundary=B"})
    assert status == 400 and "closing" in json.loads(data)["error"]["message"]
    assert s.requests[0]["multipart_error"] and s.requests[0]["parts"] is None


# ----------------------------------------------------------- fault injection

@pytest.mark.parametrize("fault,status,ctype,body", [
    ({"status": 503}, 503, "application/json",
     {"error": {"code": "unavailable", "message": "Injected failure (503)"}}),
    ({"status": 404, "body": {"error": {"code": "gone_fishing", "message": "m"}}}, 404,
     "application/json", {"error": {"code": "gone_fishing", "message": "m"}}),
    ({"body": "not json", "headers": {"Content-Type": "application/x-tar; q=1"}}, 200,
     "application/x-tar; q=1", b"not json"),
    ({"body": None, "headers": {"X-Extra": "1"}}, 200, None, b""),
    ({"body_base64": "AAEC", "status": 500}, 500, "application/octet-stream", b"\0\1\2"),
    ({"redirect": "http://127.0.0.1:1/elsewhere"}, 302, None, b""),
    ({"body_size": 70000, "fill": "z"}, 200, "application/octet-stream", b"z" * 70000),
    ({"body_size": 70000, "chunked": True}, 200, "application/octet-stream", b"a" * 70000),
])
def test_fault_answers(s, fault, status, ctype, body):
    s.inject(fault, method="GET", path="/v1/me")
    got_status, headers, data = call(s, "GET", "/v1/me")
    assert got_status == status
    assert headers.get("content-type") == ctype
    assert (json.loads(data) if isinstance(body, dict) else data) == body
    if "redirect" in fault:
        assert headers["location"] == fault["redirect"]
    if fault.get("chunked"):
        assert headers["transfer-encoding"] == "chunked" and "content-length" not in headers
    assert call(s, "GET", "/v1/me")[0] == 200            # one-shot
    assert [r["fault"] is not None for r in s.requests] == [True, False]


def test_fault_matching_count_and_skip(s):
    s.inject(path_prefix="/v1/doc", method="GET", status=500, skip=1, count=2)
    s.inject(path_regex=r"^/v1/templates/[a-z]+$", status=418)
    statuses = [call(s, "GET", "/v1/documents")[0] for _ in range(4)]
    assert statuses == [200, 500, 500, 200]
    assert call(s, "POST", "/v1/documents", b"")[0] == 415   # other method: no fault
    assert call(s, "GET", "/v1/templates/report", key=None)[0] == 418
    assert s.faults == []
    s.inject(path="/health", status=500, count=0)              # until reset
    assert [call(s, "GET", "/health")[0] for _ in range(3)] == [500] * 3
    s.reset()
    assert call(s, "GET", "/health")[0] == 200


@pytest.mark.parametrize("bad", [
    {"stauts": 500}, {"status": 99}, {"count": -1}, {"body": "x", "body_json": 1},
    {"path_regex": "("}, {"fill": "ab"}, {"hang": "long"}, {"headers": {"A": 1}},
    {"cut_body": -1},
])
def test_invalid_faults_are_refused(bad):
    with pytest.raises(ValueError):
        check_fault(bad)


def test_close_after_cuts_the_body_short(s):
    s.inject(path="/v1/me", body_size=1000, close_after=10)
    c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    c.request("GET", "/v1/me", headers={"Authorization": "Bearer " + KEY})
    r = c.getresponse()
    assert r.getheader("Content-Length") == "1000"
    with pytest.raises(http.client.IncompleteRead) as e:
        r.read()
    assert e.value.partial == b"a" * 10


def test_delay_alone_still_answers_normally(s):
    s.inject(path="/health", delay=0.3)
    t = time.monotonic()
    status, _, body = call(s, "GET", "/health")
    assert status == 200 and json.loads(body)["status"] == "ok"
    assert time.monotonic() - t >= 0.3


def test_early_answer_arrives_while_the_body_is_still_being_sent(s):
    s.inject(path="/v1/documents", method="POST", early=True)
    sock = socket.create_connection(("127.0.0.1", s.port), timeout=10)
    sock.sendall(b"POST /v1/documents HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + KEY.encode()
                 + b"\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                 + b"Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
                 + b"400\r\n" + b"x" * 1024 + b"\r\n")
    data = b""
    while chunk := sock.recv(65536):       # the body was never finished
        data += chunk
    sock.close()
    assert data.startswith(b"HTTP/1.1 413 ") and b"Connection: close" in data
    assert b"100 Continue" not in data
    assert json.loads(data.split(b"\r\n\r\n", 1)[1])["error"]["code"] == "payload_too_large"
    (rec,) = s.requests
    assert rec["body"] is None and rec["status"] == 413


def test_cut_body_drops_the_connection_with_the_body_unread(s):
    s.inject(path="/v1/documents", method="POST", cut_body=100)
    sock = socket.create_connection(("127.0.0.1", s.port), timeout=10)
    sock.sendall(b"POST /v1/documents HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n")
    failed = False
    try:
        for _ in range(1000):                  # far more than the connection's buffers hold
            sock.sendall(b"x" * 1000)
        data = sock.recv(65536)
    except OSError:
        failed, data = True, b""
    sock.close()
    assert failed or data == b""               # no answer, only the end of the connection
    (rec,) = s.requests
    assert (rec["body"], rec["complete"], rec["status"]) == (b"x" * 100, False, None)


def test_hang_ends_promptly_when_the_server_stops():
    srv = StandIn(port=0, key=KEY).start()
    srv.inject(path="/v1/me", hang=True)
    outcome = []

    def client():
        try:
            call(srv, "GET", "/v1/me")
            outcome.append("answered")
        except (OSError, http.client.HTTPException) as e:
            outcome.append(type(e).__name__)

    t = threading.Thread(target=client)
    t.start()
    deadline = time.monotonic() + 5
    while not srv.requests and time.monotonic() < deadline:
        time.sleep(0.02)
    started = time.monotonic()
    srv.stop()
    t.join(5)
    assert time.monotonic() - started < 2
    assert outcome and outcome[0] != "answered"


def test_control_api_over_http(s):
    c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    status, _, body = call(s, "POST", "/_standin/inject",
                           [{"path": "/v1/me", "status": 500}, {"path": "/x", "delay": 0.1}],
                           key=None, conn=c)
    assert status == 200 and len(json.loads(body)["ids"]) == 2
    assert call(s, "POST", "/_standin/inject", {"oops": 1}, key=None, conn=c)[0] == 400
    assert call(s, "GET", "/v1/me", conn=c)[0] == 500
    recs = json.loads(call(s, "GET", "/_standin/requests", key=None, conn=c)[2])
    assert [r["path"] for r in recs] == ["/v1/me"]       # control requests are not recorded
    assert recs[0]["body_base64"] == "" and recs[0]["text"] == ""
    link = json.loads(call(s, "POST", "/_standin/setup-link", {"label": "Agent"}, key=None)[2])
    assert link["link"] == s.url + "/connect#" + link["token"] and len(link["token"]) == 43
    call(s, "POST", "/_standin/reset", {}, key=None)
    assert s.requests == [] and s.faults == []


# --------------------------------------------------------- keys and versions

def test_key_rotation_and_setup_links(s):
    small = s.add_key(label="small", files=3, document_bytes=1000)["key"]
    status, _, body = call(s, "POST", "/v1/keys/rotate", {"label": "renamed"}, key=small)
    new = json.loads(body)
    assert status == 201 and new["label"] == "renamed" and new["key"] != small
    assert small not in body.decode().replace(new["key"], "")
    status, _, body = call(s, "GET", "/v1/me", key=small)
    assert status == 401 and json.loads(body)["error"]["message"] == "API key has been revoked"
    limits = json.loads(call(s, "GET", "/v1/limits", key=new["key"])[2])
    assert (limits["files"], limits["document_bytes"]) == (3, 1000)
    me = json.loads(call(s, "GET", "/v1/me", key=new["key"])[2])
    assert me["key"]["label"] == "renamed" and new["key"] not in json.dumps(me)
    assert call(s, "GET", "/v1/me")[0] == 200                 # other keys are untouched

    token = s.mint_setup_link(label="Agent", document_id="doc_x")["token"]
    outcomes = [call(s, "POST", "/v1/enrollments/redeem", {"token": token}, key=None)
                for _ in range(2)]
    assert [o[0] for o in outcomes] == [201, 410]
    redeemed = json.loads(outcomes[0][2])
    assert (redeemed["label"], redeemed["document_id"]) == ("Agent", "doc_x")
    assert call(s, "GET", "/v1/me", key=redeemed["key"])[0] == 200


def test_limits_are_enforced_per_key(s):
    small = s.add_key(files=1, document_bytes=60)["key"]
    up = {"Content-Type": "multipart/form-data; boundary=b0undary"}
    too_many = multipart({}, {"index.html": b"<p>1</p>", "a.css": b""})
    too_big = multipart({}, {"index.html": b"x" * 61})
    for body in (too_many, too_big):
        status, _, data = call(s, "POST", "/v1/documents", body, key=small, headers=up)
        assert (status, json.loads(data)["error"]["code"]) == (413, "payload_too_large")
    assert call(s, "POST", "/v1/documents", too_many, headers=up)[0] == 201


def test_versions_conflicts_activation_and_bundle(s):
    did = s.add_document({"index.html": "<p>v1</p>"})["document"]["id"]
    up = {"Content-Type": "multipart/form-data; boundary=b0undary"}
    path = f"/v1/documents/{did}/versions"

    def add(meta, page):
        status, _, body = call(s, "POST", path, multipart(meta, {"index.html": page}), headers=up)
        return status, json.loads(body)

    status, v2 = add({"label": "two", "base_version": 1}, b"<p>v2</p>")
    assert (status, v2["version"], v2["published"], v2["conflict"]) == (201, 2, True, False)
    status, v3 = add({"base_version": 1}, b"<p>v3</p>")           # stale: stored, not active
    assert (status, v3["version"], v3["published"], v3["conflict"]) == (200, 3, False, True)
    assert v3["document"]["current_version"] == 2
    status, v4 = add({"activate": False}, b"<p>v4</p>")
    assert (v4["published"], v4["document"]["current_version"]) == (False, 2)

    act = f"/v1/documents/{did}/versions/3/activate"
    assert call(s, "POST", act, {"base_version": 1})[0] == 409
    assert call(s, "POST", f"/v1/documents/{did}/versions/9/activate")[0] == 404
    status, _, body = call(s, "POST", act, {"base_version": 2})
    assert status == 200 and json.loads(body)["document"]["current_version"] == 3
    versions = json.loads(call(s, "GET", path)[2])["versions"]
    assert [(v["number"], v["current"]) for v in versions] == [(1, False), (2, False), (3, True),
                                                               (4, False)]
    assert call(s, "GET", f"/d/{did}/", key=None)[2] == b"<p>v3</p>"

    status, headers, tar = call(s, "GET", f"/v1/documents/{did}/bundle?download=1&version=2")
    assert status == 200 and headers["content-type"] == "application/x-tar"
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        assert t.extractfile("index.html").read() == b"<p>v2</p>"
    assert call(s, "GET", f"/v1/documents/{did}/bundle?download=1", key=None)[0] == 401
    assert call(s, "GET", f"/v1/documents/{did}/bundle?download=1&version=7")[0] == 404


def test_document_pages_resolve_relative_references_and_let_the_sandboxed_page_read_them(s):
    files = {"index.html": "<link rel=stylesheet href=css/a.css>", "css/a.css": "p{}"}
    did = s.add_document(files=files)["document"]["id"]
    status, body = call(s, "POST", f"/v1/documents/{did}/links", {"label": "r"})[::2]
    assert status == 201, body
    token = json.loads(body)["link"]["url"].rsplit("/", 1)[1]
    # Without its closing slash a page would look for css/a.css beside the document's folder.
    for page in (f"/d/{did}", f"/l/{token}"):
        status, headers, _ = call(s, "GET", page, key=None)
        assert (status, headers["location"]) == (301, page + "/")
        status, headers, body = call(s, "GET", page + "/", key=None)
        assert status == 200 and body == files["index.html"].encode()
        assert headers["access-control-allow-origin"] == "null"
        status, headers, body = call(s, "GET", page + "/css/a.css", key=None,
                                     headers={"Origin": "null"})
        assert (status, body, headers["access-control-allow-origin"]) == (200, b"p{}", "null")
        status, headers, _ = call(s, "GET", page + "/nope.json", key=None)
        assert (status, headers["access-control-allow-origin"]) == (404, "null")
    ask = {"Origin": "null", "Access-Control-Request-Method": "GET",
           "Access-Control-Request-Headers": "x-requested-with"}
    status, headers, _ = call(s, "OPTIONS", f"/d/{did}/css/a.css", key=None, headers=ask)
    assert status == 204
    assert (headers["access-control-allow-origin"], headers["access-control-allow-methods"],
            headers["access-control-allow-headers"]) == ("null", "GET, HEAD", "x-requested-with")
    # A write is no read: the preflight is not answered, and nothing else of the service allows
    # the opaque origin.
    ask["Access-Control-Request-Method"] = "PUT"
    assert call(s, "OPTIONS", f"/d/{did}/css/a.css", key=None, headers=ask)[0] == 405
    assert "access-control-allow-origin" not in call(s, "GET", f"/v1/documents/{did}")[1]


def test_runs_as_a_program(tmp_path):
    import subprocess
    script = pathlib.Path(__file__).resolve().parents[2] / "tools" / "standin" / "standin.py"
    port_file = tmp_path / "port"
    proc = subprocess.Popen([sys.executable, str(script), "--key", "k1", "--port-file",
                             str(port_file)], stdout=subprocess.PIPE, text=True)
    try:
        url = proc.stdout.readline().strip()
        port = int(port_file.read_text())
        assert url == f"http://127.0.0.1:{port}"
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", "/v1/me", headers={"Authorization": "Bearer k1"})
        assert c.getresponse().status == 200
    finally:
        proc.terminate()
        assert proc.wait(timeout=5) == 0


def test_a_generated_version_streams_the_archive_tarfile_writes(s):
    did = s.add_document(generated={"files": 3, "file_bytes": 70000})["document"]["id"]
    status, headers, tar = call(s, "GET", f"/v1/documents/{did}/bundle?download=1")
    assert (status, headers["content-type"], int(headers["content-length"])) == (
        200, "application/x-tar", len(tar))
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        got = {m.name: t.extractfile(m).read() for m in t.getmembers()}
    assert sorted(got) == ["index.html", "media/clip-0000.mp4", "media/clip-0001.mp4",
                           "media/clip-0002.mp4"]
    assert [len(got[f"media/clip-000{i}.mp4"]) for i in range(3)] == [70000] * 3
    assert got["media/clip-0001.mp4"].startswith(b"0000000001 generated file")
    assert got["media/clip-0001.mp4"] != got["media/clip-0002.mp4"]
    # The benchmark writes the very same files to disk.
    from standin_generated import write_generated
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        write_generated(folder, 3, 70000)
        on_disk = {str(p.relative_to(folder)): p.read_bytes()
                   for p in pathlib.Path(folder).rglob("*") if p.is_file()}
    assert on_disk == got

#!/usr/bin/env python3
"""Local stand-in of the folivane publishing service.

An HTTP/1.1 server on 127.0.0.1 that keeps everything in memory, records every
request it receives (control endpoints excluded) and can be told to misbehave.

In process:

    from standin import StandIn
    s = StandIn(port=0, key="test-key").start()
    ... s.url, s.requests, s.inject(status=500, path="/v1/me"), s.reset() ...
    s.stop()

As a program:

    python3 tools/standin/standin.py [--port N] [--key K] [--port-file F] [--verbose]

prints "http://127.0.0.1:PORT" on stdout once it listens and runs until killed.
The control API lives under /_standin/ (see CONTROL_HELP below).
"""

import argparse
import base64
import http.server
import json
import os
import re
import secrets
import signal
import socket
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin_service import (ApiError, Request, Response, Service, code_for_status,  # noqa: E402
                             iso)
from standin_wire import BodyError, MultipartError, parse_multipart, read_chunked, read_exact  # noqa: E402

MAX_BODY = 512 << 20
HANG_SECONDS = 30.0
DRAIN_SECONDS = 3.0

CONTROL_HELP = {
    "GET /_standin/requests": "recorded requests (?method=, ?path=, ?prefix=, ?since=SEQ)",
    "POST /_standin/reset": "forget requests and faults; {\"state\": true} also resets documents and keys",
    "POST /_standin/inject": "add a fault (object) or several (list)",
    "GET /_standin/faults": "pending faults",
    "POST /_standin/setup-link": "{label?, document_id?, files?, document_bytes?, ttl?} -> {link, token}",
    "POST /_standin/comments": "{document_id, body, author?, version?, parent_id?, id?, resolved?}",
    "POST /_standin/keys": "{key?, label?, files?, document_bytes?, tier?, scope?} -> {key, ...}",
    "POST /_standin/documents": "{id?, files?: {rel: text}, files_base64?: {rel: b64}, title?, ...}",
    "POST /_standin/views": "{document_id, link_id?, viewer?, viewed_at?, count?}",
    "POST /_standin/clock": "{advance: seconds} or {offset: seconds} -> {now, offset}",
    "GET /_standin/state": "keys, documents, links, comments and views",
}

# ---------------------------------------------------------------------- faults

_FAULT_KEYS = {
    "method", "path", "path_prefix", "path_regex", "count", "skip",
    "status", "body", "body_json", "body_base64", "body_size", "fill", "headers",
    "delay", "redirect", "close_after", "stall_after", "early", "hang", "chunked", "read_delay",
    "cut_body", "trickle",
}
_ANSWER_KEYS = {"status", "body", "body_json", "body_base64", "body_size", "headers",
                "redirect", "close_after", "stall_after", "chunked"}


def _nonneg_int(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def check_fault(raw):
    """Validate a fault description and return a normalised copy."""
    if not isinstance(raw, dict):
        raise ValueError("a fault must be a JSON object")
    unknown = sorted(set(raw) - _FAULT_KEYS)
    if unknown:
        raise ValueError(f"unknown fault member {unknown[0]!r}")
    f = dict(raw)
    for name in ("method", "path", "path_prefix", "path_regex", "body_base64", "redirect"):
        if name in f and not isinstance(f[name], str):
            raise ValueError(f"{name} must be a string")
    if "path_regex" in f:
        try:
            f["_regex"] = re.compile(f["path_regex"])
        except re.error as e:
            raise ValueError(f"path_regex: {e}")
    for name in ("count", "skip", "body_size", "close_after", "stall_after", "cut_body"):
        if name in f and not _nonneg_int(f[name]):
            raise ValueError(f"{name} must be a non-negative integer")
    if "status" in f and not (isinstance(f["status"], int) and 100 <= f["status"] <= 599):
        raise ValueError("status must be an HTTP status code")
    if sum(k in f for k in ("body", "body_json", "body_base64", "body_size")) > 1:
        raise ValueError("give only one of body, body_json, body_base64, body_size")
    if "body_base64" in f:
        try:
            f["_bytes"] = base64.b64decode(f["body_base64"], validate=True)
        except ValueError:
            raise ValueError("body_base64 is not base64")
    if "fill" in f and not (isinstance(f["fill"], str) and len(f["fill"].encode()) == 1):
        raise ValueError("fill must be a single ASCII character")
    for name in ("delay", "read_delay", "trickle"):
        if name in f and not (isinstance(f[name], (int, float)) and not isinstance(f[name], bool)
                              and f[name] >= 0):
            raise ValueError(f"{name} must be a non-negative number of seconds")
    if "hang" in f:
        h = f["hang"]
        if h is True:
            f["hang"] = HANG_SECONDS
        elif h is False or h is None:
            del f["hang"]
        elif not (isinstance(h, (int, float)) and not isinstance(h, bool) and h >= 0):
            raise ValueError("hang must be true or a number of seconds")
    for name in ("early", "chunked"):
        if name in f and not isinstance(f[name], bool):
            raise ValueError(f"{name} must be true or false")
    if "headers" in f:
        hs = f["headers"]
        pairs = list(hs.items()) if isinstance(hs, dict) else hs
        if not isinstance(pairs, list) or not all(
                isinstance(p, (list, tuple)) and len(p) == 2 and isinstance(p[0], str)
                and (p[1] is None or isinstance(p[1], str)) for p in pairs):
            raise ValueError("headers must map names to strings (or null to drop one)")
        f["headers"] = [[k, v] for k, v in pairs]
    f.setdefault("count", 1)
    f.setdefault("skip", 0)
    return f


def _fault_public(f):
    return {k: v for k, v in f.items() if not k.startswith("_")}


def _fault_matches(f, method, path):
    if "method" in f and f["method"] not in ("*", "") and f["method"].upper() != method:
        return False
    if "path" in f and f["path"] != path:
        return False
    if "path_prefix" in f and not path.startswith(f["path_prefix"]):
        return False
    if "_regex" in f and not f["_regex"].search(path):
        return False
    return True


def _fault_answer(f, early):
    """(status, headers, length, piece iterator) of a fault's answer."""
    status = f.get("status")
    ctype = None
    if "body_size" in f:
        n, fill = f["body_size"], f.get("fill", "a").encode()
        piece = fill * 65536

        def pieces():
            left = n
            while left > 0:
                yield piece[:min(left, len(piece))]
                left -= len(piece)
        length, chunks, ctype = n, pieces(), "application/octet-stream"
    else:
        if "_bytes" in f:
            data, ctype = f["_bytes"], "application/octet-stream"
        elif "body_json" in f:
            data, ctype = json.dumps(f["body_json"]).encode(), "application/json"
        elif "body" in f:
            b = f["body"]
            if b is None:
                data = b""
            elif isinstance(b, str):
                data, ctype = b.encode(), "text/plain; charset=utf-8"
            else:
                data, ctype = json.dumps(b).encode(), "application/json"
        elif "redirect" in f:
            data = b""
        else:
            status = status or (413 if early else 500)
            if status >= 400:
                data = json.dumps({"error": {"code": code_for_status(status),
                                             "message": f"Injected failure ({status})"}}).encode()
                ctype = "application/json"
            elif status in (204, 304) or 300 <= status < 400:
                data = b""
            else:
                data, ctype = b"{}", "application/json"
        length, chunks = len(data), iter([data] if data else [])
    if status is None:
        status = 302 if "redirect" in f else 200
    headers = [["Content-Type", ctype]] if ctype else []
    if "redirect" in f:
        headers.append(["Location", f["redirect"]])
    for name, value in f.get("headers", []):
        headers = [h for h in headers if h[0].lower() != name.lower()]
        if value is not None:
            headers.append([name, value])
    return status, headers, length, chunks


# --------------------------------------------------------------- HTTP plumbing

class _Closed(Exception):
    """The connection was closed on purpose; nothing more to send."""


class _SafeReader:
    """Reads from the request stream; a broken connection looks like end of input."""

    def __init__(self, rfile):
        self.rfile = rfile

    def read(self, n):
        try:
            return self.rfile.read(n)
        except (OSError, ValueError):
            return b""

    def readline(self, n):
        try:
            return self.rfile.readline(n)
        except (OSError, ValueError):
            return b""


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "folivane-standin/1"
    sys_version = ""
    timeout = 300

    def version_string(self):
        return self.server_version

    def parse_request(self):
        self.expect_pending = False
        self.answered = False
        return super().parse_request()

    def handle_expect_100(self):
        # "100 Continue" is sent only when the body is actually read, so a fault can
        # answer early without inviting the body first.
        self.expect_pending = True
        return True

    def send_continue(self):
        if self.expect_pending:
            self.expect_pending = False
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.wfile.flush()

    def do_GET(self):
        self.server.standin._serve(self)

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    def send_error(self, code, message=None, explain=None):
        self.close_connection = True
        if self.request_version in ("", "HTTP/0.9"):
            self.request_version = "HTTP/1.1"   # always answer with a status line
        body = json.dumps({"error": {"code": code_for_status(code),
                                     "message": message or self.responses.get(code, ("Error",))[0]}})
        try:
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body.encode())
            self.answered = True
        except OSError:
            pass

    def log_message(self, fmt, *args):
        if self.server.standin.verbose:
            sys.stderr.write("standin: %s %s\n" % (self.address_string(), fmt % args))


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many clients connect at once (concurrent tool calls, benchmarks); the default backlog of 5
    # drops connections, which the client then retries only after a second.
    request_queue_size = 128

    def __init__(self, address, standin, tls=None):
        self.standin = standin
        self.tls = tls
        self.conns = set()
        self.conns_lock = threading.Lock()
        super().__init__(address, _Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls is not None:
            # The handshake happens at the first read, on the connection's own thread.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def process_request(self, request, client_address):
        with self.conns_lock:
            self.conns.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self.conns_lock:
            self.conns.discard(request)
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (OSError, ValueError)) or self.standin._stop.is_set():
            return
        traceback.print_exc()


# -------------------------------------------------------------------- StandIn

def _json_or_none(data):
    try:
        return json.loads(data)
    except (ValueError, UnicodeDecodeError):
        return None


def _wire_bytes(data):
    """base64 plus, when the bytes are UTF-8, their text."""
    out = {"size": len(data), "body_base64": base64.b64encode(data).decode()}
    try:
        out["text"] = data.decode("utf-8")
    except UnicodeDecodeError:
        pass
    return out


class StandIn:
    """The stand-in service. Start it with start(), stop it with stop()."""

    def __init__(self, port=0, key="test-key", verbose=False, tls=None, host="127.0.0.1"):
        """tls: (certificate file, key file) to serve HTTPS; host: the name the URL gives (the
        server listens on 127.0.0.1 whatever it is)."""
        self.port = port
        self.host = host
        self.tls = None
        if tls is not None:
            import ssl
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(*tls)
        self.key = key
        self.verbose = verbose
        self.service = Service(lambda: self.url, key)
        self._lock = threading.Lock()
        self._records = []
        self._faults = []
        self._seq = 0
        self._stop = threading.Event()
        self._server = None
        self._thread = None

    # -- lifecycle

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://{self.host}:{self.port}"

    def start(self):
        self._stop.clear()
        self._server = _Server(("127.0.0.1", self.port), self, self.tls)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        name=f"standin:{self.port}", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._stop.set()
        self._server.shutdown()
        with self._server.conns_lock:
            conns = list(self._server.conns)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server.server_close()
        self._thread.join(5)
        self._server = None

    def __enter__(self):
        return self.start() if self._server is None else self

    def __exit__(self, *exc):
        self.stop()

    # -- recording

    @property
    def requests(self):
        """Recorded requests, oldest first (a copy). Each is a dict: seq, time, method,
        path (raw), query (raw), target, headers [[name, value]], body (bytes or None
        when the body was never read), json, trailers, parts, multipart_error,
        complete, status, fault, client."""
        with self._lock:
            return [dict(r) for r in self._records]

    def find(self, method=None, path=None, prefix=None):
        return [r for r in self.requests
                if (method is None or r["method"] == method)
                and (path is None or r["path"] == path)
                and (prefix is None or r["path"].startswith(prefix))]

    def _record(self, rec):
        with self._lock:
            self._seq += 1
            rec["seq"] = self._seq
            self._records.append(rec)

    @staticmethod
    def record_json(r):
        out = {k: v for k, v in r.items() if k not in ("body", "parts", "json")}
        if r["body"] is None:
            out.update(size=None, body_base64=None)
        else:
            out.update(_wire_bytes(r["body"]))
            if r.get("json") is not None:
                out["json"] = r["json"]
        if r["parts"] is not None:
            out["parts"] = []
            for p in r["parts"]:
                q = {k: p[k] for k in ("name", "filename", "content_type", "headers")}
                q.update(_wire_bytes(p["body"]))
                if "json" in p:
                    q["json"] = p["json"]
                out["parts"].append(q)
        else:
            out["parts"] = None
        return out

    # -- control

    def reset(self, state=False):
        with self._lock:
            self._records.clear()
            self._faults.clear()
        if state:
            self.service.reset_state()

    def inject(self, fault=None, **kw):
        """Add a fault; returns its id. Members: see README.md."""
        f = check_fault({**(fault or {}), **kw})
        with self._lock:
            f["id"] = "flt_" + secrets.token_hex(4)
            self._faults.append(f)
        return f["id"]

    @property
    def faults(self):
        with self._lock:
            return [_fault_public(f) for f in self._faults]

    def _take_fault(self, method, path):
        with self._lock:
            for f in self._faults:
                if not _fault_matches(f, method, path):
                    continue
                if f["skip"] > 0:
                    f["skip"] -= 1
                    continue
                if f["count"] == 1:
                    self._faults.remove(f)
                elif f["count"] > 1:
                    f["count"] -= 1
                return f
        return None

    def mint_setup_link(self, label="Connected agent", document_id=None, files=None,
                        document_bytes=None, ttl=None):
        return self.service.mint_setup_link(label, document_id, files, document_bytes, ttl)

    def add_comment(self, document_id, body, author="Reviewer", version=None, parent_id=None,
                    id=None, resolved=False):
        return self.service.add_comment(document_id, body, author, version, parent_id, id, resolved)

    def add_key(self, key=None, label="key", files=100, document_bytes=10485760, tier=None,
                scope="publish"):
        rec = self.service.add_key(key, label, files, document_bytes, tier, scope)
        return dict(rec)

    def add_document(self, files=None, document_id=None, **meta):
        files = files or {"index.html": "<!doctype html><title>Seeded</title><p>Hello.</p>\n"}
        return self.service.seed_document(files, document_id, **meta)

    def add_view(self, document_id, link_id=None, viewer=None, viewed_at=None):
        svc = self.service
        with svc.lock:
            d = svc.doc(document_id)
            link = svc._link(d, link_id) if link_id else None
            req = Request("GET", "/", "", [], client="127.0.0.1")
            return svc.view_json(svc.record_view(d, link, req, viewer, viewed_at))

    def advance(self, seconds):
        """Move the service clock forward (links, grants and tokens expire)."""
        with self.service.lock:
            self.service.clock_offset += seconds
            return iso(self.service.now())

    def state(self):
        svc = self.service
        with svc.lock:
            docs = []
            for d in svc.documents.values():
                docs.append({
                    **{k: d[k] for k in ("id", "title", "visibility", "status", "current_version",
                                         "created_at", "updated_at", "purge_at")},
                    "versions": [svc.version_json(d, v) | {"paths": sorted(v["files"])}
                                 for v in d["versions"]],
                    "links": [svc.link_json(d, l) for l in d["links"].values()],
                    "comments": [svc.comment_json(c) for c in d["comments"]],
                    "views": [svc.view_json(v) for v in d["views"]],
                })
            return {
                "url": self.url, "now": iso(svc.now()), "clock_offset": svc.clock_offset,
                "workspace": dict(svc.workspace),
                "keys": [{k: r[k] for k in ("key", "label", "prefix", "files", "document_bytes",
                                            "tier", "scope", "created_at")}
                         for r in svc.keys.values()],
                "retired_keys": sorted(svc.retired_keys),
                "documents": docs,
                "setup_tokens": [{"token": t, "label": g["label"], "used_at": g["used_at"],
                                  "expires_at": iso(g["expires_at"])}
                                 for t, g in svc.setup_tokens.items()],
            }

    # -- serving

    def _serve(self, h):
        try:
            self._serve_one(h)
        except (_Closed, OSError):
            h.close_connection = True
        except Exception:
            traceback.print_exc()
            h.close_connection = True
            if not h.answered:
                try:
                    self._send(h, Response.error(500, "internal", "The stand-in failed; see its log"))
                except OSError:
                    pass

    def _serve_one(self, h):
        words = h.requestline.split()
        target = words[1] if len(words) >= 2 else h.path
        m = re.match(r"[A-Za-z][A-Za-z0-9+.-]*://[^/?#]*", target)
        if m:  # absolute form
            target = target[m.end():] or "/"
            if target.startswith("?"):
                target = "/" + target
        path, _, query = target.partition("?")
        method = h.command
        if not path.startswith("/"):
            h.send_error(400, "The request target must be an absolute path")
            return
        if path == "/_standin" or path.startswith("/_standin/"):
            self._control(h, method, path, query)
            return
        rec = {
            "seq": 0, "time": time.time(), "method": method, "path": path, "query": query,
            "target": target, "headers": [[k, v] for k, v in h.headers.items()],
            "body": None, "json": None, "trailers": [], "parts": None, "multipart_error": None,
            "complete": True, "status": None, "fault": None, "client": h.client_address[0],
        }
        fault = self._take_fault(method, path)
        if fault:
            rec["fault"] = fault["id"]
        if fault and fault.get("early"):
            self._record(rec)
            self._act(h, rec, fault, early=True)
            return
        if fault and "cut_body" in fault:
            # Take the first bytes of the body as sent, then drop the connection with the rest
            # unread: the client cannot finish sending and gets no answer.
            n = fault["cut_body"]
            rec.update(body=h.rfile.read(n) if n else b"", complete=False)
            self._record(rec)
            self._close(h)
        if fault and fault.get("read_delay"):
            # Let the client fill the connection's buffers before the body is read.
            if self._stop.wait(fault["read_delay"]):
                self._close(h)
        try:
            body, trailers = self._read_body(h)
        except BodyError as e:
            rec.update(body=e.partial, complete=False, error=e.message)
            self._record(rec)
            self._send(h, Response.error(e.status, code_for_status(e.status), e.message), rec,
                       close=True)
            return
        ctype = h.headers.get("Content-Type") or ""
        parts = merr = None
        if ctype.strip().lower().startswith("multipart/"):
            try:
                parts = parse_multipart(body, ctype)
                for p in parts:
                    if p["filename"] is None:
                        value = _json_or_none(p["body"])
                        if value is not None:
                            p["json"] = value
            except MultipartError as e:
                merr = str(e)
        elif body[:1] in (b"{", b"[") or "json" in ctype.lower():
            rec["json"] = _json_or_none(body)
        rec.update(body=body, trailers=trailers, parts=parts, multipart_error=merr)
        self._record(rec)
        if fault and self._act(h, rec, fault, early=False):
            return
        req = Request(method, path, query, rec["headers"], body, parts, merr, h.client_address[0])
        resp = self.service.handle(req)
        if fault and fault.get("trickle"):
            rec["status"] = resp.status
            self._trickle(h, fault["trickle"], resp.status, resp.headers, resp.body)
        self._send(h, resp, rec)

    def _read_body(self, h):
        rfile = _SafeReader(h.rfile)
        te = h.headers.get_all("Transfer-Encoding") or []
        if te:
            codings = [c.strip().lower() for c in ",".join(te).split(",") if c.strip()]
            if codings != ["chunked"]:
                raise BodyError(400, "Unsupported Transfer-Encoding " + ", ".join(te))
            h.send_continue()
            return read_chunked(rfile, MAX_BODY)
        lengths = {v.strip() for v in h.headers.get_all("Content-Length") or []}
        if not lengths:
            return b"", []
        n = lengths.pop()
        if lengths or not n.isdigit():
            raise BodyError(400, "Invalid Content-Length")
        if int(n) > MAX_BODY:
            raise BodyError(413, "Request body too large")
        if int(n):
            h.send_continue()
        return read_exact(rfile, int(n)), []

    def _send(self, h, resp, rec=None, close=False):
        h.send_response(resp.status)
        names = set()
        for name, value in resp.headers:
            h.send_header(name, value)
            names.add(name.lower())
        stream = getattr(resp, "stream", None)
        h.send_header("Content-Length", str(resp.length if stream else len(resp.body)))
        if "cache-control" not in names:
            h.send_header("Cache-Control", "no-store")
        h.send_header("X-Request-Id", "req_" + secrets.token_hex(6))
        if close:
            h.send_header("Connection", "close")
            h.close_connection = True
        h.end_headers()
        if h.command != "HEAD" and stream:
            for piece in stream():
                h.wfile.write(piece)
        elif h.command != "HEAD" and resp.body:
            h.wfile.write(resp.body)
        h.wfile.flush()
        h.answered = True
        if rec is not None:
            rec["status"] = resp.status

    def _close(self, h, drain=False):
        """Close the connection; with drain, read what the client still sends first so
        that the answer already written is not destroyed by a reset."""
        h.close_connection = True
        sock = h.connection
        try:
            h.wfile.flush()
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        if drain:
            deadline = time.monotonic() + DRAIN_SECONDS
            try:
                while not self._stop.is_set():
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    sock.settimeout(min(left, 0.2))
                    try:
                        if not sock.recv(65536):
                            break
                    except socket.timeout:
                        continue
            except OSError:
                pass
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        raise _Closed()

    def _act(self, h, rec, f, early):
        """Carry out a fault. Returns True when it answered (or closed) the request."""
        if f.get("delay"):
            if self._stop.wait(f["delay"]):
                self._close(h)
        if "hang" in f:
            self._stop.wait(f["hang"])
            self._close(h, drain=early)
        if not early and not (_ANSWER_KEYS & f.keys()):
            return False  # a pure delay: answer normally
        status, headers, length, pieces = _fault_answer(f, early)
        rec["status"] = status
        if f.get("trickle"):
            self._trickle(h, f["trickle"], status, headers, b"".join(pieces))
        chunked = f.get("chunked", False)
        cut = f.get("close_after")
        stall = f.get("stall_after")
        if stall is not None and (cut is None or stall < cut):
            cut = stall
        h.send_response(status)
        for name, value in headers:
            h.send_header(name, value)
        if chunked:
            h.send_header("Transfer-Encoding", "chunked")
        else:
            h.send_header("Content-Length", str(length))
        if early or cut is not None:
            h.send_header("Connection", "close")
        h.end_headers()
        h.answered = True
        sent = 0
        if h.command != "HEAD":
            for piece in pieces:
                if cut is not None and sent + len(piece) > cut:
                    piece = piece[:cut - sent]
                if piece:
                    h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                    sent += len(piece)
                if cut is not None and sent >= cut:
                    break
            else:
                if chunked and (cut is None or sent < cut):
                    h.wfile.write(b"0\r\n\r\n")
        h.wfile.flush()
        if stall is not None and cut == stall:
            # Headers and part of the body went out; now the answer stops arriving.
            self._stop.wait(HANG_SECONDS)
        if early or cut is not None:
            self._close(h, drain=early)
        return True

    def _trickle(self, h, pause, status, headers, body):
        """Send the whole answer, status line first, one byte at a time with `pause` seconds
        after each, then close."""
        head = [f"HTTP/1.1 {status} {h.responses.get(status, ('',))[0]}"]
        head += [f"{name}: {value}" for name, value in headers]
        head += [f"Content-Length: {len(body)}", "Connection: close", "", ""]
        h.answered = True
        for byte in ("\r\n".join(head).encode() + body):
            h.wfile.write(bytes([byte]))
            h.wfile.flush()
            if self._stop.wait(pause):
                break
        self._close(h)

    # -- control API

    def _control(self, h, method, path, query):
        try:
            body, _ = self._read_body(h)
        except BodyError as e:
            self._send(h, Response.error(e.status, "validation", e.message), close=True)
            return
        name = path[len("/_standin"):].strip("/")
        try:
            data = {}
            if body.strip():
                data = json.loads(body)
            resp = self._control_answer(method, name, query, data)
        except ApiError as e:
            resp = Response.error(e.status, e.code, e.message)
        except (ValueError, TypeError, KeyError, AttributeError) as e:
            resp = Response.error(400, "validation", f"Bad control request: {e}")
        self._send(h, resp)

    def _control_answer(self, method, name, query, data):
        from urllib.parse import parse_qs
        q = {k: v[0] for k, v in parse_qs(query, keep_blank_values=True).items()}
        obj = data if isinstance(data, dict) else {}
        ok = Response.json
        match method, name:
            case "GET", "":
                return ok({"endpoints": CONTROL_HELP})
            case "GET", "requests":
                since = int(q.get("since", 0))
                recs = [r for r in self.find(q.get("method"), q.get("path"), q.get("prefix"))
                        if r["seq"] > since]
                return ok([self.record_json(r) for r in recs])
            case "POST", "reset":
                self.reset(bool(obj.get("state", False)))
                return ok({"reset": True, "state": bool(obj.get("state", False))})
            case "POST", "inject":
                items = data if isinstance(data, list) else [data]
                checked = [check_fault(f) for f in items]   # all or nothing
                ids = [self.inject(f) for f in checked]
                return ok({"ids": ids, "id": ids[0] if len(ids) == 1 else None})
            case "GET", "faults":
                return ok(self.faults)
            case "POST", "setup-link":
                return ok(self.mint_setup_link(**obj), 201)
            case "POST", "comments":
                return ok({"comment": self.add_comment(**obj)}, 201)
            case "POST", "keys":
                rec = self.add_key(**obj)
                return ok({k: rec[k] for k in ("key", "label", "prefix", "files",
                                               "document_bytes", "tier", "scope")}, 201)
            case "POST", "documents":
                meta = dict(obj)
                files = meta.pop("files", None) or {}
                for rel, b64 in (meta.pop("files_base64", None) or {}).items():
                    files[rel] = base64.b64decode(b64)
                return ok(self.add_document(files or None, meta.pop("id", None), **meta), 201)
            case "POST", "views":
                count = int(obj.pop("count", 1))
                views = [self.add_view(**obj) for _ in range(count)]
                return ok({"views": views}, 201)
            case "POST", "clock":
                if "offset" in obj:
                    with self.service.lock:
                        self.service.clock_offset = float(obj["offset"])
                now = self.advance(float(obj.get("advance", 0)))
                return ok({"now": now, "offset": self.service.clock_offset})
            case "GET", "state":
                return ok(self.state())
        raise ApiError(404, "not_found", f"No control endpoint {method} /_standin/{name}")


# ----------------------------------------------------------------------- main

def main(argv=None):
    ap = argparse.ArgumentParser(description="Local stand-in of the folivane service.")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    ap.add_argument("--key", default="test-key", help="the API key that is accepted at start")
    ap.add_argument("--port-file", help="write the chosen port number to this file when ready")
    ap.add_argument("--verbose", action="store_true", help="log every request on stderr")
    args = ap.parse_args(argv)
    try:
        s = StandIn(port=args.port, key=args.key, verbose=args.verbose).start()
    except OSError as e:
        print(f"standin: cannot listen on 127.0.0.1:{args.port}: {e}", file=sys.stderr)
        return 1
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: done.set())
    if args.port_file:
        tmp = f"{args.port_file}.{os.getpid()}.tmp"
        with open(tmp, "w") as fh:
            fh.write(f"{s.port}\n")
        os.replace(tmp, args.port_file)
    print(s.url, flush=True)
    try:
        while not done.wait(0.5):
            pass
    finally:
        s.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

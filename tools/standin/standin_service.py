"""The service behaviour of the stand-in: accounts, documents, versions, links,
views, reviews and the catalogue, all in memory.

`Service.handle(request)` takes a parsed `Request` and returns a `Response`; it
never touches sockets. Every answer body is JSON except the pages, the public
assets and the bundle archive.
"""

import hashlib
import io
import json
import re
import secrets
import tarfile
import threading
import unicodedata
from datetime import date, datetime, timedelta, timezone

import standin_catalogue as cat
from standin_generated import generated_files, is_generated, tar_size, tar_stream

DEFAULT_FILES = 100
DEFAULT_DOCUMENT_BYTES = 10485760
DEFAULT_LINK_TTL = timedelta(days=14)
PURGE_DELAY = timedelta(days=30)
PREVIEW_TTL = timedelta(minutes=15)
SETUP_TTL = timedelta(minutes=30)
MAX_JSON_INT = 2**53 - 1
VISIBILITIES = ("public", "link", "private")
STATUS_CODES = {
    400: "validation", 401: "unauthorized", 403: "forbidden", 404: "not_found",
    405: "method_not_allowed", 409: "conflict", 410: "gone", 411: "length_required",
    413: "payload_too_large", 414: "uri_too_long", 415: "unsupported_media_type",
    422: "validation", 431: "headers_too_large",
    429: "rate_limited", 500: "internal", 501: "not_implemented", 502: "bad_gateway",
    503: "unavailable", 504: "gateway_timeout",
}


def code_for_status(status):
    return STATUS_CODES.get(status, "http_error")


def iso(dt):
    return None if dt is None else dt.strftime("%Y-%m-%dT%H:%M:%SZ")


def mint(prefix):
    return prefix + secrets.token_hex(5)


class ApiError(Exception):
    def __init__(self, status, code, message, headers=None):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message
        self.headers = headers or []


def bad(message, status=400):
    return ApiError(status, "validation", message)


def not_found(what):
    return ApiError(404, "not_found", f"{what} not found")


class Response:
    def __init__(self, status=200, body=b"", content_type=None, headers=None):
        self.status = status
        self.body = body
        self.headers = list(headers or [])
        if content_type:
            self.headers.insert(0, ("Content-Type", content_type))

    @classmethod
    def json(cls, obj, status=200, headers=None):
        body = json.dumps(obj, ensure_ascii=False).encode("utf-8")
        return cls(status, body, "application/json", headers)

    @classmethod
    def error(cls, status, code, message, headers=None):
        return cls.json({"error": {"code": code, "message": message}}, status, headers)


class Request:
    """A received request as the service sees it."""

    def __init__(self, method, path, query, headers, body=b"", parts=None,
                 multipart_error=None, client="127.0.0.1"):
        from urllib.parse import parse_qsl, unquote
        self.method = method
        self.path = path                      # raw, percent escapes untouched
        self.segments = [unquote(s, errors="replace") for s in path.split("/")[1:]]
        self.query_pairs = parse_qsl(query or "", keep_blank_values=True)
        self.query = {}
        for k, v in self.query_pairs:
            self.query.setdefault(k, v)
        self.headers = headers                # list of [name, value]
        self.body = body
        self.parts = parts
        self.multipart_error = multipart_error
        self.client = client

    def header(self, name):
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None

    def json_body(self, required=False):
        if not self.body.strip():
            if required:
                raise bad("Request body must be a JSON object")
            return {}
        try:
            value = json.loads(self.body)
        except (ValueError, UnicodeDecodeError):
            raise bad("Request body is not valid JSON")
        if not isinstance(value, dict):
            raise bad("Request body must be a JSON object")
        return value


# ---------------------------------------------------------------- value checks

def _is_int(v):
    """A JSON whole number; 2.0 counts (some writers emit every number as a double)."""
    if isinstance(v, float):
        return v.is_integer()
    return isinstance(v, int) and not isinstance(v, bool)


def want_str(body, name, max_len=None, empty_ok=True):
    v = body[name]
    if not isinstance(v, str):
        raise bad(f"{name} must be a string")
    if not empty_ok and not v.strip():
        raise bad(f"{name} must not be empty", 422)
    if max_len is not None and len(v) > max_len:
        raise bad(f"{name} must have at most {max_len} characters", 422)
    return v


def want_bool(body, name):
    v = body[name]
    if not isinstance(v, bool):
        raise bad(f"{name} must be true or false")
    return v


def want_pos_int(body, name):
    v = body[name]
    if not _is_int(v) or v < 1 or v > MAX_JSON_INT:
        raise bad(f"{name} must be a positive integer")
    return int(v)


def reject_unknown(body, allowed):
    extra = sorted(set(body) - set(allowed))
    if extra:
        raise bad(f"Unknown field: {extra[0]}")


def query_pos_int(req, name, default=None, maximum=None):
    text = req.query.get(name)
    if text is None:
        return default
    if not re.fullmatch(r"\+?[0-9]{1,18}", text) or int(text) < 1:
        raise bad(f"{name} must be a positive integer")
    n = int(text)
    return min(n, maximum) if maximum else n


_SPAN = re.compile(r"(\d{1,18})\s*(s|sec|secs|seconds?|m|min|mins|minutes?|h|hr|hrs|hours?|"
                   r"d|days?|w|wk|wks|weeks?)")
_UNIT = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}


def parse_span(text):
    """'30m' -> 1800 seconds; None when text is not a span."""
    m = _SPAN.fullmatch(text.strip().lower())
    if not m:
        return None
    return int(m.group(1)) * _UNIT[m.group(2)[0]]


def parse_instant(text):
    """An ISO date or date-time -> aware datetime in UTC, or None."""
    t = text.strip()
    try:
        if re.fullmatch(r"\d{4}-\d{2}-\d{2}", t):
            d = date.fromisoformat(t)
            return datetime(d.year, d.month, d.day, tzinfo=timezone.utc)
        dt = datetime.fromisoformat(t.replace("Z", "+00:00").replace("z", "+00:00"))
    except ValueError:
        return None
    if dt.tzinfo is None:
        dt = dt.replace(tzinfo=timezone.utc)
    return dt.astimezone(timezone.utc).replace(microsecond=0)


def parse_expires(text, now):
    """Link expiry: a span ('14d'), 'never' or an ISO instant -> datetime or None."""
    t = text.strip().lower()
    if t in ("never", "none"):
        return None
    span = parse_span(t)
    if span is not None:
        if span == 0:
            raise bad("expires must be a positive duration", 422)
        try:
            return now + timedelta(seconds=span)
        except OverflowError:
            raise bad("expires is too far in the future", 422)
    at = parse_instant(text)
    if at is None:
        raise bad("expires must be a duration such as 30m, 14d or 2w, an ISO date, or never", 422)
    if at <= now:
        raise bad("expires must be in the future", 422)
    return at


_UNSAFE_CHARS = set('<>:"|?*')


def served_path(rel):
    """The path a file is served under, or raise a 422 naming the problem."""
    p = unicodedata.normalize("NFC", rel.replace("\\", "/"))
    while p.startswith("./"):
        p = p[2:]
    problem = None
    if p in ("", "."):
        problem = "empty path"
    elif p.startswith("/"):
        problem = "absolute paths are not allowed"
    elif any(ord(c) < 0x20 or ord(c) == 0x7F for c in p):
        problem = "control characters in path"
    elif any(c in _UNSAFE_CHARS for c in p):
        problem = "characters < > : \" | ? * are not allowed in paths"
    else:
        for seg in p.split("/"):
            if seg == "":
                problem = "empty path segment"
            elif seg in (".", ".."):
                problem = "path traversal segments are not allowed"
            if problem:
                break
    if problem:
        raise bad(f"Invalid file path {rel!r}: {problem}", 422)
    return p


def extension(path):
    name = path.rsplit("/", 1)[-1]
    return name.rsplit(".", 1)[-1].lower() if "." in name else ""


_RANGE = re.compile(r"bytes=(\d*)-(\d*)")


def byte_range(header, size):
    """The one byte range a Range header asks of `size` bytes, as (first, last): None when there
    is no header, or one the service ignores (several ranges, another unit, a malformed one),
    and "unsatisfiable" when it starts past the end."""
    if header is None:
        return None
    m = _RANGE.fullmatch(header.strip())
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":  # the last N bytes
        n = int(m.group(2))
        if n == 0:
            return "unsatisfiable"
        return (max(0, size - n), size - 1) if size else "unsatisfiable"
    first = int(m.group(1))
    if m.group(2) and int(m.group(2)) < first:
        return None
    last = int(m.group(2)) if m.group(2) else size - 1
    if first >= size:
        return "unsatisfiable"
    return first, min(last, size - 1)


_TITLE = re.compile(rb"<title[^>]*>(.*?)</title>", re.I | re.S)
_LOADING_TAG = re.compile(r"<(script|link|img|iframe|source|video|audio|embed|object|track)\b[^>]*>",
                          re.I)
_URL_ATTR = re.compile(r"""\b(?:src|href|data|poster)\s*=\s*["']?([^"'\s>]+)""", re.I)


def page_title(html):
    m = _TITLE.search(html)
    if not m:
        return None
    text = re.sub(r"\s+", " ", m.group(1).decode("utf-8", "replace")).strip()
    return text[:200] or None


def page_warnings(html):
    """Findings about content the page sandbox blocks, as service warnings."""
    text = html.decode("utf-8", "replace")
    out = []
    if re.search(r"<form\b", text, re.I):
        out.append({"code": "form_blocked", "path": "index.html",
                    "message": "Forms cannot be submitted from a published document."})
    if re.search(r"<(iframe|frame)\b", text, re.I):
        out.append({"code": "frame_blocked", "path": "index.html",
                    "message": "Nested frames are blocked in published documents."})
    for tag in _LOADING_TAG.finditer(text):
        for url in _URL_ATTR.findall(tag.group(0)):
            low = url.lower()
            if low.startswith("http://"):
                out.append({"code": "insecure_reference", "path": "index.html",
                            "message": f"{url} is loaded over plain http and will be blocked."})
            elif low.startswith("https://") or low.startswith("//"):
                origin = "https://" + low.split("//", 1)[1].split("/", 1)[0].split("?", 1)[0]
                if origin not in cat.ALLOWED_HOSTS:
                    out.append({"code": "external_blocked", "path": "index.html",
                                "message": f"{origin} is not an allowed origin; bundle the file instead."})
    return out


# ------------------------------------------------------------------ the service

class Service:
    def __init__(self, base_url, key="test-key"):
        self.base_url = base_url          # callable -> "http://127.0.0.1:PORT"
        self.initial_key = key
        self.lock = threading.RLock()
        self.clock_offset = 0.0
        self.reset_state()

    # -- state

    def reset_state(self):
        with self.lock:
            self.clock_offset = 0.0
            self.workspace = {"id": "ws_" + secrets.token_hex(5), "name": "Stand-in workspace",
                              "tier": "free", "created_at": iso(self.now())}
            self.keys = {}
            self.retired_keys = set()
            self.documents = {}
            self.doc_seq = 0
            self.view_seq = 0
            self.link_tokens = {}
            self.preview_tokens = {}
            self.setup_tokens = {}
            self.add_key(self.initial_key, label="default")

    def now(self):
        t = datetime.now(timezone.utc) + timedelta(seconds=self.clock_offset)
        return t.replace(microsecond=0)

    @property
    def url(self):
        return self.base_url()

    def add_key(self, key=None, label="key", files=DEFAULT_FILES,
                document_bytes=DEFAULT_DOCUMENT_BYTES, tier=None, scope="publish"):
        with self.lock:
            key = key or "fvk_" + secrets.token_hex(16)
            if scope not in ("publish", "read"):
                raise bad("scope must be publish or read")
            rec = {
                "key": key, "label": label, "prefix": key[:min(8, len(key) // 2)],
                "created_at": iso(self.now()), "files": files,
                "document_bytes": document_bytes, "tier": tier or self.workspace["tier"],
                "scope": scope,
            }
            self.keys[key] = rec
            self.retired_keys.discard(key)
            return rec

    def key_public(self, rec):
        return {"label": rec["label"], "prefix": rec["prefix"], "created_at": rec["created_at"],
                "scope": rec["scope"]}

    def limits_for(self, rec):
        files = rec["files"] if rec else DEFAULT_FILES
        doc_bytes = rec["document_bytes"] if rec else DEFAULT_DOCUMENT_BYTES
        return {
            "tier": rec["tier"] if rec else "free",
            "authenticated": rec is not None,
            "files": files,
            "document_bytes": doc_bytes,
            "file_bytes": doc_bytes,
            "documents": 500,
            "versions_per_document": 100,
            "links_per_document": 50,
            "content_types": dict(cat.CONTENT_TYPES),
            "allowed_hosts": list(cat.ALLOWED_HOSTS),
        }

    def mint_setup_link(self, label="Connected agent", document_id=None, files=None,
                        document_bytes=None, ttl=None):
        with self.lock:
            token = secrets.token_urlsafe(32)      # 43 characters
            expires = self.now() + (timedelta(seconds=ttl) if ttl is not None else SETUP_TTL)
            self.setup_tokens[token] = {
                "label": label, "document_id": document_id, "expires_at": expires,
                "files": DEFAULT_FILES if files is None else files,
                "document_bytes": DEFAULT_DOCUMENT_BYTES if document_bytes is None else document_bytes,
                "used_at": None,
            }
            return {"link": self.url + "/connect#" + token, "token": token,
                    "expires_at": iso(expires), "label": label, "document_id": document_id}

    # -- auth

    def auth(self, req, required=True):
        value = req.header("Authorization")
        if value is None:
            if required:
                raise ApiError(401, "unauthorized", "Missing API key; send Authorization: Bearer KEY",
                               [("WWW-Authenticate", 'Bearer realm="folivane"')])
            return None
        scheme, _, key = value.strip().partition(" ")
        key = key.strip()
        rec = self.keys.get(key) if scheme.lower() == "bearer" else None
        if rec is None:
            msg = ("API key has been revoked" if key in self.retired_keys
                   else "Invalid API key")
            raise ApiError(401, "unauthorized", msg,
                           [("WWW-Authenticate", 'Bearer realm="folivane", error="invalid_token"')])
        return rec

    def writer(self, req):
        rec = self.auth(req)
        if rec["scope"] != "publish":
            raise ApiError(403, "forbidden", "This key can only read")
        return rec

    # -- representations

    def doc_json(self, d):
        cur = self.version(d, d["current_version"]) if d["current_version"] else None
        base = self.url
        return {
            "id": d["id"], "title": d["title"], "description": d["description"],
            "visibility": d["visibility"], "status": d["status"],
            "current_version": d["current_version"], "version_count": len(d["versions"]),
            "retention": d["retention"], "template": d["template"], "brand": d["brand"],
            "indexable": d["indexable"], "allow_resharing": d["allow_resharing"],
            "annotations": d["annotations"],
            "entry": cur["entry"] if cur else None,
            "files": len(cur["files"]) if cur else 0,
            "bytes": cur["bytes"] if cur else 0,
            "created_at": d["created_at"], "updated_at": d["updated_at"],
            "urls": {"shell": f"{base}/d/{d['id']}", "review": f"{base}/v1/review/{d['id']}",
                     "api": f"{base}/v1/documents/{d['id']}"},
        }

    def version_json(self, d, v):
        return {"number": v["number"], "label": v["label"],
                "current": v["number"] == d["current_version"],
                "created_at": v["created_at"], "bytes": v["bytes"], "files": len(v["files"]),
                "entry": v["entry"], "annotations": v["annotations"]}

    def link_state(self, link):
        if link["revoked_at"]:
            return "revoked"
        if link["expires"] is not None and link["expires"] <= self.now():
            return "expired"
        return "active"

    def link_json(self, d, link):
        views = [v for v in d["views"] if v["link_id"] == link["id"]]
        return {
            "id": link["id"], "document_id": d["id"], "label": link["label"],
            "url": f"{self.url}/l/{link['token']}",
            "token_in_path": link["token_in_path"],
            "expires_at": iso(link["expires"]), "pinned_version": link["pinned_version"],
            "grant_ttl": link["grant_ttl"], "revoked_at": link["revoked_at"],
            "status": self.link_state(link), "views": len(views),
            "last_viewed_at": views[-1]["viewed_at"] if views else None,
            "created_at": link["created_at"],
        }

    def comment_json(self, c):
        return {k: c[k] for k in ("id", "version", "author", "body", "parent_id",
                                  "resolved_at", "created_at")}

    def view_json(self, v):
        return {k: v[k] for k in ("id", "link_id", "viewed_at", "viewer", "version", "source")}

    # -- lookups

    def doc(self, did):
        d = self.documents.get(did)
        if d is None or d["status"] == "deleted":
            raise not_found("Document")
        return d

    def version(self, d, n):
        if 1 <= n <= len(d["versions"]):
            return d["versions"][n - 1]
        return None

    # -- dispatch

    def handle(self, req):
        with self.lock:
            try:
                return self._route(req)
            except ApiError as e:
                return Response.error(e.status, e.code, e.message, e.headers)

    def _route(self, req):
        m, s = req.method, req.segments
        if m == "HEAD":
            m = "GET"

        def allow(*methods):
            if m not in methods:
                raise ApiError(405, "method_not_allowed", f"{req.method} is not allowed here",
                               [("Allow", ", ".join(methods))])

        match s:
            case [""]:
                allow("GET")
                return Response.json({"service": "folivane", "api": self.url + "/v1",
                                      "health": self.url + "/health"})
            case ["health"]:
                allow("GET")
                return Response.json({"status": "ok", "service": "folivane", "version": "2024.6",
                                      "time": iso(self.now()), "region": "local"})
            case ["v1", "me"]:
                allow("GET")
                rec = self.auth(req)
                return Response.json({"workspace": dict(self.workspace), "scope": rec["scope"],
                                      "key": self.key_public(rec),
                                      "limits": {"files": rec["files"],
                                                 "document_bytes": rec["document_bytes"]}})
            case ["v1", "limits"]:
                allow("GET")
                return Response.json(self.limits_for(self.auth(req, required=False)))
            case ["v1", "keys", "rotate"]:
                allow("POST")
                return self.rotate_key(req)
            case ["v1", "enrollments", "redeem"]:
                allow("POST")
                return self.redeem(req)
            case ["v1", "documents"]:
                allow("GET", "POST")
                return self.list_documents(req) if m == "GET" else self.publish(req)
            case ["v1", "documents", did]:
                allow("GET", "PATCH", "DELETE")
                return {"GET": self.get_document, "PATCH": self.patch_document,
                        "DELETE": self.delete_document}[m](req, did)
            case ["v1", "documents", did, "preview-grant"]:
                allow("GET")
                return self.preview_grant(req, did)
            case ["v1", "documents", did, "bundle"]:
                allow("GET")
                return self.bundle(req, did)
            case ["v1", "documents", did, "versions"]:
                allow("GET", "POST")
                return self.list_versions(req, did) if m == "GET" else self.add_version(req, did)
            case ["v1", "documents", did, "versions", n, "activate"]:
                allow("POST")
                return self.activate(req, did, n)
            case ["v1", "documents", did, "links"]:
                allow("GET", "POST")
                return self.list_links(req, did) if m == "GET" else self.create_link(req, did)
            case ["v1", "documents", did, "links", lid]:
                allow("PATCH", "DELETE")
                return self.renew_link(req, did, lid) if m == "PATCH" else self.revoke_link(req, did, lid)
            case ["v1", "documents", did, "views"]:
                allow("GET")
                return self.list_views(req, did)
            case ["v1", "documents", did, "stats"]:
                allow("GET")
                return self.stats(req, did)
            case ["v1", "review", did]:
                allow("GET")
                return self.review(req, did)
            case ["v1", "review", did, "comments", cid]:
                allow("PATCH")
                return self.resolve_comment(req, did, cid)
            case ["v1", "templates"]:
                allow("GET")
                return self.list_templates(req)
            case ["v1", "templates", slug]:
                allow("GET")
                return self.get_template(slug)
            case ["v1", "brands", name]:
                allow("GET")
                if name != "default":
                    raise not_found("Brand")
                return Response.json({"brand": dict(cat.BRAND), "css": cat.BRAND_CSS,
                                      "urls": self.brand_urls()})
            case ["templates", slug, asset]:
                allow("GET")
                return self.template_asset(slug, asset)
            case ["brands", "default", "brand.json"]:
                allow("GET")
                return Response(200, json.dumps(cat.BRAND, indent=2).encode() + b"\n",
                                "application/json; charset=utf-8")
            case ["brands", "default", "brand.css"]:
                allow("GET")
                return Response(200, cat.BRAND_CSS.encode(), "text/css; charset=utf-8")
            case ["guidelines.md"]:
                allow("GET")
                return Response(200, cat.GUIDELINES.encode(), "text/markdown; charset=utf-8")
            case ["d" | "l" | "p", _, *_] if m == "OPTIONS" and (asked := self._preflight(req)):
                return asked
            case ["d", did, *rest]:
                allow("GET")
                return self.serve_shell(req, did, rest)
            case ["l", token, *rest]:
                allow("GET")
                return self.serve_link(req, token, rest)
            case ["p", token, *rest]:
                allow("GET")
                return self.serve_preview(req, token, rest)
        raise ApiError(404, "not_found", "No such endpoint")

    # -- account

    def rotate_key(self, req):
        rec = self.writer(req)
        body = req.json_body()
        reject_unknown(body, ["label"])
        label = want_str(body, "label", 120, empty_ok=False) if "label" in body else rec["label"]
        new = self.add_key(None, label=label, files=rec["files"],
                           document_bytes=rec["document_bytes"], tier=rec["tier"], scope=rec["scope"])
        del self.keys[rec["key"]]
        self.retired_keys.add(rec["key"])
        return Response.json({"key": new["key"], "label": new["label"], "prefix": new["prefix"],
                              "created_at": new["created_at"], "scope": new["scope"],
                              "previous_prefix": rec["prefix"], "revoked_at": iso(self.now()),
                              "workspace": dict(self.workspace)}, 201)

    def redeem(self, req):
        body = req.json_body(required=True)
        token = body.get("token")
        if not isinstance(token, str) or not token:
            raise bad("token must be a non-empty string")
        grant = self.setup_tokens.get(token)
        if grant is None:
            raise ApiError(400, "invalid_token", "Unknown setup token")
        if grant["used_at"] is not None:
            raise ApiError(410, "token_used", "This setup link has already been used")
        if grant["expires_at"] <= self.now():
            raise ApiError(410, "token_expired", "This setup link has expired")
        grant["used_at"] = iso(self.now())
        rec = self.add_key(None, label=grant["label"], files=grant["files"],
                           document_bytes=grant["document_bytes"])
        return Response.json({"key": rec["key"], "label": rec["label"],
                              "document_id": grant["document_id"], "prefix": rec["prefix"],
                              "scope": rec["scope"], "workspace": dict(self.workspace),
                              "created_at": rec["created_at"]}, 201)

    # -- uploads

    def _upload(self, req):
        if req.parts is None:
            raise ApiError(415 if req.multipart_error is None else 400,
                           "validation" if req.multipart_error else "unsupported_media_type",
                           req.multipart_error or "Expected a multipart/form-data body")
        meta, files, served = None, {}, {}
        for p in req.parts:
            name = p["name"]
            if name == "meta":
                if meta is not None:
                    raise bad("Duplicate meta part")
                try:
                    meta = json.loads(p["body"])
                except (ValueError, UnicodeDecodeError):
                    raise bad("The meta part is not valid JSON")
                if not isinstance(meta, dict):
                    raise bad("The meta part must be a JSON object")
            elif name.startswith("file:"):
                rel = name[5:]
                if rel in files:
                    raise bad(f"Duplicate file part {rel!r}")
                sp = served_path(rel)
                if sp in served:
                    raise bad(f"{rel!r} and {served[sp]!r} are served under the same path", 422)
                served[sp] = rel
                files[rel] = p["body"]
            else:
                raise bad(f"Unexpected form field {name!r}")
        if meta is None:
            raise bad("Missing meta part")
        return meta, files

    def _check_bundle(self, files, key):
        if not files:
            raise bad("The bundle has no files", 422)
        for rel in files:
            if extension(rel) not in cat.CONTENT_TYPES:
                raise bad(f"{rel} has a file type that is not served", 422)
        if len(files) > key["files"]:
            raise ApiError(413, "payload_too_large",
                           f"The bundle has {len(files)} files; this key allows {key['files']}")
        total = 0
        for rel, data in files.items():
            if len(data) > key["document_bytes"]:
                raise ApiError(413, "payload_too_large",
                               f"{rel} has {len(data)} bytes; this key allows {key['document_bytes']}")
            total += len(data)
        if total > key["document_bytes"]:
            raise ApiError(413, "payload_too_large",
                           f"The bundle has {total} bytes; this key allows {key['document_bytes']}")
        served = {served_path(r): r for r in files}
        if "index.html" in served:
            entry = served["index.html"]
        else:
            roots = [r for p, r in served.items() if "/" not in p and extension(p) in ("html", "htm")]
            if len(roots) != 1:
                raise bad("The bundle needs index.html at its root (or exactly one .html file)", 422)
            entry = roots[0]
        return entry, total

    def _new_version(self, d, files, entry, total, label, annotations):
        v = {"number": len(d["versions"]) + 1, "label": label, "created_at": iso(self.now()),
             "files": dict(files), "bytes": total, "entry": entry, "annotations": annotations}
        d["versions"].append(v)
        return v

    def _served_files(self, v):
        return {served_path(r): r for r in v["files"]}

    def publish(self, req):
        key = self.writer(req)
        meta, files = self._upload(req)
        return Response.json(self.create_document(key, meta, files), 201)

    def create_document(self, key, meta, files, document_id=None):
        spec = {"title": str, "description": str, "visibility": str, "retention": str,
                "template": str, "brand": str, "label": str, "indexable": bool,
                "allow_resharing": bool, "annotations": bool, "link": dict}
        warnings = []
        for name, value in meta.items():
            if name not in spec:
                warnings.append({"code": "unknown_field", "path": None,
                                 "message": f"Ignored unknown field {name!r}"})
            elif value is not None and not isinstance(value, spec[name]):
                raise bad(f"{name} has the wrong type")
        get = lambda n, default=None: default if meta.get(n) is None else meta[n]
        visibility = get("visibility", "link")
        if visibility not in VISIBILITIES:
            raise bad("visibility must be public, link or private", 422)
        link_req = meta.get("link")
        link_expires = None
        if link_req is not None:
            reject_unknown(link_req, ["label", "expires", "token_in_path"])
            if link_req.get("label") is not None:
                want_str(link_req, "label", 200, empty_ok=False)
            if link_req.get("token_in_path") is not None:
                want_bool(link_req, "token_in_path")
            link_expires = self.now() + DEFAULT_LINK_TTL
            if link_req.get("expires") is not None:
                link_expires = parse_expires(want_str(link_req, "expires"), self.now())
        entry, total = self._check_bundle(files, key)
        template = get("template")
        if template is not None and template not in {t["slug"] for t in cat.TEMPLATES}:
            warnings.append({"code": "unknown_template", "path": None,
                             "message": f"No template named {template!r}; none applied"})
        warnings.extend(page_warnings(files[entry]))
        self.doc_seq += 1
        now = iso(self.now())
        entry_name = entry.rsplit("/", 1)[-1].rsplit(".", 1)[0]
        d = {
            "id": document_id or mint("doc_"), "seq": self.doc_seq,
            "title": get("title") or page_title(files[entry]) or entry_name,
            "description": get("description", ""), "visibility": visibility,
            "retention": get("retention", "forever"), "template": template,
            "brand": get("brand", "default"), "indexable": get("indexable", False),
            "allow_resharing": get("allow_resharing", False),
            "annotations": get("annotations", False), "status": "active",
            "created_at": now, "updated_at": now, "current_version": 1,
            "versions": [], "links": {}, "views": [], "comments": [],
            "deleted_at": None, "purge_at": None,
        }
        v = self._new_version(d, files, entry, total, get("label"), d["annotations"])
        v["activated_at"] = now
        self.documents[d["id"]] = d
        answer = {"document": self.doc_json(d), "version": 1, "published": True,
                  "conflict": False, "warnings": warnings}
        if link_req is not None:
            link = self._make_link(d, link_req.get("label") or "Link", link_expires, None, None,
                                   bool(link_req.get("token_in_path", False)))
            answer["link"] = self.link_json(d, link)
        return answer

    def add_version(self, req, did):
        key = self.writer(req)
        d = self.doc(did)
        meta, files = self._upload(req)
        warnings = []
        for name in meta:
            if name not in ("label", "activate", "base_version", "annotations"):
                warnings.append({"code": "ignored_field", "path": None,
                                 "message": f"{name!r} cannot be changed by a new version; ignored"})
        label = None if meta.get("label") is None else want_str(meta, "label", 200)
        activate = True if meta.get("activate") is None else want_bool(meta, "activate")
        base = None if meta.get("base_version") is None else want_pos_int(meta, "base_version")
        annotations = d["annotations"] if meta.get("annotations") is None else want_bool(meta, "annotations")
        entry, total = self._check_bundle(files, key)
        warnings.extend(page_warnings(files[entry]))
        v = self._new_version(d, files, entry, total, label, annotations)
        conflict = base is not None and base != d["current_version"]
        published = activate and not conflict
        if conflict:
            warnings.append({"code": "version_conflict", "path": None,
                             "message": f"Version {d['current_version']} is current, not {base}; "
                                        f"version {v['number']} was stored but not activated"})
        now = iso(self.now())
        if published:
            d["current_version"] = v["number"]
            v["activated_at"] = now
        d["updated_at"] = now
        return Response.json({"document": self.doc_json(d), "version": v["number"],
                              "published": published, "conflict": conflict,
                              "warnings": warnings}, 200 if conflict else 201)

    # -- documents

    def list_documents(self, req):
        self.auth(req)
        vis = req.query.get("visibility")
        if vis is not None and vis not in VISIBILITIES:
            raise bad("visibility must be public, link or private")
        limit = query_pos_int(req, "limit", 20, 100)
        before = query_pos_int(req, "before")
        cursor = req.query.get("cursor")
        if cursor is not None and cursor != "":
            if not cursor.isdigit() or int(cursor) < 1:
                raise bad("cursor is not valid")
            before = int(cursor) if before is None else min(before, int(cursor))
        docs = sorted((d for d in self.documents.values() if d["status"] != "deleted"),
                      key=lambda d: -d["seq"])
        docs = [d for d in docs if (vis is None or d["visibility"] == vis)
                and (before is None or d["seq"] < before)]
        page = docs[:limit]
        more = len(docs) > limit
        nxt = page[-1]["seq"] if more and page else None
        return Response.json({"documents": [self.doc_json(d) for d in page],
                              "next_cursor": None if nxt is None else str(nxt),
                              "next_before": nxt, "count": len(page)})

    def get_document(self, req, did):
        self.auth(req)
        d = self.doc(did)
        return Response.json({"document": self.doc_json(d), "role": "owner",
                              "permissions": ["read", "write", "share", "delete"]})

    def patch_document(self, req, did):
        self.writer(req)
        d = self.doc(did)
        body = req.json_body(required=True)
        texts = ("title", "description", "visibility", "retention", "template", "brand")
        flags = ("indexable", "allow_resharing")
        reject_unknown(body, texts + flags)
        changes = {}
        for name in texts:
            if name in body:
                changes[name] = want_str(body, name, 2000)
        for name in flags:
            if name in body:
                changes[name] = want_bool(body, name)
        if "visibility" in changes and changes["visibility"] not in VISIBILITIES:
            raise bad("visibility must be public, link or private", 422)
        if "title" in changes and not changes["title"].strip():
            raise bad("title must not be empty", 422)
        if changes:
            d.update(changes)
            d["updated_at"] = iso(self.now())
        return Response.json({"document": self.doc_json(d), "changed": sorted(changes)})

    def delete_document(self, req, did):
        self.writer(req)
        d = self.doc(did)
        now_flag = req.query.get("now")
        if now_flag not in (None, "true", "false", "1", "0"):
            raise bad("now must be true or false")
        purge = now_flag in ("true", "1")
        d["status"] = "deleted"
        d["deleted_at"] = iso(self.now())
        for link in d["links"].values():
            self.link_tokens.pop(link["token"], None)
        if purge:
            del self.documents[did]
            purge_at = None
        else:
            purge_at = iso(self.now() + PURGE_DELAY)
            d["purge_at"] = purge_at
        return Response.json({"deleted": True, "id": did, "purged": purge, "purge_at": purge_at})

    def preview_grant(self, req, did):
        self.auth(req)
        d = self.doc(did)
        n = query_pos_int(req, "version", d["current_version"])
        if self.version(d, n) is None:
            raise not_found(f"Version {n}")
        token = secrets.token_urlsafe(24)
        expires = self.now() + PREVIEW_TTL
        self.preview_tokens[token] = {"document_id": did, "version": n, "expires": expires}
        return Response.json({"url": f"{self.url}/p/{token}", "expires_at": iso(expires),
                              "version": n, "document_id": did,
                              "ttl_seconds": int(PREVIEW_TTL.total_seconds())})

    def bundle(self, req, did):
        self.auth(req)
        d = self.doc(did)
        n = query_pos_int(req, "version", d["current_version"])
        v = self.version(d, n)
        if v is None:
            raise not_found(f"Version {n}")
        mtime = datetime.strptime(v["created_at"], "%Y-%m-%dT%H:%M:%SZ").replace(
            tzinfo=timezone.utc).timestamp()
        headers = [("Content-Disposition", f'attachment; filename="{did}-v{n}.tar"')]
        if is_generated(v["files"]):
            # A large generated version streams; it is never held whole.
            files = dict(v["files"])
            resp = Response(200, b"", "application/x-tar", headers)
            resp.stream = lambda: tar_stream(files, mtime)
            resp.length = tar_size(files, mtime)
            return resp
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
            for rel in sorted(v["files"]):
                data = v["files"][rel]
                info = tarfile.TarInfo(rel)
                info.size, info.mode, info.mtime = len(data), 0o644, int(mtime)
                info.uname = info.gname = "folivane"
                tar.addfile(info, io.BytesIO(data))
        return Response(200, buf.getvalue(), "application/x-tar", headers)

    # -- versions

    def list_versions(self, req, did):
        self.auth(req)
        d = self.doc(did)
        return Response.json({"document_id": did, "current_version": d["current_version"],
                              "versions": [self.version_json(d, v) for v in d["versions"]]})

    def activate(self, req, did, n_text):
        self.writer(req)
        d = self.doc(did)
        if not re.fullmatch(r"[0-9]{1,18}", n_text):
            raise bad("version must be a positive integer")
        body = req.json_body()
        reject_unknown(body, ["base_version"])
        base = want_pos_int(body, "base_version") if body.get("base_version") is not None else None
        v = self.version(d, int(n_text))
        if v is None:
            raise not_found(f"Version {int(n_text)}")
        if base is not None and base != d["current_version"]:
            raise ApiError(409, "version_conflict",
                           f"Version {d['current_version']} is current, not {base}; reload and retry")
        previous = d["current_version"]
        if previous != v["number"]:
            d["current_version"] = v["number"]
            v["activated_at"] = d["updated_at"] = iso(self.now())
        return Response.json({"document": self.doc_json(d), "activated_version": v["number"],
                              "previous_version": previous})

    # -- links

    def _make_link(self, d, label, expires, pin, grant_ttl, token_in_path):
        link = {"id": mint("lnk_"), "label": label, "token": secrets.token_urlsafe(24),
                "expires": expires, "pinned_version": pin, "grant_ttl": grant_ttl,
                "token_in_path": token_in_path, "revoked_at": None,
                "created_at": iso(self.now())}
        d["links"][link["id"]] = link
        self.link_tokens[link["token"]] = (d["id"], link["id"])
        return link

    def _link(self, d, lid):
        link = d["links"].get(lid)
        if link is None:
            raise not_found("Link")
        return link

    def list_links(self, req, did):
        self.auth(req)
        d = self.doc(did)
        return Response.json({"document_id": did,
                              "links": [self.link_json(d, l) for l in d["links"].values()]})

    def create_link(self, req, did):
        self.writer(req)
        d = self.doc(did)
        body = req.json_body()
        reject_unknown(body, ["label", "expires", "pin_version", "grant_ttl", "token_in_path"])
        label = "Link"
        if body.get("label") is not None:
            label = want_str(body, "label", 200, empty_ok=False)
        expires = self.now() + DEFAULT_LINK_TTL
        if body.get("expires") is not None:
            expires = parse_expires(want_str(body, "expires"), self.now())
        pin = None
        if body.get("pin_version") is not None:
            pin = want_pos_int(body, "pin_version")
            if self.version(d, pin) is None:
                raise bad(f"Version {pin} does not exist", 422)
        ttl = body.get("grant_ttl")
        if ttl is not None:
            if not _is_int(ttl) or not 0 <= ttl <= MAX_JSON_INT:
                raise bad("grant_ttl must be a whole number of seconds or null")
            ttl = int(ttl)
        tip = want_bool(body, "token_in_path") if body.get("token_in_path") is not None else False
        link = self._make_link(d, label, expires, pin, ttl, tip)
        return Response.json({"link": self.link_json(d, link)}, 201)

    def renew_link(self, req, did, lid):
        self.writer(req)
        d = self.doc(did)
        link = self._link(d, lid)
        body = req.json_body(required=True)
        reject_unknown(body, ["expires"])
        if "expires" not in body:
            raise bad("expires is required")
        expires = parse_expires(want_str(body, "expires"), self.now())
        if link["revoked_at"]:
            raise ApiError(409, "link_revoked", "A revoked link cannot be renewed")
        link["expires"] = expires
        return Response.json({"link": self.link_json(d, link)})

    def revoke_link(self, req, did, lid):
        self.writer(req)
        d = self.doc(did)
        link = self._link(d, lid)
        if not link["revoked_at"]:
            link["revoked_at"] = iso(self.now())
        return Response.json({"link": self.link_json(d, link), "revoked": True})

    # -- views and statistics

    def record_view(self, d, link, req, viewer=None, viewed_at=None, version=None):
        self.view_seq += 1
        if viewer is None:
            viewer = "vwr_" + hashlib.sha256(req.client.encode()).hexdigest()[:10]
        v = {"id": mint("view_"), "seq": self.view_seq,
             "link_id": link["id"] if link else None,
             "viewed_at": viewed_at or iso(self.now()), "viewer": viewer,
             "version": version or d["current_version"], "source": "link" if link else "shell"}
        d["views"].append(v)
        return v

    def list_views(self, req, did):
        self.auth(req)
        d = self.doc(did)
        link_id = req.query.get("link")
        since = None
        if req.query.get("since") is not None:
            text = req.query["since"]
            span = parse_span(text)
            since = (self.now() - timedelta(seconds=span)) if span is not None else parse_instant(text)
            if since is None:
                raise bad("since must be an ISO date or time, or a span such as 7d")
        limit = query_pos_int(req, "limit", 50, 500)
        before = query_pos_int(req, "before")
        views = [v for v in reversed(d["views"])
                 if (link_id is None or v["link_id"] == link_id)
                 and (since is None or parse_instant(v["viewed_at"]) >= since)
                 and (before is None or v["seq"] < before)]
        page = views[:limit]
        nxt = page[-1]["seq"] if len(views) > limit and page else None
        return Response.json({"document_id": did, "views": [self.view_json(v) for v in page],
                              "next_before": nxt})

    def stats(self, req, did):
        self.auth(req)
        d = self.doc(did)
        views = d["views"]
        links = []
        for link in d["links"].values():
            lj = self.link_json(d, link)
            links.append({"id": lj["id"], "label": lj["label"], "views": lj["views"],
                          "last_viewed_at": lj["last_viewed_at"],
                          "revoked": link["revoked_at"] is not None,
                          "expires_at": lj["expires_at"]})
        return Response.json({
            "document_id": did, "views": len(views),
            "unique_viewers": len({v["viewer"] for v in views}),
            "last_viewed_at": max((v["viewed_at"] for v in views), default=None),
            "shell_views": sum(1 for v in views if v["link_id"] is None),
            "links": links, "generated_at": iso(self.now()),
        })

    # -- review

    def add_comment(self, did, body, author="Reviewer", version=None, parent_id=None,
                    comment_id=None, resolved=False):
        with self.lock:
            d = self.doc(did)
            if not isinstance(body, str):
                raise bad("body must be a string")
            if parent_id is not None and not any(c["id"] == parent_id for c in d["comments"]):
                raise not_found("Parent comment")
            cid = comment_id or mint("cmt_")
            if any(c["id"] == cid for c in d["comments"]):
                raise ApiError(409, "conflict", f"Comment {cid} already exists")
            now = iso(self.now())
            c = {"id": cid, "version": version or d["current_version"], "author": author,
                 "body": body, "parent_id": parent_id, "resolved_at": now if resolved else None,
                 "created_at": now}
            d["comments"].append(c)
            return self.comment_json(c)

    def review(self, req, did):
        self.auth(req)
        d = self.doc(did)
        comments = [self.comment_json(c) for c in d["comments"]]
        return Response.json({"document_id": did, "title": d["title"],
                              "current_version": d["current_version"],
                              "content_url": f"{self.url}/d/{did}", "comments": comments,
                              "open": sum(1 for c in comments if c["resolved_at"] is None)})

    def resolve_comment(self, req, did, cid):
        self.writer(req)
        d = self.doc(did)
        c = next((c for c in d["comments"] if c["id"] == cid), None)
        if c is None:
            raise not_found("Comment")
        body = req.json_body(required=True)
        reject_unknown(body, ["resolved"])
        if "resolved" not in body:
            raise bad("resolved is required")
        resolved = want_bool(body, "resolved")
        if resolved and c["resolved_at"] is None:
            c["resolved_at"] = iso(self.now())
        elif not resolved:
            c["resolved_at"] = None
        return Response.json({"document_id": did, "comment": self.comment_json(c)})

    # -- catalogue

    def template_summary(self, t):
        return {k: t[k] for k in ("slug", "name", "title", "description", "category", "tags")}

    def list_templates(self, req):
        q = (req.query.get("q") or "").strip().lower()
        category = (req.query.get("category") or "").strip().lower()
        found = [t for t in cat.TEMPLATES
                 if (not q or any(q in t[k].lower() for k in ("slug", "name", "title", "description")))
                 and (not category or t["category"].lower() == category)]
        return Response.json({"templates": [self.template_summary(t) for t in found],
                              "categories": sorted({t["category"] for t in cat.TEMPLATES}),
                              "total": len(found)})

    def _template(self, slug):
        t = next((t for t in cat.TEMPLATES if t["slug"] == slug), None)
        if t is None:
            raise not_found("Template")
        return t

    def get_template(self, slug):
        t = self._template(slug)
        base = f"{self.url}/templates/{slug}"
        summary = self.template_summary(t)
        summary["urls"] = {"exemplar": base + "/exemplar.html", "theme": base + "/theme.css",
                           "brief": base + "/brief.md"}
        return Response.json({"template": summary, "brief": cat.template_brief(t),
                              "theme_css": cat.template_theme(t), "brand": "default",
                              "brand_urls": self.brand_urls()})

    def template_asset(self, slug, asset):
        t = self._template(slug)
        if asset == "exemplar.html":
            return Response(200, cat.template_exemplar(t).encode(), "text/html; charset=utf-8")
        if asset == "theme.css":
            return Response(200, cat.template_theme(t).encode(), "text/css; charset=utf-8")
        if asset == "brief.md":
            return Response(200, cat.template_brief(t).encode(), "text/markdown; charset=utf-8")
        raise not_found("Template asset")

    def brand_urls(self):
        return {"json": self.url + "/brands/default/brand.json",
                "css": self.url + "/brands/default/brand.css",
                "guidelines": self.url + "/guidelines.md"}

    # -- pages

    # A page is served under the sandbox's opaque origin, which its requests for its own fonts,
    # module scripts and data carry as "null": a document's files grant that origin alone.
    PAGE_CORS = [("Access-Control-Allow-Origin", "null")]

    def _preflight(self, req):
        """The answer to a browser's question before a read of a document's file with headers of
        the page's own; None when it is not such a question."""
        asked = (req.header("Access-Control-Request-Method") or "").strip()
        if req.header("Origin") is None or asked not in ("GET", "HEAD"):
            return None
        headers = [("Content-Security-Policy", cat.CSP), *cat.DOCUMENT_HEADERS, *self.PAGE_CORS,
                   ("Access-Control-Allow-Methods", "GET, HEAD")]
        names = req.header("Access-Control-Request-Headers")
        if names and re.fullmatch(r"[A-Za-z0-9_, -]+", names):
            headers.append(("Access-Control-Allow-Headers", names))
        return Response(204, b"", None, headers)

    def _page(self, d, v, rest, req=None):
        """Serve the entry page (rest empty) or a bundle file of version v: one byte range of it
        when the request asks for one, as the policy's Accept-Ranges says."""
        sub = "/".join(rest)
        if sub in ("", "index.html"):
            rel = v["entry"]
        else:
            rel = self._served_files(v).get(unicodedata.normalize("NFC", sub))
            if rel is None:
                raise ApiError(404, "not_found", "File not found", list(self.PAGE_CORS))
        ctype = cat.CONTENT_TYPES.get(extension(rel), "application/octet-stream")
        headers = [("Content-Security-Policy", cat.CSP), *self.PAGE_CORS]
        for name, value in cat.DOCUMENT_HEADERS:
            if name == "X-Robots-Tag" and d["indexable"]:
                value = "all"
            headers.append((name, value))
        data = bytes(v["files"][rel])
        wanted = byte_range(req.header("Range") if req else None, len(data))
        if wanted is None:
            return Response(200, data, ctype, headers)
        if wanted == "unsatisfiable":
            return Response(416, b"", None, headers + [("Content-Range", f"bytes */{len(data)}")])
        first, last = wanted
        return Response(206, data[first:last + 1], ctype,
                        headers + [("Content-Range", f"bytes {first}-{last}/{len(data)}")])

    def _viewer(self, req):
        cookie = req.header("Cookie") or ""
        m = re.search(r"(?:^|;\s*)fv_viewer=([A-Za-z0-9_]{1,64})", cookie)
        return m.group(1) if m else None

    def _visit(self, req, d, link, v, rest):
        resp = self._page(d, v, rest, req)
        if not rest or rest == [""]:
            view = self.record_view(d, link, req, self._viewer(req), version=v["number"])
            resp.headers.append(("Set-Cookie", f"fv_viewer={view['viewer']}; Path=/; "
                                               "HttpOnly; SameSite=Lax"))
        return resp

    @staticmethod
    def _below(req):
        """A page's address without its closing slash: the document's relative references
        resolve only below its folder, so the page is answered there."""
        return Response(301, b"", None, [("Location", req.path + "/")])

    def serve_shell(self, req, did, rest):
        d = self.doc(did)
        if not rest:
            return self._below(req)
        return self._visit(req, d, None, self.version(d, d["current_version"]), rest)

    def serve_link(self, req, token, rest):
        found = self.link_tokens.get(token)
        if found is None or found[0] not in self.documents:
            raise not_found("Link")
        d = self.doc(found[0])
        link = d["links"][found[1]]
        state = self.link_state(link)
        if state != "active":
            raise ApiError(410, "link_" + state, f"This link has been {state}")
        if not rest:
            return self._below(req)
        v = self.version(d, link["pinned_version"] or d["current_version"])
        return self._visit(req, d, link, v, rest)

    def serve_preview(self, req, token, rest):
        grant = self.preview_tokens.get(token)
        if grant is None:
            raise not_found("Preview")
        if grant["expires"] <= self.now():
            raise ApiError(410, "grant_expired", "This preview grant has expired")
        if not rest:
            # The page's relative references resolve inside the preview only below a folder.
            return Response(301, b"", None, [("Location", f"/p/{token}/")])
        d = self.doc(grant["document_id"])
        return self._page(d, self.version(d, grant["version"]), rest, req)

    # -- seeding (control API)

    def seed_document(self, files, document_id=None, generated=None, **meta):
        """Create a document directly from {rel: bytes | str}, without key limits; with
        `generated` {"files": N, "file_bytes": B} its files are the generated ones instead.
        Returns the same answer as a publish."""
        if generated is not None:
            files = generated_files(int(generated["files"]), int(generated["file_bytes"]))
        with self.lock:
            if document_id is not None and document_id in self.documents:
                raise ApiError(409, "conflict", f"Document {document_id} already exists")
            files = {rel: data.encode() if isinstance(data, str) else data
                     for rel, data in files.items()}
            for rel in files:
                served_path(rel)
            unlimited = {"files": 1 << 30, "document_bytes": 1 << 50}
            return self.create_document(unlimited, meta, files, document_id)

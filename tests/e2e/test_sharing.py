"""Sharing, review and insight commands against the stand-in: the exact request of each
command (method, raw path, raw query, body bytes) and what it prints."""

import json

import pytest

from conftest import KEY, CLI_AGENT


def header(rec, name):
    values = [v for k, v in rec["headers"] if k.lower() == name.lower()]
    return values[0] if values else None


def error_line(code, message):
    return f"error {code}: {message}\n"


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True).encode()


@pytest.fixture
def doc(service):
    """A published document with one version; the recorded requests start empty."""
    answer = service.add_document(document_id="doc_share", title="Shared")
    service.reset()
    return answer["document"]["id"]


@pytest.fixture
def cli(run, service):
    """The program with the stand-in's URL and a valid key in the environment."""
    return lambda *args, **kw: run(*args, url=service.url, key=KEY, **kw)


def only_request(service):
    reqs = service.requests
    assert len(reqs) == 1, reqs
    return reqs[0]


def check_request(req, method, path, query="", body=None):
    assert (req["method"], req["path"], req["query"]) == (method, path, query)
    if body is None:
        assert req["body"] == b""
        assert header(req, "Content-Type") is None
    else:
        assert req["body"] == body
        assert header(req, "Content-Type") == "application/json"
    assert header(req, "Authorization") == "Bearer " + KEY
    assert header(req, "User-Agent") == CLI_AGENT


# --------------------------------------------------------------------------------- link

LINK_BODIES = [
    ([], {"label": "Link"}),
    (["--link", "Audience"], {"label": "Audience"}),
    (["--label", "A", "--link", "B"], {"label": "A"}),
    (["--label", ""], {"label": ""}),
    (["--expires", "14d", "--pin", "1", "--grant-ttl", "24H", "--path-token"],
     {"label": "Link", "expires": "14d", "pin_version": 1, "grant_ttl": 86400,
      "token_in_path": True}),
    (["--expires", "never"], {"label": "Link", "expires": "never"}),
    (["--pin", "+1"], {"label": "Link", "pin_version": 1}),
    (["--grant-ttl", "never"], {"label": "Link", "grant_ttl": None}),
    (["--grant-ttl", "NONE"], {"label": "Link", "grant_ttl": None}),
    (["--grant-ttl", "0"], {"label": "Link", "grant_ttl": None}),
    (["--grant-ttl", "0s"], {"label": "Link", "grant_ttl": 0}),
    (["--grant-ttl", " 2 weeks "], {"label": "Link", "grant_ttl": 1209600}),
    (["--grant-ttl", "2weeks"], {"label": "Link", "grant_ttl": 1209600}),
    (["--grant-ttl", "30 min"], {"label": "Link", "grant_ttl": 1800}),
    (["--grant-ttl", "104249991374d"], {"label": "Link", "grant_ttl": 104249991374 * 86400}),
]


@pytest.mark.parametrize("args,body", LINK_BODIES, ids=[" ".join(a) or "none" for a, _ in LINK_BODIES])
def test_link_sends_the_options_as_typed(cli, service, doc, args, body):
    r = cli("link", doc, *args)
    req = only_request(service)
    check_request(req, "POST", f"/v1/documents/{doc}/links", body=compact(body))
    if body.get("label") == "":
        # The service refuses an empty label; its refusal reaches the user.
        assert (r.code, r.stdout) == (2, ""), r
        return
    assert (r.code, r.err) == (0, b""), r
    link = r.json()["link"]
    assert link["document_id"] == doc
    assert link["grant_ttl"] == body.get("grant_ttl")
    assert link["token_in_path"] is body.get("token_in_path", False)


LINK_REFUSALS = [
    (["--pin", "0"], "--pin must be a positive integer"),
    (["--pin", "-1"], "--pin must be a positive integer"),
    (["--pin", "1.0"], "--pin must be a positive integer"),
    (["--pin", ""], "--pin must be a positive integer"),
    (["--grant-ttl", "1.5h"], "Invalid duration; use 30m, 24h, 14d, 2w, or never"),
    (["--grant-ttl", "-5m"], "Invalid duration; use 30m, 24h, 14d, 2w, or never"),
    (["--grant-ttl", "3mo"], "Invalid duration; use 30m, 24h, 14d, 2w, or never"),
    (["--grant-ttl", "10"], "Invalid duration; use 30m, 24h, 14d, 2w, or never"),
    (["--grant-ttl", ""], "Invalid duration; use 30m, 24h, 14d, 2w, or never"),
    (["--grant-ttl", "104249991375d"], "Duration is too large"),
    (["--grant-ttl", "12345678901234567890s"], "Duration is too large"),
    # The pin is judged before the span.
    (["--pin", "0", "--grant-ttl", "3mo"], "--pin must be a positive integer"),
]


@pytest.mark.parametrize("args,message", LINK_REFUSALS, ids=[" ".join(a) for a, _ in LINK_REFUSALS])
def test_link_refuses_bad_options_before_any_request(cli, service, doc, args, message):
    r = cli("link", doc, *args)
    assert (r.code, r.stdout, r.stderr) == (2, "", error_line("usage", message))
    assert service.requests == []


def test_link_to_a_missing_version_or_document(cli, service, doc):
    missing_version = cli("link", doc, "--pin", "9")
    assert missing_version.code == 2 and "Version 9 does not exist" in missing_version.stderr
    missing_doc = cli("link", "no such/doc")
    assert (missing_doc.code, missing_doc.stderr) == (5, error_line("not_found",
                                                                    "Document not found"))
    assert service.requests[-1]["path"] == "/v1/documents/no%20such%2Fdoc/links"


def test_link_needs_exactly_one_identifier(cli, service, doc):
    for args in (["link"], ["link", doc, "extra"]):
        r = cli(*args)
        assert (r.code, r.stderr) == (2, error_line(
            "usage", "Wrong number of arguments; run folivane --help"))
    assert service.requests == []


# ------------------------------------------------------------------ links, renew, revoke

def make_link(service, doc):
    with service.service.lock:
        d = service.service.doc(doc)
        link = service.service._make_link(d, "Board", None, None, None, False)
    service.reset()
    return link["id"]


def test_links_prints_the_answer(cli, service, doc):
    lid = make_link(service, doc)
    r = cli("links", doc)
    assert r.code == 0, r
    check_request(only_request(service), "GET", f"/v1/documents/{doc}/links")
    out = r.json()
    assert out["document_id"] == doc
    assert [link["id"] for link in out["links"]] == [lid]


def test_renew_sends_the_expiry_as_typed(cli, service, doc):
    lid = make_link(service, doc)
    r = cli("renew", doc, lid, "--expires", "30d")
    assert r.code == 0, r
    check_request(only_request(service), "PATCH", f"/v1/documents/{doc}/links/{lid}",
                  body=b'{"expires":"30d"}')
    assert r.json()["link"]["id"] == lid


def test_renew_sends_an_empty_expiry(cli, service, doc):
    lid = make_link(service, doc)
    r = cli("renew", doc, lid, "--expires=")
    check_request(only_request(service), "PATCH", f"/v1/documents/{doc}/links/{lid}",
                  body=b'{"expires":""}')
    assert r.code == 2, r


def test_renew_needs_expires_after_the_argument_count(cli, service, doc):
    lid = make_link(service, doc)
    missing = cli("renew", doc, lid)
    assert (missing.code, missing.stderr) == (2, error_line("usage", "renew needs --expires"))
    short = cli("renew", doc)
    assert (short.code, short.stderr) == (2, error_line(
        "usage", "Wrong number of arguments; run folivane --help"))
    assert service.requests == []


def test_revoke_sends_no_body(cli, service, doc):
    lid = make_link(service, doc)
    r = cli("revoke", doc, lid)
    assert r.code == 0, r
    check_request(only_request(service), "DELETE", f"/v1/documents/{doc}/links/{lid}")
    assert r.json()["revoked"] is True
    assert r.json()["link"]["revoked_at"]


def test_revoke_an_unknown_link(cli, service, doc):
    r = cli("revoke", doc, "lnk/../x")
    assert (r.code, r.stderr) == (5, error_line("not_found", "Link not found"))
    assert only_request(service)["path"] == f"/v1/documents/{doc}/links/lnk%2F..%2Fx"


# ------------------------------------------------------------------- comments, resolve

def test_comments_drops_content_url_only_at_the_top(cli, service, doc):
    service.add_comment(doc, "Tighten the intro <please>", id="cmt_1")
    service.inject(path=f"/v1/review/{doc}", body_json={
        "content_url": "http://x/d", "comments": [{"id": "c", "content_url": "kept"}],
        "nested": {"content_url": "kept"}, "open": 1})
    injected = cli("comments", doc)
    assert injected.code == 0, injected
    assert injected.json() == {"comments": [{"id": "c", "content_url": "kept"}],
                               "nested": {"content_url": "kept"}, "open": 1}
    service.reset()
    r = cli("comments", doc)
    assert r.code == 0, r
    check_request(only_request(service), "GET", f"/v1/review/{doc}")
    out = r.json()
    assert "content_url" not in out
    assert out["document_id"] == doc
    assert [c["id"] for c in out["comments"]] == ["cmt_1"]
    assert "<please>" in r.stdout  # results are printed without HTML escapes


@pytest.mark.parametrize("args,resolved", [([], True), (["--reopen"], False)])
def test_resolve_sends_the_state(cli, service, doc, args, resolved):
    service.add_comment(doc, "Fix the chart", id="cmt_7", resolved=not resolved)
    r = cli("resolve", doc, "cmt_7", *args)
    assert r.code == 0, r
    check_request(only_request(service), "PATCH", f"/v1/review/{doc}/comments/cmt_7",
                  body=compact({"resolved": resolved}))
    assert (r.json()["comment"]["resolved_at"] is None) is not resolved


# ----------------------------------------------------------------------- views, stats

VIEW_QUERIES = [
    ([], ""),
    (["--since", "2024-01-01", "--limit", "50"], "limit=50&since=2024-01-01"),
    (["--before", "3", "--limit", "+2"], "before=3&limit=%2B2"),
    (["--since", "7 d"], "since=7+d"),
]


@pytest.mark.parametrize("args,query", VIEW_QUERIES, ids=[q or "none" for _, q in VIEW_QUERIES])
def test_views_sends_the_query_as_typed(cli, service, doc, args, query):
    service.add_view(doc)
    service.reset()
    r = cli("views", doc, *args)
    check_request(only_request(service), "GET", f"/v1/documents/{doc}/views", query=query)
    assert r.code == 0, r
    assert r.json()["document_id"] == doc


def test_views_filters_by_link(cli, service, doc):
    lid = make_link(service, doc)
    service.add_view(doc, link_id=lid)
    service.add_view(doc)
    service.reset()
    r = cli("views", doc, "--link", lid)
    assert r.code == 0, r
    check_request(only_request(service), "GET", f"/v1/documents/{doc}/views", query=f"link={lid}")
    assert [v["link_id"] for v in r.json()["views"]] == [lid]


@pytest.mark.parametrize("args,message", [
    (["--limit", "0"], "--limit must be a positive integer"),
    (["--limit", "-5"], "--limit must be a positive integer"),
    (["--before", "x"], "--before must be a positive integer"),
    (["--before", "x", "--limit", "0"], "--limit must be a positive integer"),
    (["--limit", "99999999999999999999"], "--limit must be a positive integer"),
])
def test_views_checks_limit_then_before(cli, service, doc, args, message):
    r = cli("views", doc, *args)
    assert (r.code, r.stdout, r.stderr) == (2, "", error_line("usage", message))
    assert service.requests == []


def test_stats_prints_the_answer(cli, service, doc):
    lid = make_link(service, doc)
    service.add_view(doc, link_id=lid, viewer="v1")
    service.add_view(doc, viewer="v2")
    service.reset()
    r = cli("stats", doc)
    assert r.code == 0, r
    check_request(only_request(service), "GET", f"/v1/documents/{doc}/stats")
    out = r.json()
    assert (out["document_id"], out["views"], out["unique_viewers"]) == (doc, 2, 2)
    assert [link["id"] for link in out["links"]] == [lid]


# --------------------------------------------------------------------- shared behaviour

@pytest.mark.parametrize("args", [
    ["link", "d"], ["links", "d"], ["renew", "d", "l", "--expires", "1d"], ["revoke", "d", "l"],
    ["comments", "d"], ["resolve", "d", "c"], ["views", "d"], ["stats", "d"],
    ["stats"],  # the key is demanded before the argument count
])
def test_sharing_commands_need_a_key(run, service, args):
    r = run(*args, url=service.url)
    assert (r.code, r.stdout, r.stderr) == (3, "", error_line(
        "authentication", "No API key. Set FOLIVANE_API_KEY or run folivane init --key-stdin"))
    assert service.requests == []


def test_unknown_document_is_not_found(cli, service):
    r = cli("stats", "doc_missing", "--json")
    assert r.code == 5
    assert json.loads(r.err) == {"error": {"code": "not_found", "message": "Document not found"}}

"""The eight MCP tools against the stand-in service: what each sends, what each returns, and how
failures come back as error results."""

import json
import os
from urllib.parse import parse_qsl

import pytest

from test_mcp_protocol import UA, mcp  # noqa: F401  (the session fixture)

DOC_FIELDS = {"id", "title", "visibility", "status", "current_version", "updated_at"}
LIMITS_SOURCE = "free-tier offline defaults; publishing checks current account limits"


def query(rec):
    return parse_qsl(rec["query"], keep_blank_values=True)


def tool_requests(service):
    got = service.requests
    assert all(dict(r["headers"]).get("User-Agent") == UA for r in got)
    return got


def error(code, message):
    return {"error": {"code": code, "message": message}}


def page(tmp_path, name="page.html", html="<!doctype html><title>T</title><p>x</p>"):
    p = tmp_path / name
    p.write_text(html)
    return p


# ----------------------------------------------------------------------------- catalogue

def test_catalog_brand_and_guidelines(mcp, service):
    s = mcp()
    brand, is_error = s.call("folivane_catalog", {"kind": "brand"})
    assert (is_error, brand) == (False, {"urls": {"json": service.url + "/brands/default/brand.json",
                                                  "css": service.url + "/brands/default/brand.css"}})
    assert service.requests == []
    guide, is_error = s.call("folivane_catalog", {"kind": "guidelines"})
    assert is_error is False
    assert guide == {"url": service.url + "/guidelines.md",
                     "rules": ["Use relative asset paths.",
                               "Bundle assets; only allowlisted CDNs may load externally.",
                               "No forms, nested frames, or external network requests."],
                     "limits": {"document_bytes": 10485760, "files": 100}}
    assert [(r["method"], r["path"]) for r in tool_requests(service)] == [("GET", "/v1/limits")]


def test_brand_urls_follow_the_url_option(mcp, service):
    s = mcp(url=service.url + "/")
    brand, _ = s.call("folivane_catalog", {"kind": "brand"})
    assert brand["urls"]["json"] == service.url + "/brands/default/brand.json"


def test_catalog_templates_are_searched_remotely_and_paged_locally(mcp, service):
    s = mcp()
    first, is_error = s.call("folivane_catalog", {"kind": "templates", "limit": 3})
    assert is_error is False
    assert [t["slug"] for t in first["items"]] == ["report", "briefing", "invoice"]
    assert set(first["items"][0]) == {"slug", "name", "title", "description", "category"}
    assert first["next_offset"] == 3
    rest, _ = s.call("folivane_catalog", {"kind": "templates", "offset": 3, "limit": 3})
    assert ([t["slug"] for t in rest["items"]], rest["next_offset"]) == (["slides"], None)
    beyond, _ = s.call("folivane_catalog", {"kind": "templates", "offset": 50})
    assert beyond == {"items": [], "next_offset": None}
    found, _ = s.call("folivane_catalog", {"kind": "templates", "query": "invoice bill"})
    assert [query(r) for r in tool_requests(service)] == [
        [("q", "")], [("q", "")], [("q", "")], [("q", "invoice bill")]]
    assert found["items"] == []


def test_catalog_template_needs_a_slug(mcp, service):
    s = mcp()
    for args in ({"kind": "template"}, {"kind": "template", "slug": ""}):
        got, is_error = s.call("folivane_catalog", args)
        assert (is_error, got) == (True, error("missing_argument", "slug is required for this action"))
    assert service.requests == []
    got, is_error = s.call("folivane_catalog", {"kind": "template", "slug": "slides"})
    assert is_error is False
    assert got["template"]["slug"] == "slides"
    assert set(got["template"]) == {"slug", "name", "title", "description", "category", "urls"}
    missing, is_error = s.call("folivane_catalog", {"kind": "template", "slug": "a/b c"})
    assert (is_error, missing) == (True, error("not_found", "Template not found"))
    assert service.requests[-1]["path"] == "/v1/templates/a%2Fb%20c"


# ----------------------------------------------------------------------------- documents

def test_documents_list_uses_the_service_cursor(mcp, service):
    for i in range(3):
        service.add_document(title=f"Doc {i}")
    s = mcp()
    listed, is_error = s.call("folivane_documents")
    assert is_error is False
    assert [d["title"] for d in listed["items"]] == ["Doc 2", "Doc 1", "Doc 0"]
    assert all(set(d) == DOC_FIELDS for d in listed["items"])
    assert listed["next_before"] is None
    two, _ = s.call("folivane_documents", {"limit": 2})
    assert len(two["items"]) == 2 and two["next_before"] is not None
    rest, _ = s.call("folivane_documents", {"before": two["next_before"]})
    assert [d["title"] for d in rest["items"]] == ["Doc 0"]
    s.call("folivane_documents", {"before": ""})
    assert [sorted(query(r)) for r in tool_requests(service)] == [
        [("limit", "10")], [("limit", "2")], [("cursor", two["next_before"]), ("limit", "10")],
        [("cursor", ""), ("limit", "10")]]


def test_documents_inspects_one_document(mcp, service):
    d = service.add_document(title="Quarterly", visibility="public")["document"]
    s = mcp()
    got, is_error = s.call("folivane_documents", {"document_id": d["id"]})
    assert is_error is False
    assert got == {"document": {k: d[k] for k in DOC_FIELDS}, "url": d["urls"]["shell"],
                   "role": "owner"}
    # Members the answer lacks: no shell URL and no role become null.
    service.inject(path="/v1/documents/doc_x", body={"document": {"id": "doc_x", "urls": {}}})
    got, _ = s.call("folivane_documents", {"document_id": "doc_x"})
    assert got == {"document": {"id": "doc_x"}, "url": None, "role": None}
    missing, is_error = s.call("folivane_documents", {"document_id": "doc_none"})
    assert (is_error, missing) == (True, error("not_found", "Document not found"))


# ----------------------------------------------------------------------------- activity, versions

def test_activity_pages_links_and_keeps_totals(mcp, service):
    d = service.add_document()["document"]
    s = mcp()
    for i in range(3):
        s.call("folivane_links", {"action": "create", "document_id": d["id"], "label": f"L{i}"})
    service.add_view(d["id"], viewer="a")
    service.add_view(d["id"], viewer="b")
    got, is_error = s.call("folivane_activity", {"document_id": d["id"], "offset": 1, "limit": 1})
    assert is_error is False
    assert (got["document_id"], got["views"], got["unique_viewers"]) == (d["id"], 2, 2)
    assert got["last_viewed_at"] is not None
    assert got["links"]["next_offset"] == 2
    assert [set(x) for x in got["links"]["items"]] == [{"id", "label", "views", "last_viewed_at", "revoked"}]
    assert got["links"]["items"][0]["label"] == "L1"
    assert set(got) == {"document_id", "views", "unique_viewers", "last_viewed_at", "links"}


def test_versions_list_and_activate(mcp, service, tmp_path):
    d = service.add_document()["document"]
    s = mcp()
    p = page(tmp_path)
    for label in ("two", "three"):
        r, is_error = s.call("folivane_publish", {"path": str(p), "document_id": d["id"],
                                                  "base_version": 99, "label": label})
        assert is_error is False and r["conflict"] is True
    listed, is_error = s.call("folivane_versions", {"action": "list", "document_id": d["id"], "limit": 2})
    assert is_error is False
    assert [v["number"] for v in listed["items"]] == [1, 2] and listed["next_offset"] == 2
    assert set(listed["items"][0]) == {"number", "label", "current", "created_at", "bytes"}

    service.reset()
    for args, name in (({}, "version"), ({"base_version": 1}, "version"), ({"version": 3}, "base_version")):
        got, is_error = s.call("folivane_versions", {"action": "activate", "document_id": d["id"], **args})
        assert (is_error, got) == (True, error("missing_argument", f"{name} is required for this action"))
    assert service.requests == []
    got, is_error = s.call("folivane_versions", {"action": "activate", "document_id": d["id"],
                                                 "version": 3.0, "base_version": 1})
    assert is_error is False
    assert got == {"document": {**{k: got["document"][k] for k in DOC_FIELDS}}}
    assert got["document"]["current_version"] == 3
    (rec,) = tool_requests(service)
    assert (rec["method"], rec["path"], rec["json"]) == (
        "POST", f"/v1/documents/{d['id']}/versions/3/activate", {"base_version": 1})
    stale, is_error = s.call("folivane_versions", {"action": "activate", "document_id": d["id"],
                                                   "version": 2, "base_version": 1})
    assert is_error is True and stale["error"]["code"] == "version_conflict"


# ----------------------------------------------------------------------------- links

def test_links_create_list_and_revoke(mcp, service):
    d = service.add_document()["document"]
    s = mcp()
    plain, is_error = s.call("folivane_links", {"action": "create", "document_id": d["id"]})
    assert is_error is False
    assert set(plain["link"]) == {"id", "label", "url", "expires_at"}
    named, _ = s.call("folivane_links", {"action": "create", "document_id": d["id"],
                                         "label": "Review", "expires": "7d"})
    assert named["link"]["label"] == "Review"
    assert [r["json"] for r in service.find(method="POST")] == [{}, {"label": "Review", "expires": "7d"}]

    got, is_error = s.call("folivane_links", {"action": "revoke", "document_id": d["id"]})
    assert (is_error, got) == (True, error("missing_argument", "link_id is required for this action"))
    assert service.find(method="DELETE") == []

    listed, _ = s.call("folivane_links", {"action": "list", "document_id": d["id"],
                                          "link_id": "ignored", "label": "x", "expires": "1d"})
    assert [x["id"] for x in listed["items"]] == [plain["link"]["id"], named["link"]["id"]]
    assert set(listed["items"][0]) == {"id", "label", "expires_at", "revoked_at", "pinned_version", "views"}
    assert listed["next_offset"] is None

    revoked, is_error = s.call("folivane_links", {"action": "revoke", "document_id": d["id"],
                                                  "link_id": plain["link"]["id"]})
    assert is_error is False
    assert set(revoked["link"]) == {"id", "revoked_at"} and revoked["link"]["revoked_at"]
    assert service.find(method="DELETE")[0]["path"] == f"/v1/documents/{d['id']}/links/{plain['link']['id']}"


# ----------------------------------------------------------------------------- reviews

def test_review_previews_are_180_characters(mcp, service):
    d = service.add_document()["document"]
    service.add_comment(d["id"], "a" * 180, id="c180")
    service.add_comment(d["id"], "b" * 181, id="c181")
    service.add_comment(d["id"], "\U0001F600" * 181, id="astral")
    s = mcp()
    got, is_error = s.call("folivane_reviews", {"action": "list", "document_id": d["id"]})
    assert is_error is False
    assert got["untrusted_reviewer_text"] is True and got["next_offset"] is None
    items = {c["id"]: c for c in got["items"]}
    assert (items["c180"]["preview"], items["c180"]["truncated"]) == ("a" * 180, False)
    assert (items["c181"]["preview"], items["c181"]["truncated"]) == ("b" * 180, True)
    assert (items["astral"]["preview"], items["astral"]["truncated"]) == ("\U0001F600" * 180, True)
    assert set(items["c180"]) == {"id", "version", "author", "preview", "truncated",
                                  "resolved_at", "parent_id"}


def test_review_reading_in_pages_of_2000_characters(mcp, service):
    d = service.add_document()["document"]
    body = "".join(chr(0x41 + i % 26) for i in range(4499)) + "\U0001F600"
    service.add_comment(d["id"], body, id="long")
    s = mcp()
    for offset, want, nxt in ((0, body[:2000], 2000), (2000, body[2000:4000], 4000),
                              (4000, body[4000:], None), (4500, "", None), (10000, "", None)):
        got, is_error = s.call("folivane_reviews", {"action": "read", "document_id": d["id"],
                                                    "comment_id": "long", "text_offset": offset})
        assert is_error is False
        assert got["untrusted_reviewer_text"] is True
        assert (got["comment"]["body"], got["next_text_offset"]) == (want, nxt), offset
        assert set(got["comment"]) == {"id", "version", "author", "resolved_at", "parent_id", "body"}


def test_review_reading_failures(mcp, service):
    d = service.add_document()["document"]
    s = mcp()
    got, is_error = s.call("folivane_reviews", {"action": "read", "document_id": d["id"],
                                                "comment_id": "nope"})
    assert (is_error, got) == (True, error("not_found", "Comment not found"))
    got, is_error = s.call("folivane_reviews", {"action": "read", "document_id": d["id"]})
    assert (is_error, got) == (True, error("missing_argument", "comment_id is required for this action"))
    # The document is asked for first: an unknown one is reported even without comment_id.
    got, is_error = s.call("folivane_reviews", {"action": "read", "document_id": "doc_gone"})
    assert (is_error, got) == (True, error("not_found", "Document not found"))
    assert len(service.find(method="GET")) == 3


def test_review_resolve_and_reopen_return_the_whole_answer(mcp, service):
    d = service.add_document()["document"]
    service.add_comment(d["id"], "fix", id="c1")
    s = mcp()
    got, is_error = s.call("folivane_reviews", {"action": "resolve", "document_id": d["id"]})
    assert (is_error, got) == (True, error("missing_argument", "comment_id is required for this action"))
    assert service.requests == []
    got, is_error = s.call("folivane_reviews", {"action": "resolve", "document_id": d["id"],
                                                "comment_id": "c1"})
    assert is_error is False
    assert got["document_id"] == d["id"] and got["comment"]["body"] == "fix"
    assert got["comment"]["resolved_at"]
    got, _ = s.call("folivane_reviews", {"action": "reopen", "document_id": d["id"], "comment_id": "c1"})
    assert got["comment"]["resolved_at"] is None
    assert [r["json"] for r in service.find(method="PATCH")] == [{"resolved": True}, {"resolved": False}]


def test_resolve_and_reopen_carry_the_first_page_of_a_long_body(mcp, service):
    d = service.add_document()["document"]
    body = "\U0001F600" * 2500 + "b" * 20000
    service.add_comment(d["id"], body, id="long")
    s = mcp()
    for action, resolved in (("resolve", True), ("reopen", False)):
        got, is_error = s.call("folivane_reviews", {"action": action, "document_id": d["id"],
                                                    "comment_id": "long"})
        assert is_error is False, got
        assert got["document_id"] == d["id"]
        assert got["comment"]["body"] == body[:2000]
        assert bool(got["comment"]["resolved_at"]) is resolved
        assert set(got["comment"]) >= {"id", "version", "author", "resolved_at", "parent_id"}


HUGE = "h" * 20000


@pytest.mark.parametrize("tool,args,fault,want", [
    ("folivane_links", {"action": "create", "document_id": "doc_1"},
     {"method": "POST", "path": "/v1/documents/doc_1/links", "status": 201,
      "body": {"link": {"id": "lnk_1", "label": HUGE, "url": "https://s/l/t", "expires_at": None}}},
     {"link": {"id": "lnk_1", "url": "https://s/l/t", "expires_at": None}}),
    ("folivane_links", {"action": "revoke", "document_id": "doc_1", "link_id": "lnk_1"},
     {"method": "DELETE", "path": "/v1/documents/doc_1/links/lnk_1",
      "body": {"link": {"id": HUGE, "revoked_at": "2026-01-01T00:00:00Z"}}},
     {"link": {"id": "lnk_1", "revoked_at": "2026-01-01T00:00:00Z"}}),
    ("folivane_versions", {"action": "activate", "document_id": "doc_1", "version": 2, "base_version": 1},
     {"method": "POST", "path": "/v1/documents/doc_1/versions/2/activate",
      "body": {"document": {"id": "doc_1", "title": HUGE, "current_version": 2}}},
     {"document": {"id": "doc_1", "current_version": 2}}),
    ("folivane_reviews", {"action": "resolve", "document_id": "doc_1", "comment_id": "c1"},
     {"method": "PATCH", "path": "/v1/review/doc_1/comments/c1",
      "body": {"comment": {"id": "c1", "body": "ok", "resolved_at": "t"}, "thread": [HUGE]}},
     {"comment": {"id": "c1", "resolved_at": "t"}}),
    ("folivane_reviews", {"action": "reopen", "document_id": "doc_1", "comment_id": "c1"},
     {"method": "PATCH", "path": "/v1/review/doc_1/comments/c1",
      "body": {"comment": {"id": "c1", "author": HUGE, "resolved_at": None}}},
     {"comment": {"id": "c1", "resolved_at": None}}),
])
def test_a_change_whose_answer_is_too_large_is_still_a_success(mcp, service, tool, args, fault, want):
    service.inject(**fault)
    s = mcp()
    got, is_error = s.call(tool, args)
    assert (is_error, got) == (False, want)


def test_a_publish_whose_answer_is_too_large_is_still_a_success(mcp, service, tmp_path):
    service.inject(method="POST", path="/v1/documents", status=201, body={
        "version": 1, "published": True, "conflict": False,
        "document": {"id": "doc_1", "title": HUGE, "visibility": "link", "current_version": 1,
                     "urls": {"shell": "https://s/d/doc_1"}},
        "link": {"id": "lnk_1", "label": HUGE, "url": "https://s/l/t"}})
    s = mcp()
    got, is_error = s.call("folivane_publish", {"path": str(page(tmp_path)), "link_label": "L"})
    assert (is_error, got) == (False, {
        "version": 1, "published": True, "conflict": False,
        "document": {"id": "doc_1", "current_version": 1}, "document_url": "https://s/d/doc_1",
        "url": "https://s/l/t", "link": {"id": "lnk_1"}})


# ----------------------------------------------------------------------------- check

def test_check_a_valid_page_offline(mcp, service, tmp_path):
    p = page(tmp_path, "report.html", "<p>no title <a href='/abs.html'>x</a>")
    s = mcp(key=None)
    got, is_error = s.call("folivane_check", {"path": str(p)})
    assert is_error is False
    assert got["ok"] is True and (got["files"], got["error_count"], got["errors"]) == (1, 0, [])
    assert got["bytes"] == p.stat().st_size
    codes = [w["code"] for w in got["warnings"]]
    assert codes[0] == "entry_renamed" and "missing_title" in codes
    assert got["warning_count"] == len(codes)
    assert all(set(w) == {"code", "message"} for w in got["warnings"])
    assert got["limits_source"] == LIMITS_SOURCE
    assert service.requests == []


def test_check_reports_five_errors_and_skips_the_entry_page(mcp, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("<p>no title")
    for i in range(7):
        (site / f"f{i}.exe").write_text("x")
    s = mcp()
    got, is_error = s.call("folivane_check", {"path": str(site)})
    assert is_error is False
    assert (got["ok"], got["files"], got["error_count"], len(got["errors"])) == (False, 8, 7, 5)
    assert got["errors"][0] == {"code": "unsupported_type",
                                "message": "File extension is not on the allowlist."}
    assert (got["warnings"], got["warning_count"]) == ([], 0)


def test_check_applies_the_free_tier_limits(mcp, service, tmp_path):
    site = tmp_path / "many"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>T</title>")
    for i in range(25):
        (site / f"s{i:02}.css").write_text("a{}")
    big = tmp_path / "big"
    big.mkdir()
    (big / "index.html").write_bytes(b"<title>T</title>" + b" " * 5242880)
    s = mcp()
    many, _ = s.call("folivane_check", {"path": str(site)})
    assert many["ok"] is False and "too_many_files" in [e["code"] for e in many["errors"]]
    large, _ = s.call("folivane_check", {"path": str(big)})
    assert large["ok"] is False and "file_too_large" in [e["code"] for e in large["errors"]]
    assert service.requests == []


def test_check_of_a_missing_path_is_an_error_result(mcp, tmp_path):
    s = mcp()
    got, is_error = s.call("folivane_check", {"path": str(tmp_path / "absent")})
    assert is_error is True and got["error"]["code"] == "bundle_read"


# ----------------------------------------------------------------------------- publish

def meta_of(rec):
    (part,) = [p for p in rec["parts"] if p["name"] == "meta"]
    return part["json"]


def test_publish_a_new_document_with_a_link(mcp, service, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>Hi</title><link href=style.css rel=stylesheet>")
    (site / "style.css").write_text("body{}")
    s = mcp()
    got, is_error = s.call("folivane_publish", {"path": str(site), "title": "Hi there", "label": "v1",
                                                "visibility": "private", "annotations": True,
                                                "link_label": "Review", "expires": "14d"})
    assert is_error is False, got
    rec = service.find(method="POST", path="/v1/documents")[0]
    assert meta_of(rec) == {"title": "Hi there", "label": "v1", "visibility": "private",
                            "annotations": True, "link": {"expires": "14d", "label": "Review"}}
    assert [p["filename"] for p in rec["parts"][1:]] == ["index.html", "style.css"]
    assert (got["version"], got["published"], got["conflict"]) == (1, True, False)
    assert set(got["document"]) == DOC_FIELDS and got["document"]["title"] == "Hi there"
    assert got["document_url"] == f"{service.url}/d/{got['document']['id']}"
    assert got["url"].startswith(service.url + "/l/")
    assert set(got["link"]) == {"id", "label", "expires_at"}
    assert (got["warnings"], got["warning_count"]) == ([], 0)
    assert [r["path"] for r in tool_requests(service)] == ["/v1/limits", "/v1/documents"]


def test_publish_expires_without_link_label_is_not_sent(mcp, service, tmp_path):
    s = mcp()
    got, is_error = s.call("folivane_publish", {"path": str(page(tmp_path)), "expires": "14d",
                                                "visibility": "public"})
    assert is_error is False
    assert meta_of(service.find(method="POST")[0]) == {"visibility": "public"}
    assert got["url"] == got["document_url"] and "link" not in got


def test_publish_a_revision(mcp, service, tmp_path):
    d = service.add_document()["document"]
    s = mcp()
    p = str(page(tmp_path))
    got, is_error = s.call("folivane_publish", {"path": p, "document_id": d["id"], "base_version": 1,
                                                "label": "second", "annotations": False, "expires": "1d"})
    assert is_error is False
    rec = service.find(method="POST")[0]
    assert rec["path"] == f"/v1/documents/{d['id']}/versions"
    assert meta_of(rec) == {"base_version": 1, "label": "second", "annotations": False}
    assert (got["version"], got["published"], got["document"]["current_version"]) == (2, True, 2)
    assert "url" not in got  # a link-only document and no new link

    service.reset()
    cases = [
        ({"document_id": d["id"]}, "missing_argument", "base_version is required for this action"),
        ({"document_id": d["id"], "title": "T"}, "missing_argument", "base_version is required for this action"),
        ({"document_id": d["id"], "base_version": 2, "title": "T"}, "invalid_update",
         "Updates accept label, base_version and annotations. Manage links separately"),
        ({"document_id": d["id"], "base_version": 2, "visibility": "public"}, "invalid_update",
         "Updates accept label, base_version and annotations. Manage links separately"),
        ({"document_id": d["id"], "base_version": 2, "link_label": "x"}, "invalid_update",
         "Updates accept label, base_version and annotations. Manage links separately"),
    ]
    for args, code, message in cases:
        got, is_error = s.call("folivane_publish", {"path": p, **args})
        assert (is_error, got) == (True, error(code, message)), args
    assert service.requests == []


def test_publish_of_an_invalid_bundle_asks_only_for_the_limits(mcp, service, tmp_path):
    site = tmp_path / "bad"
    site.mkdir()
    (site / "index.html").write_text("<title>x</title>")
    (site / "tool.exe").write_text("x")
    s = mcp()
    got, is_error = s.call("folivane_publish", {"path": str(site)})
    assert (is_error, got) == (True, error("bundle_invalid", "File extension is not on the allowlist."))
    assert [r["path"] for r in service.requests] == ["/v1/limits"]


def test_publish_uses_the_account_limits(mcp, service, tmp_path):
    service.inject(path="/v1/limits", body={"document_bytes": 10485760})
    s = mcp()
    got, is_error = s.call("folivane_publish", {"path": str(page(tmp_path))})
    assert is_error is True and got["error"]["code"] == "bundle_invalid"
    service.inject(path="/v1/limits", body={"files": 5, "document_bytes": 10})
    got, is_error = s.call("folivane_publish", {"path": str(page(tmp_path))})
    assert is_error is True and got["error"]["code"] == "bundle_invalid"
    assert service.find(method="POST") == []
    service.inject(path="/v1/limits", status=503)
    got, is_error = s.call("folivane_publish", {"path": str(page(tmp_path))})
    assert (is_error, got) == (True, error("unavailable", "Injected failure (503)"))


def test_publish_lists_five_service_warnings(mcp, service, tmp_path):
    warnings = [{"code": f"w{i}", "message": "m" * 300} for i in range(8)]
    service.inject(method="POST", path="/v1/documents",
                   body={"version": 1, "published": True, "conflict": False, "warnings": warnings,
                         "document": {"id": "doc_a", "visibility": "link"}, "link": None})
    s = mcp()
    got, is_error = s.call("folivane_publish", {"path": str(page(tmp_path))})
    assert is_error is False
    assert [w["code"] for w in got["warnings"]] == ["w0", "w1", "w2", "w3", "w4"]
    assert all(len(w["message"]) == 200 for w in got["warnings"])
    assert got["warning_count"] == 8
    assert got["document_url"] is None and "url" not in got and "link" not in got


# ----------------------------------------------------------------------------- shared behaviour

def test_service_failures_come_back_as_error_results(mcp, service, closed_url):
    service.inject(path="/v1/templates", status=500, body="oops")
    s = mcp()
    got, is_error = s.call("folivane_catalog", {"kind": "templates"})
    assert (is_error, got) == (True, error("http_error", "HTTP 500"))
    service.inject(path="/v1/limits", status=401,
                   body={"error": {"code": "unauthorized", "message": "bad key test-key-0123456789"}})
    got, is_error = s.call("folivane_catalog", {"kind": "guidelines"})
    assert (is_error, got) == (True, error("unauthorized", "bad key [redacted]"))
    # The connection goes on.
    got, is_error = s.call("folivane_catalog", {"kind": "brand"})
    assert is_error is False
    offline = mcp(url=closed_url)
    got, is_error = offline.call("folivane_documents", {})
    assert is_error is True and got["error"]["code"] == "network"


def test_oversized_results_are_replaced(mcp, service):
    templates = [{"slug": f"t{i}", "description": "d" * 1000} for i in range(20)]
    service.inject(path="/v1/templates", body={"templates": templates})
    s = mcp()
    got, is_error = s.call("folivane_catalog", {"kind": "templates", "limit": 20})
    assert (is_error, got) == (True, error("result_too_large", "Use a smaller limit or inspect one item."))
    service.inject(path="/v1/templates", body={"templates": templates})
    got, is_error = s.call("folivane_catalog", {"kind": "templates", "limit": 5})
    assert is_error is False and len(got["items"]) == 5


@pytest.mark.parametrize("tool,args", [
    ("folivane_catalog", {"kind": "templates", "limit": 0}),
    ("folivane_catalog", {"kind": "templates", "limit": 21}),
    ("folivane_links", {"action": "list", "document_id": "d", "offset": -1}),
    ("folivane_reviews", {"action": "read", "document_id": "d", "text_offset": 10001}),
    ("folivane_links", {"action": "rename", "document_id": "d"}),
    ("folivane_documents", {"document_id": "Doc"}),
    ("folivane_documents", {"document_id": "d" * 65}),
    ("folivane_versions", {"action": "activate", "document_id": "d", "version": 1.5}),
    ("folivane_publish", {"path": "x", "upload_id": "u"}),
    ("folivane_publish", {"title": "no path"}),
])
def test_schema_violations_make_no_request(mcp, service, tool, args):
    s = mcp()
    got, is_error = s.call(tool, args)
    assert (is_error, got) == (True, error("invalid_arguments", "Arguments do not match the tool schema"))
    assert service.requests == []


def test_arguments_that_are_not_an_object(mcp, service):
    s = mcp()
    for args in ([], "x", 5):
        got, is_error = s.call("folivane_documents", args)
        assert (is_error, got) == (True, error("invalid_arguments", "Expected a small JSON object"))
    assert service.requests == []
    got, is_error = s.call("folivane_documents", None)
    assert is_error is False and got == {"items": [], "next_before": None}
    answer = s.request("tools/call", {"name": "folivane_documents", "arguments": None})["result"]
    assert answer["isError"] is False
    assert json.loads(answer["content"][0]["text"]) == {"items": [], "next_before": None}
    got, is_error = s.call("folivane_check", None)
    assert (is_error, got) == (True, error("invalid_arguments", "Arguments do not match the tool schema"))


def test_concurrent_publishes_and_checks_of_one_folder(mcp, service, tmp_path):
    site = tmp_path / "shared"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>Shared</title><img src=a.png>")
    (site / "a.png").write_bytes(os.urandom(256 << 10))
    s = mcp()
    for i in range(8):
        name = "folivane_publish" if i % 2 else "folivane_check"
        s.send({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                "params": {"name": name, "arguments": {"path": str(site), **({"title": f"T{i}"} if i % 2 else {})}}})
    answers = {}
    while len(answers) < 8:
        m = s.recv()
        answers[m["id"]] = json.loads(m["result"]["content"][0]["text"])
        assert m["result"]["isError"] is False, m
    assert all(answers[i]["ok"] is True for i in range(0, 8, 2))
    assert sorted(answers[i]["document"]["title"] for i in range(1, 8, 2)) == ["T1", "T3", "T5", "T7"]
    uploads = service.find(method="POST", path="/v1/documents")
    assert len(uploads) == 4
    for r in uploads:
        sizes = {p["filename"]: len(p["body"]) for p in r["parts"] if p["filename"]}
        assert sizes["a.png"] == 256 << 10


# ----------------------------------------------------------------------------- typed results

def test_an_older_session_gets_the_results_of_a_typed_one_without_structured_content(
        mcp, service, tmp_path):
    d = service.add_document(title="Typed <&> report")["document"]
    service.add_comment(d["id"], "x" * 2500, id="c1")
    service.add_view(d["id"])
    calls = [
        ("folivane_catalog", {"kind": "brand"}), ("folivane_catalog", {"kind": "guidelines"}),
        ("folivane_catalog", {"kind": "templates", "limit": 2}),
        ("folivane_catalog", {"kind": "template"}),
        ("folivane_documents", {}), ("folivane_documents", {"document_id": d["id"]}),
        ("folivane_documents", {"document_id": "doc_none"}),
        ("folivane_links", {"action": "list", "document_id": d["id"]}),
        ("folivane_reviews", {"action": "list", "document_id": d["id"]}),
        ("folivane_reviews", {"action": "read", "document_id": d["id"], "comment_id": "c1"}),
        ("folivane_activity", {"document_id": d["id"]}),
        ("folivane_versions", {"action": "list", "document_id": d["id"]}),
        ("folivane_check", {"path": str(page(tmp_path))}),
        ("folivane_check", {"path": str(tmp_path / "gone")}),
        ("folivane_documents", {"limit": 0}),
    ]
    lines = {}
    for revision in ["2024-11-05", "2025-06-18"]:
        s = mcp(initialize=False)
        s.initialize(revision)
        for i, (tool, args) in enumerate(calls):
            s.request("tools/call", {"name": tool, "arguments": args}, id=i)
        lines[revision] = [line for line in s.raw if b'"content":' in line]
    errors = 0
    for (tool, args), old, typed in zip(calls, lines["2024-11-05"], lines["2025-06-18"]):
        result = json.loads(old)["result"]
        assert set(result) == {"content", "isError"}, (tool, args)
        if result["isError"]:
            errors += 1
            assert typed == old, (tool, args)
        else:
            # The same line, with the text's own JSON as structured content after the flag.
            text = result["content"][0]["text"].encode()
            assert typed == old[:-3] + b',"structuredContent":' + text + b"}}\n", (tool, args)
    assert errors == 4
    assert len(lines["2024-11-05"]) == len(lines["2025-06-18"]) == len(calls)


def test_render_refuses_a_version_without_a_document(mcp, tmp_path):
    s = mcp(args=("--render",))
    got, is_error = s.call("folivane_render", {"path": str(page(tmp_path)), "version": 2})
    assert (is_error, got) == (True, error(
        "invalid_arguments", "version goes with document_id; leave it out with path"))


def test_a_service_answer_of_another_form_is_an_error_in_typed_sessions_only(mcp, service):
    # A title that is not a text: today's result in an older session, never structured content
    # that breaks the schema in a typed one.
    service.inject(path="/v1/documents/doc_x", count=2,
                   body={"document": {"id": "doc_x", "title": 5}, "role": "owner"})
    old = mcp(initialize=False)
    old.initialize("2024-11-05")
    got, is_error = old.call("folivane_documents", {"document_id": "doc_x"})
    assert (is_error, got) == (False, {"document": {"id": "doc_x", "title": 5}, "url": None,
                                       "role": "owner"})
    got, is_error = mcp().call("folivane_documents", {"document_id": "doc_x"})
    assert (is_error, got) == (True, error(
        "invalid_response", "The service's answer does not have the documented form"))

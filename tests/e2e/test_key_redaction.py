"""The API key never reaches any output through a service's answer: not through the error's
message and not through its code, in no escaped form, on the command line (plain and with
--json) and in tool results. The key here holds the characters that JSON writers escape."""

import json

import pytest

from test_mcp_protocol import mcp  # noqa: F401  (the session fixture)

KEY = "sk_<a&b>/c"


def forms(text):
    """The text as it could appear in any output: as is, and JSON-escaped the ways writers do."""
    html = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return {text, html, html.replace("/", "\\/"), text.replace("/", "\\/"), json.dumps(text)[1:-1]}


def assert_no_key(*outputs):
    for out in outputs:
        text = out.decode("utf-8", "replace") if isinstance(out, bytes) else out
        for form in forms(KEY):
            assert form not in text, (form, text)


def hostile(status):
    return {"status": status,
            "body_json": {"error": {"code": f"bad_{KEY}", "message": f"Key {KEY} is not valid"}}}


@pytest.mark.parametrize("status,exit", [(401, 3), (403, 3), (404, 5), (409, 1), (422, 2), (429, 4)])
def test_commands_redact_the_key_in_the_code_and_the_message(run, service, status, exit):
    for flags in ([], ["--json"]):
        service.inject(method="GET", path="/v1/documents", **hostile(status))
        r = run("list", *flags, key=KEY, url=service.url)
        assert r.code == exit and r.out == b""
        if flags:
            assert json.loads(r.stderr) == {"error": {"code": "bad_[redacted]",
                                                      "message": "Key [redacted] is not valid"}}
        else:
            assert r.stderr == "error bad_[redacted]: Key [redacted] is not valid\n"
        assert_no_key(r.err)


def test_the_refusal_of_an_upload_is_redacted_too(run, service, tmp_path):
    service.add_key(key=KEY)
    page = tmp_path / "p.html"
    page.write_text("<!doctype html><title>T</title><p>x</p>")
    service.inject(method="POST", path="/v1/documents", **hostile(413))
    r = run("publish", str(page), key=KEY, url=service.url)
    assert (r.code, r.stderr) == (2, "error bad_[redacted]: Key [redacted] is not valid\n")
    assert_no_key(r.err, r.out)


def test_tool_results_redact_the_key(mcp, service, tmp_path):  # noqa: F811
    page = tmp_path / "p.html"
    page.write_text("<!doctype html><title>T</title><p>x</p>")
    service.add_key(key=KEY)
    s = mcp(key=KEY)
    service.inject(method="GET", path="/v1/documents", **hostile(401))
    got, is_error = s.call("folivane_documents", {})
    assert (is_error, got) == (True, {"error": {"code": "bad_[redacted]",
                                                "message": "Key [redacted] is not valid"}})
    service.inject(method="POST", path="/v1/documents", **hostile(413))
    got, is_error = s.call("folivane_publish", {"path": str(page)})
    assert (is_error, got["error"]["code"]) == (True, "bad_[redacted]")
    code, err = s.close()
    assert code == 0
    assert_no_key(b"".join(s.raw), err)

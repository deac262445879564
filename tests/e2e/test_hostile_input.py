"""What a security review found: keys that would inject a header, an empty path that means the
working folder, foreign text that writes terminal controls, and a huge folder."""

import json

import pytest

from conftest import KEY

INJECTED = KEY + "\r\nX-Injected: yes"


def test_a_key_with_a_control_character_is_refused_before_any_request(run, service, home):
    for bad in (INJECTED, KEY + "\nX-Injected: yes", "abc\x01def", "abc\x7fdef"):
        r = run("whoami", key=bad, url=service.url)
        assert (r.code, r.out) == (1, b""), r
        assert r.stderr == ("error config_invalid: The API key from FOLIVANE_API_KEY holds a "
                            "control character (a line break?); save it again without it\n")

    settings = home / "folivane" / "config.json"
    settings.parent.mkdir()
    settings.write_text(json.dumps({"api_url": service.url, "api_key": INJECTED}))
    for args in (("whoami",), ("doctor",), ("list",)):
        r = run(*args)
        assert (r.code, r.out) == (1, b""), r
        assert r.stderr.startswith("error config_invalid: The API key from " + str(settings))
        assert "X-Injected" not in r.stderr and KEY not in r.stderr
    settings.unlink()

    for args, stdin in ((("init", "--key", INJECTED), b""),
                        (("init", "--key-stdin"), INJECTED.encode() + b"\n")):
        r = run(*args, "--url", service.url, input=stdin)
        assert (r.code, r.out) == (1, b""), r
        assert r.stderr.startswith("error config_invalid: The API key from ")
        assert KEY not in r.stderr
    assert not settings.exists()
    assert service.requests == []

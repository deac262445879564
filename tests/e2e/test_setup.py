"""Setup commands against the stand-in: connect (setup-link redemption), init, whoami, doctor
and rotate-key. Every test checks the exact request the program made and that no credential
it was not asked to show reaches standard output or standard error."""

import json

import pytest

from conftest import KEY, CLI_AGENT, VERSION

AGENT = CLI_AGENT


def header(rec, name):
    values = [v for k, v in rec["headers"] if k.lower() == name.lower()]
    return values[0] if values else None


def config_file(home):
    return home / "folivane" / "config.json"


def saved(home):
    return json.loads(config_file(home).read_text())


def save_config(home, url, key):
    path = config_file(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"api_url": url, "api_key": key}))
    return path


def error_line(code, message):
    return f"error {code}: {message}\n"


def assert_hidden(result, *secrets):
    for secret in secrets:
        assert secret not in result.stdout, result
        assert secret not in result.stderr, result


# ----------------------------------------------------------------------------- connect

SETUP_FAILED = "Setup failed. Check the connection in Folivane; expired or used links need a replacement"
BAD_ANSWER = "Invalid setup response. Disconnect this connection in Folivane and create a replacement"
ORIGIN = ("Setup link must match the configured Folivane origin; use --url for a different "
          "installation")


def connect(run, service, link, *extra, **kw):
    return run("connect", "--setup-stdin", "--url", service.url, *extra,
               input=link.encode() if isinstance(link, str) else link, **kw)


def test_connect_redeems_the_link_and_saves_the_new_key(run, service, home):
    minted = service.mint_setup_link(label="Claude desktop", document_id="doc_42")
    r = connect(run, service, "  " + minted["link"] + "\n", "--json")
    assert r.code == 0, r
    assert r.err == b""
    # One compact line, members in ascending order, whatever --json says.
    path = str(config_file(home))
    assert r.out == (json.dumps({"config": path, "connected": True, "document_id": "doc_42",
                                 "label": "Claude desktop"}, separators=(",", ":")) + "\n").encode()
    [req] = service.requests
    assert (req["method"], req["path"], req["query"]) == ("POST", "/v1/enrollments/redeem", "")
    assert req["body"] == json.dumps({"token": minted["token"]}, separators=(",", ":")).encode()
    assert header(req, "Authorization") is None
    assert header(req, "User-Agent") == AGENT
    assert header(req, "Content-Type") == "application/json"
    new_key = next(k["key"] for k in service.state()["keys"] if k["label"] == "Claude desktop")
    assert saved(home) == {"api_url": service.url, "api_key": new_key}
    assert oct(config_file(home).stat().st_mode & 0o777) == "0o600"
    assert_hidden(r, minted["token"], minted["link"], new_key)
    # The saved connection works.
    me = run("whoami")
    assert me.code == 0, me
    assert header(service.requests[-1], "Authorization") == "Bearer " + new_key


def test_connect_saves_the_service_url_exactly_as_given(run, service, home):
    minted = service.mint_setup_link()
    r = run("connect", "--setup-stdin", "--url", service.url + "/", input=minted["link"].encode())
    assert r.code == 0, r
    assert saved(home)["api_url"] == service.url + "/"
    assert json.loads(r.out)["document_id"] is None


def test_connect_takes_the_service_url_from_the_settings(run, service, home):
    save_config(home, service.url, "")
    minted = service.mint_setup_link()
    r = run("connect", "--setup-stdin", input=minted["link"].encode())
    assert r.code == 0, r
    assert saved(home)["api_url"] == service.url


def test_connect_accepts_4096_bytes_and_refuses_4097(run, service, home):
    minted = service.mint_setup_link()
    padded = minted["link"] + " " * (4096 - len(minted["link"]))
    assert len(padded) == 4096
    too_long = connect(run, service, padded + " ")
    assert (too_long.code, too_long.stderr) == (2, error_line("setup", "Could not read setup link"))
    assert service.requests == []
    r = connect(run, service, padded)
    assert r.code == 0, r


def test_connect_decodes_percent_escapes_in_the_token(run, service, home):
    minted = service.mint_setup_link()
    token = minted["token"]
    escaped = "%" + format(ord(token[0]), "02X") + token[1:]
    r = connect(run, service, f"{service.url}/connect#{escaped}")
    assert r.code == 0, r
    assert service.requests[0]["json"] == {"token": token}
    assert_hidden(r, token, escaped)


LINK_CASES = [
    # (name, link built from the URL and a token, expected code, message, exit)
    ("empty input", lambda u, t: "", "setup", "Invalid setup link"),
    ("only white space", lambda u, t: " \n\t", "setup", "Invalid setup link"),
    ("42-byte token", lambda u, t: f"{u}/connect#{t[:42]}", "setup", "Invalid setup link"),
    ("44-byte token", lambda u, t: f"{u}/connect#{t}x", "setup", "Invalid setup link"),
    ("no fragment", lambda u, t: f"{u}/connect", "setup", "Invalid setup link"),
    ("bad escape", lambda u, t: f"{u}/connect#%G1{t[3:]}", "setup", "Invalid setup link"),
    ("trailing slash", lambda u, t: f"{u}/connect/#{t}", "setup", "Invalid setup link"),
    ("letter case", lambda u, t: f"{u}/Connect#{t}", "setup", "Invalid setup link"),
    ("query", lambda u, t: f"{u}/connect?x=1#{t}", "setup", "Invalid setup link"),
    ("empty query", lambda u, t: f"{u}/connect?#{t}", "setup", "Invalid setup link"),
    ("user information", lambda u, t: u.replace("://", "://me@") + f"/connect#{t}", "setup",
     "Invalid setup link"),
    ("not a URL", lambda u, t: f"connect#{t}", "setup", "Invalid setup link"),
    ("another host", lambda u, t: u.replace("127.0.0.1", "localhost") + f"/connect#{t}", "setup",
     ORIGIN),
    ("another port", lambda u, t: u.rsplit(":", 1)[0] + f":1/connect#{t}", "setup", ORIGIN),
    ("another scheme", lambda u, t: u.replace("http:", "https:") + f"/connect#{t}", "setup",
     ORIGIN),
]


@pytest.mark.parametrize("name,build,code,message", LINK_CASES, ids=[c[0] for c in LINK_CASES])
def test_connect_refuses_what_is_not_a_setup_link_of_this_service(run, service, home, name, build,
                                                                  code, message):
    minted = service.mint_setup_link()
    link = build(service.url, minted["token"])
    r = connect(run, service, link)
    assert (r.code, r.stdout, r.stderr) == (2, "", error_line(code, message))
    assert service.requests == []
    assert not config_file(home).exists()
    assert_hidden(r, minted["token"])
    if link.strip():
        assert_hidden(r, link.strip())


def test_connect_accepts_another_origin_named_with_url(run, service, home):
    minted = service.mint_setup_link()
    other = service.url.replace("127.0.0.1", "localhost")
    link = other + "/connect#" + minted["token"]
    r = run("connect", "--setup-stdin", "--url", other, input=link.encode())
    assert r.code == 0, r
    assert saved(home)["api_url"] == other


PROMPT = b"Paste the setup link, then press Ctrl-D\n"


def connect_on_terminal(service, home, tmp_path, typed):
    """connect with standard input and standard error on one pseudo-terminal (as someone typing
    at it has them) and standard output on a pipe; returns (status, stdout, terminal bytes)."""
    import os
    import pty
    import subprocess
    import termios
    import threading

    from conftest import binary

    master, slave = pty.openpty()
    # Line by line as a person types, but without echo and output processing, so that the
    # terminal's far side sees exactly the bytes the program wrote.
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    received = []

    def drain():
        sent = False
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            received.append(chunk)
            if not sent and PROMPT in b"".join(received):
                sent = True
                os.write(master, typed)

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "XDG_CONFIG_HOME": str(home), "LANG": "C.UTF-8",
           **{k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}}
    reader = threading.Thread(target=drain)
    reader.start()
    try:
        proc = subprocess.Popen([binary(), "connect", "--setup-stdin", "--url", service.url],
                                stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=env)
        os.close(slave)
        out, _ = proc.communicate(timeout=60)
        reader.join(timeout=30)
    finally:
        os.close(master)
    return proc.returncode, out, b"".join(received)


def test_connect_on_a_terminal_asks_for_the_link_on_standard_error(service, home, tmp_path):
    minted = service.mint_setup_link(label="Terminal", document_id="doc_7")
    # A pasted link and its line feed, then Ctrl-D on the empty line ends the input.
    code, out, seen = connect_on_terminal(service, home, tmp_path,
                                          minted["link"].encode() + b"\n\x04")
    assert seen == PROMPT
    assert code == 0, (out, seen)
    assert json.loads(out)["connected"] is True
    assert saved(home)["api_url"] == service.url


def test_connect_from_a_pipe_shows_no_prompt(run, service, home):
    minted = service.mint_setup_link(label="Pipe")
    r = connect(run, service, minted["link"])
    assert r.code == 0, r
    assert r.err == b""


def test_connect_checks_the_flag_then_the_environment_then_the_input(run, service, home):
    minted = service.mint_setup_link()
    no_flag = run("connect", "--url", service.url, key=KEY, input=minted["link"].encode())
    assert (no_flag.code, no_flag.stderr) == (2, error_line(
        "usage", "Use folivane connect --setup-stdin and provide the setup link on stdin"))
    env_key = connect(run, service, b"x" * 5000, key=KEY)
    assert (env_key.code, env_key.stderr) == (2, error_line(
        "config", "Unset FOLIVANE_API_KEY before connecting; it overrides saved connections"))
    extra = connect(run, service, minted["link"], "extra")
    assert (extra.code, extra.stderr) == (2, error_line(
        "usage", "Wrong number of arguments; run folivane --help"))
    assert service.requests == []
    assert not config_file(home).exists()


def test_connect_judges_the_service_url_after_the_link(run, home):
    # Same origin as the link, but plain HTTP off loopback: refused by the client check.
    token = "t" * 43
    r = run("connect", "--setup-stdin", "--url", "http://example.com",
            input=f"http://example.com/connect#{token}".encode())
    assert (r.code, r.stderr) == (2, error_line(
        "api_url", "HTTP is allowed only for loopback development; use HTTPS"))
    assert_hidden(r, token)


def test_connect_does_not_show_the_services_refusal(run, service, home):
    minted = service.mint_setup_link()
    assert connect(run, service, minted["link"]).code == 0
    config_file(home).unlink()
    again = connect(run, service, minted["link"])
    assert (again.code, again.stdout, again.stderr) == (1, "", error_line("setup", SETUP_FAILED))
    assert "already been used" not in again.stderr
    assert not config_file(home).exists()
    assert_hidden(again, minted["token"])


@pytest.mark.parametrize("answer", [{"label": "x"}, {"key": ""}, {"key": 7}, {"key": None}])
def test_connect_refuses_an_answer_without_a_usable_key(run, service, home, answer):
    minted = service.mint_setup_link()
    service.inject(method="POST", path="/v1/enrollments/redeem", status=201, body_json=answer)
    r = connect(run, service, minted["link"])
    assert (r.code, r.stdout, r.stderr) == (1, "", error_line("setup", BAD_ANSWER))
    assert not config_file(home).exists()


def test_connect_copies_document_id_and_label_whatever_their_kind(run, service, home):
    minted = service.mint_setup_link()
    service.inject(method="POST", path="/v1/enrollments/redeem", status=201,
                   body_json={"key": "fvk_injected", "document_id": 12, "label": {"a": "<b>"}})
    r = connect(run, service, minted["link"])
    assert r.code == 0, r
    assert r.stdout == ('{"config":%s,"connected":true,"document_id":12,'
                        '"label":{"a":"\\u003cb\\u003e"}}\n' % json.dumps(str(config_file(home))))
    assert saved(home)["api_key"] == "fvk_injected"


@pytest.mark.parametrize("status", [500, 401])
def test_connect_reports_failed_redemption_without_details(run, service, home, status):
    minted = service.mint_setup_link()
    service.inject(method="POST", path="/v1/enrollments/redeem", status=status,
                   body_json={"error": {"code": "boom", "message": "token " + minted["token"]}})
    r = connect(run, service, minted["link"])
    assert (r.code, r.stderr) == (1, error_line("setup", SETUP_FAILED))
    assert_hidden(r, minted["token"])


def test_connect_reports_a_failed_save_after_redeeming(run, service, home, tmp_path):
    target = tmp_path / "elsewhere.json"
    target.write_text('{"api_url": "%s", "api_key": ""}' % service.url)
    config_file(home).parent.mkdir(parents=True)
    config_file(home).symlink_to(target)
    minted = service.mint_setup_link()
    r = connect(run, service, minted["link"])
    assert (r.code, r.stdout) == (1, "")
    assert r.stderr == error_line(
        "config_write", "Could not save connection. Disconnect it in Folivane and create a replacement")
    assert [q["path"] for q in service.requests] == ["/v1/enrollments/redeem"]
    assert target.read_text() == '{"api_url": "%s", "api_key": ""}' % service.url
    assert config_file(home).is_symlink()
    assert_hidden(r, minted["token"])


# -------------------------------------------------------------------------------- init

def test_init_validates_and_saves_a_key_from_stdin(run, service, home):
    r = run("init", "--key-stdin", "--url", service.url, input=f"\n  {KEY}\t\n".encode())
    assert r.code == 0, r
    out = r.json()
    assert out["config"] == str(config_file(home))
    assert out["workspace"] == service.state()["workspace"]
    assert set(out) == {"config", "workspace"}
    [req] = service.requests
    assert (req["method"], req["path"], req["query"], req["body"]) == ("GET", "/v1/me", "", b"")
    assert header(req, "Authorization") == "Bearer " + KEY
    assert header(req, "Content-Type") is None
    assert saved(home) == {"api_url": service.url, "api_key": KEY}
    assert_hidden(r, KEY)


def test_init_reads_8192_bytes_and_refuses_8193(run, service, home):
    padded = KEY + "\n" * (8192 - len(KEY))
    too_long = run("init", "--key-stdin", "--url", service.url, input=(padded + " ").encode())
    assert (too_long.code, too_long.stderr) == (2, error_line("usage", "Key input is too long"))
    assert service.requests == []
    r = run("init", "--key-stdin", "--url", service.url, input=padded.encode())
    assert r.code == 0, r
    assert saved(home)["api_key"] == KEY


NO_KEY = error_line("authentication", "Supply FOLIVANE_API_KEY or use init --key-stdin")


@pytest.mark.parametrize("args,stdin", [
    (["--key-stdin"], b" \n\t "),          # white space only, even with a key in the environment
    (["--key-stdin", "--key", KEY], b""),  # --key is ignored with --key-stdin
])
def test_init_refuses_an_empty_key_from_stdin(run, service, home, args, stdin):
    save_config(home, service.url, KEY)
    r = run("init", *args, input=stdin, key=KEY)
    assert (r.code, r.stdout, r.stderr) == (3, "", NO_KEY)
    assert service.requests == []


def test_init_refuses_an_empty_key_option_and_a_missing_key(run, service, home):
    empty = run("init", "--key", "", "--url", service.url, key=KEY)
    assert (empty.code, empty.stderr) == (3, NO_KEY)
    missing = run("init", "--url", service.url)
    assert (missing.code, missing.stderr) == (3, NO_KEY)
    assert service.requests == []
    assert not config_file(home).exists()


def test_init_takes_the_key_option(run, service, home):
    r = run("init", "--key", KEY, "--url", service.url)
    assert r.code == 0, r
    assert saved(home) == {"api_url": service.url, "api_key": KEY}


def test_init_resaves_the_loaded_key_with_the_chosen_url(run, service, home):
    save_config(home, "https://old.example", "")
    r = run("init", "--url", service.url + "/", key=KEY)
    assert r.code == 0, r
    assert saved(home) == {"api_url": service.url + "/", "api_key": KEY}


def test_init_keeps_the_settings_when_the_key_is_refused(run, service, home):
    path = save_config(home, "https://old.example", "old-key")
    before = path.read_bytes()
    r = run("init", "--key-stdin", "--url", service.url, input=b"wrong-key\n")
    assert (r.code, r.stdout, r.stderr) == (3, "", error_line("unauthorized", "Invalid API key"))
    assert path.read_bytes() == before
    assert service.requests[0]["path"] == "/v1/me"


def test_init_judges_the_url_after_the_key(run, home):
    r = run("init", "--key", KEY, "--url", "ftp://x")
    assert (r.code, r.stderr) == (2, error_line(
        "api_url", "HTTP is allowed only for loopback development; use HTTPS"))
    assert not config_file(home).exists()


def test_init_reports_a_service_message_with_the_key_redacted(run, service, home):
    service.inject(path="/v1/me", status=401,
                   body_json={"error": {"code": "unauthorized", "message": f"Key {KEY} is unknown"}})
    r = run("init", "--key", KEY, "--url", service.url)
    assert (r.code, r.stderr) == (3, error_line("unauthorized", "Key [redacted] is unknown"))
    assert_hidden(r, KEY)


# ----------------------------------------------------------------------- whoami, doctor

def test_whoami_prints_the_answer_as_it_came(run, service, home):
    r = run("whoami", url=service.url, key=KEY)
    assert r.code == 0, r
    [req] = service.requests
    assert (req["method"], req["path"], req["query"], req["body"]) == ("GET", "/v1/me", "", b"")
    me = r.json()
    assert me["workspace"] == service.state()["workspace"]
    assert me["scope"] == "publish"
    assert r.out.endswith(b"}\n") and r.out.startswith(b"{\n  \"")


def test_whoami_needs_a_key(run, service, home):
    r = run("whoami", url=service.url)
    assert (r.code, r.stderr) == (3, error_line(
        "authentication", "No API key. Set FOLIVANE_API_KEY or run folivane init --key-stdin"))
    assert service.requests == []


def test_doctor_without_a_key_prints_the_report_then_fails(run, service, home):
    r = run("doctor", "--url", service.url + "/")
    assert r.code == 3, r
    assert r.stderr == error_line("authentication",
                                  "Service reachable; publisher credentials are missing")
    report = r.json()
    assert list(report) == ["api_url", "credentials", "key_source", "next", "ok", "proxy",
                            "service", "version"]
    assert (report["key_source"], report["proxy"]) == ("none", {})
    assert report["api_url"] == service.url + "/"
    assert report["credentials"] == "missing"
    assert report["ok"] is False
    assert report["version"] == VERSION
    assert report["next"] == "Choose Connect your agent in Folivane or run folivane init --key-stdin"
    assert report["service"]["status"] == "ok"
    [req] = service.requests
    assert (req["method"], req["path"], req["query"]) == ("GET", "/health", "")
    assert header(req, "Authorization") is None


def test_doctor_with_a_valid_key(run, service, home):
    r = run("doctor", url=service.url, key=KEY)
    assert (r.code, r.err) == (0, b""), r
    report = r.json()
    assert list(report) == ["api_url", "credentials", "key_source", "ok", "proxy", "scope",
                            "service", "version", "workspace"]
    assert report["key_source"] == "environment"
    assert (report["ok"], report["credentials"], report["scope"]) == (True, "valid", "publish")
    assert report["workspace"] == service.state()["workspace"]
    assert [(q["method"], q["path"]) for q in service.requests] == [("GET", "/health"),
                                                                    ("GET", "/v1/me")]
    assert all(header(q, "Authorization") == "Bearer " + KEY for q in service.requests)


def test_doctor_says_where_the_key_came_from_and_which_proxies_it_found(run, service, home):
    settings = home / "folivane" / "config.json"
    settings.parent.mkdir()
    settings.write_text(json.dumps({"api_url": service.url, "api_key": KEY}))
    proxies = {"https_proxy": "http://ci-user:pr0xy-s3cret@proxy.invalid:3128",
               "ALL_PROXY": "socks5h://a:b@proxy.invalid:1080", "no_proxy": "127.0.0.1,localhost",
               "HTTPS_PROXY": ""}
    r = run("doctor", env=proxies)
    assert r.code == 0, r
    report = r.json()
    assert (report["key_source"], report["key_file"]) == ("settings file", str(settings))
    assert report["proxy"] == {"https_proxy": "http://[redacted]@proxy.invalid:3128",
                               "ALL_PROXY": "socks5h://[redacted]@proxy.invalid:1080",
                               "no_proxy": "127.0.0.1,localhost"}
    for secret in (KEY, "pr0xy-s3cret", "ci-user"):
        assert secret.encode() not in r.out + r.err
    # The environment's key wins, and doctor says so.
    r = run("doctor", key=KEY)
    assert r.json()["key_source"] == "environment" and "key_file" not in r.json()


def test_doctor_copies_missing_members_as_null(run, service, home):
    service.inject(path="/v1/me", body_json={"other": 1})
    r = run("doctor", url=service.url, key=KEY)
    assert r.code == 0, r
    assert r.json()["workspace"] is None and r.json()["scope"] is None


def test_doctor_with_a_rejected_key_prints_nothing(run, service, home):
    r = run("doctor", url=service.url, key="wrong-key")
    assert (r.code, r.stdout, r.stderr) == (3, "", error_line("unauthorized", "Invalid API key"))


def test_doctor_with_an_unreachable_service(run, closed_url, home):
    r = run("doctor", url=closed_url, key=KEY)
    assert (r.code, r.stdout) == (1, "")
    assert r.stderr.startswith("error network: ")


# --------------------------------------------------------------------------- rotate-key

def old_key_refused(run, service):
    return run("whoami", url=service.url, key=KEY).code == 3


def test_rotate_key_saves_the_replacement(run, service, home):
    save_config(home, service.url, KEY)
    r = run("rotate-key", "--label", "laptop")
    assert (r.code, r.err) == (0, b""), r
    out = r.json()
    [req] = service.requests
    assert (req["method"], req["path"], req["query"]) == ("POST", "/v1/keys/rotate", "")
    assert req["body"] == b'{"label":"laptop"}'
    assert header(req, "Content-Type") == "application/json"
    assert out["config_saved"] is True
    assert out["label"] == "laptop"
    new_key = out["key"]
    assert new_key and new_key != KEY
    assert saved(home) == {"api_url": service.url, "api_key": new_key}
    assert old_key_refused(run, service)
    assert KEY not in r.stdout


def test_rotate_key_sends_an_empty_object_without_label(run, service, home):
    save_config(home, service.url + "/", KEY)
    r = run("rotate-key")
    assert r.code == 0, r
    assert service.requests[0]["body"] == b"{}"
    assert service.requests[0]["json"] == {}
    # The URL is saved as it was chosen, not trimmed.
    assert saved(home) == {"api_url": service.url + "/", "api_key": r.json()["key"]}


def test_rotate_key_with_the_environment_key_saves_nothing(run, service, home):
    r = run("rotate-key", url=service.url, key=KEY)
    assert r.code == 0, r
    assert "config_saved" not in r.json()
    assert r.json()["key"]
    assert not config_file(home).exists()


def test_rotate_key_prints_the_new_key_when_saving_fails(run, service, home, tmp_path):
    # A symbolic link at the settings path is read through but never replaced.
    target = tmp_path / "real-config.json"
    target.write_text(json.dumps({"api_url": service.url, "api_key": KEY}))
    config_file(home).parent.mkdir(parents=True)
    config_file(home).symlink_to(target)
    before = target.read_bytes()
    r = run("rotate-key", "--label", "next")
    assert r.code == 1, r
    assert r.stderr == error_line(
        "config_write",
        "New key is in the preceding JSON; saving it failed. The previous key is revoked")
    out = r.json()
    assert out["config_saved"] is False
    new_key = out["key"]
    assert new_key and new_key != KEY
    assert new_key not in r.stderr
    assert target.read_bytes() == before
    assert config_file(home).is_symlink()
    assert old_key_refused(run, service)


def test_rotate_key_refuses_an_answer_without_a_key(run, service, home):
    save_config(home, service.url, KEY)
    before = config_file(home).read_bytes()
    service.inject(method="POST", path="/v1/keys/rotate", status=201, body_json={"label": "x"})
    r = run("rotate-key")
    assert (r.code, r.stdout, r.stderr) == (1, "", error_line(
        "invalid_response", "Rotation returned no replacement key"))
    assert config_file(home).read_bytes() == before


def test_rotate_key_redacts_the_key_in_service_errors(run, service, home):
    service.inject(method="POST", path="/v1/keys/rotate", status=403,
                   body_json={"error": {"code": "forbidden", "message": f"{KEY} may not rotate"}})
    r = run("rotate-key", url=service.url, key=KEY)
    assert (r.code, r.stdout, r.stderr) == (3, "", error_line("forbidden",
                                                             "[redacted] may not rotate"))

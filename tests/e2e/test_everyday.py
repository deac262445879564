"""What comes with the program besides its commands: the manual page, the shell completions, the
install rules and the Debian package."""

import contextlib
import fcntl
import gzip
import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

from conftest import ROOT, binary

MANPAGE = ROOT / "docs" / "folivane.1"
BASH = ROOT / "completions" / "folivane.bash"
ZSH = ROOT / "completions" / "_folivane"
FISH = ROOT / "completions" / "folivane.fish"
VERSION = "0.6.3"
GLOBAL = {"--json", "--help", "--version"}

# The options each command reads (besides --json, --help and --url).
COMMAND_OPTIONS = {
    "mcp": set(),
    "init": {"--key-stdin", "--key"},
    "connect": {"--setup-stdin"},
    "whoami": set(),
    "doctor": set(),
    "rotate-key": {"--label"},
    "check": set(),
    "serve": {"--port"},
    "publish": {"--title", "--description", "--visibility", "--retention", "--template", "--brand",
                "--label", "--indexable", "--allow-resharing", "--link", "--expires",
                "--path-token", "--annotations"},
    "update": {"--label", "--no-activate", "--base-version", "--annotations", "--indexable",
               "--allow-resharing"},
    "list": {"--visibility", "--limit", "--before"},
    "get": set(),
    "set": {"--title", "--description", "--visibility", "--retention", "--template", "--brand",
            "--indexable", "--allow-resharing"},
    "delete": {"--now"},
    "download": {"--out", "--version"},
    "versions": set(),
    "activate": {"--base-version"},
    "preview": {"--version"},
    "link": {"--label", "--link", "--expires", "--pin", "--grant-ttl", "--path-token"},
    "links": set(),
    "renew": {"--expires"},
    "revoke": set(),
    "comments": set(),
    "resolve": {"--reopen"},
    "views": {"--link", "--since", "--limit", "--before"},
    "stats": set(),
    "templates": {"--search", "--category"},
    "template": {"--out"},
    "brand": set(),
    "limits": set(),
}


def offered(command):
    """The options a completion offers after the command: its own, and the global ones."""
    if command == "mcp":
        return {"--url", "--help"}
    return COMMAND_OPTIONS[command] | {"--json", "--url", "--help"}


def option_words(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text))


@pytest.fixture(scope="module")
def usage():
    """The usage text, as {command: options shown with it}, and the text itself."""
    text = subprocess.run([binary(), "--help"], capture_output=True, text=True, check=True).stdout
    table, notes, current = {}, [], None
    for line in text.splitlines():
        if m := re.match(r"^  ([a-z][a-z-]*)(?: |$)", line):
            current = m.group(1)
            table[current] = option_words(line) - GLOBAL
        elif line.startswith("    ") and current:
            table[current] |= option_words(line) - GLOBAL
        else:
            current = None
            # "# Add --x to a/b ..." names options of commands listed elsewhere.
            if m := re.match(r"^  # .*? to ([a-z/-]+)", line):
                notes += [(command, option_words(line)) for command in m.group(1).split("/")]
    for command, options in notes:
        table[command] |= options
    assert len(table) == 30 and table["publish"] >= {"--annotations", "--path-token"}
    return table, text


# ---------------------------------------------------------------------------------- manual page

def render_man(width=200):
    assert shutil.which("man"), "man is missing: run scripts/install-deps.sh"
    p = subprocess.run(["man", "-l", str(MANPAGE)], capture_output=True, text=True,
                       env={**os.environ, "MANWIDTH": str(width), "LANG": "C.UTF-8",
                            "MAN_KEEP_FORMATTING": "", "MANPAGER": "cat", "PAGER": "cat"})
    assert p.returncode == 0, p.stderr
    text = re.sub(r".\x08", "", p.stdout)  # overstrikes, if any
    return text.replace("\u2010", "-").replace("\u2212", "-")


def sections(text):
    """{SECTION: text} of a rendered manual page."""
    out, name = {}, None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            name = line.strip()
            out[name] = ""
        elif name:
            out[name] += line + "\n"
    return out


def test_manual_page_renders_without_warnings():
    assert shutil.which("man"), "man is missing: run scripts/install-deps.sh"
    p = subprocess.run(f"man --warnings -l {MANPAGE} 2>&1 >/dev/null", shell=True,
                       capture_output=True, text=True, env={**os.environ, "MANWIDTH": "80"})
    assert p.stdout == "" and p.returncode == 0


def test_manual_page_covers_every_command_and_option(usage):
    table, _ = usage
    parts = sections(render_man())
    entries, name = {}, None
    for line in parts["COMMANDS"].splitlines():
        if m := re.match(r"^ {7}([a-z][a-z-]*)(?: |$)", line):
            name = m.group(1)
            entries[name] = ""
        elif re.match(r"^ {3}\S", line):  # a subsection heading
            name = None
        if name:
            entries[name] += line + "\n"
    missing = {}
    for command, options in table.items():
        if command not in entries:
            missing[command] = "no entry"
        elif lost := options - option_words(entries[command]):
            missing[command] = sorted(lost)
    assert not missing
    assert GLOBAL | {"--url", "-h", "-v"} <= set(re.findall(r"(?<![\w-])--?[a-z]+", parts["OPTIONS"]))


def test_manual_page_reference_sections(usage):
    _, text = usage
    parts = sections(render_man())
    for variable in ("FOLIVANE_API_KEY", "FOLIVANE_API_URL", "XDG_CONFIG_HOME", "SSL_CERT_FILE",
                     "SSL_CERT_DIR", "https_proxy", "no_proxy"):
        assert re.search(rf"^ {{7}}.*\b{variable}\b", parts["ENVIRONMENT"], re.M), variable
    # Every exit status of the usage text, with its meaning.
    codes = re.search(r"^Exit codes: (.*)\.$", text, re.M).group(1)
    statuses = dict(re.match(r"(\d) (\w+)", part).groups() for part in codes.split(", "))
    exit_section = parts["EXIT STATUS"]
    for status, meaning in {"0": "success", **statuses}.items():
        assert re.search(rf"^ {{7}}{status} +{meaning}", exit_section, re.M | re.I), (status, meaning)
    assert all(s in parts["FILES"] for s in ("config.json", "0700", "0600"))
    assert "--json" in parts["OUTPUT"] and '{"error":{"code":' in parts["OUTPUT"]
    assert "FOLIVANE_API_KEY" in parts["EXAMPLES"] and "jq" in parts["EXAMPLES"]
    assert "folivane_check" in parts["MCP SERVER"]
    for skipped in (".well-known", "node_modules", "__MACOSX", "symbolic links"):
        assert skipped in parts["BUNDLES"]


# ------------------------------------------------------------------------------- bash completion

@pytest.fixture
def tree(tmp_path):
    d = tmp_path / "work"
    (d / "site").mkdir(parents=True)
    (d / "site" / "index.html").write_text("x")
    (d / "site.html").write_text("x")
    (d / "-odd.html").write_text("x")
    (d / "kits").mkdir()
    return d


def bash_complete(words, cwd):
    """COMPREPLY of the completion function for the words (the last one is completed)."""
    script = ('source "$1"; shift; complete -p folivane >/dev/null || exit 9; '
              'COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
              'COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}; '
              '_folivane; printf "%s\\n" "${COMPREPLY[@]}"')
    p = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", str(BASH), *words],
                       capture_output=True, text=True, cwd=cwd, env={"PATH": os.environ["PATH"]})
    assert (p.returncode, p.stderr) == (0, ""), p
    return sorted(x for x in p.stdout.split("\n") if x)


def test_bash_completes_commands(usage, tree):
    table, _ = usage
    assert set(bash_complete(["folivane", ""], tree)) == set(table) | {"help"}
    assert bash_complete(["folivane", "re"], tree) == ["renew", "resolve", "revoke"]
    # Options and their values before the command are stepped over, also a URL that readline
    # split at its colon.
    assert bash_complete(["folivane", "--url", "http", ":", "//x", "--json", "pub"], tree) == \
        ["publish"]
    assert bash_complete(["folivane", "--"], tree) == ["--help", "--json", "--url", "--version"]


def test_bash_completes_the_options_of_each_command(usage, tree):
    table, _ = usage
    for command in COMMAND_OPTIONS:
        got = set(bash_complete(["folivane", command, "--"], tree))
        assert got == offered(command), command
        assert table[command] <= got, command
    # An option already given is not offered again.
    assert bash_complete(["folivane", "publish", "--title", "x", "--t"], tree) == ["--template"]


@pytest.mark.parametrize("words,expected", [
    (["publish", "--visibility", ""], ["link", "private", "public"]),
    (["set", "doc", "--visibility", "p"], ["private", "public"]),
    (["list", "--visibility", "=", ""], ["link", "private", "public"]),
    (["publish", "--indexable", ""], ["false", "true"]),
    (["update", "doc", "--allow-resharing", "t"], ["true"]),
    (["set", "doc", "--allow-resharing", "=", "f"], ["false"]),
    (["publish", "--indexable=t"], ["--indexable=true"]),
    (["publish", "--allow-resharing="], ["--allow-resharing=false", "--allow-resharing=true"]),
    (["publish", "--title", ""], []),          # free text: no files offered
    (["link", "doc", "--pin", ""], []),
])
def test_bash_completes_option_values(tree, words, expected):
    assert bash_complete(["folivane", *words], tree) == expected


@pytest.mark.parametrize("words,expected", [
    (["check", ""], ["-odd.html", "kits", "site", "site.html"]),
    (["serve", "si"], ["site", "site.html"]),
    (["serve", "--port", "8080", "si"], ["site", "site.html"]),
    (["publish", "si"], ["site", "site.html"]),
    (["publish", "--title", "T", "si"], ["site", "site.html"]),
    (["publish", "--url", "http", ":", "//127.0.0.1", ":", "8080", "si"], ["site", "site.html"]),
    (["views", "doc", "--since", "2024-01-01T10", ":", "00"], []),
    (["update", "doc", "si"], ["site", "site.html"]),
    (["update", "--label", "x", "doc", "si"], ["site", "site.html"]),
    (["update", "si"], []),                    # the document id
    (["get", "si"], []),
    (["download", "doc", "--out", "si"], ["site", "site.html"]),
    (["download", "doc", "--version", "2", "--out", "k"], ["kits"]),
    (["template", "report", "--out", ""], ["kits", "site"]),   # folders only
    (["publish", "--", "-"], ["-odd.html"]),   # after "--" nothing is an option
])
def test_bash_completes_paths(tree, words, expected):
    assert bash_complete(["folivane", *words], tree) == expected


# ------------------------------------------------------------------------ zsh and fish completion

def test_fish_completion(usage, tree):
    table, _ = usage
    if not shutil.which("fish"):
        pytest.fail("fish is missing: run scripts/install-deps.sh")

    def complete(line):
        p = subprocess.run(["fish", "--no-config", "-c", f"source {FISH}; complete -C '{line}'"],
                           capture_output=True, text=True, cwd=tree)
        assert (p.returncode, p.stderr) == (0, ""), p
        return sorted(x.split("\t")[0] for x in p.stdout.splitlines())

    assert set(complete("folivane ")) == set(table) | {"help"}
    for command in COMMAND_OPTIONS:
        assert set(complete(f"folivane {command} --")) == offered(command), command
    assert complete("folivane publish --visibility ") == ["link", "private", "public"]
    assert complete("folivane set doc --indexable=") == ["--indexable=false", "--indexable=true"]
    assert complete("folivane publish si") == ["site.html", "site/"]
    assert complete("folivane update doc si") == ["site.html", "site/"]
    assert complete("folivane update si") == []
    assert complete("folivane template x --out ") == ["kits/", "site/"]


def test_zsh_completion(usage, tree):
    table, _ = usage
    if not shutil.which("zsh"):
        pytest.fail("zsh is missing: run scripts/install-deps.sh")
    assert subprocess.run(["zsh", "-n", str(ZSH)]).returncode == 0
    text = ZSH.read_text()
    listed = set(re.findall(r"^\s+'([a-z-]+):", text, re.M))
    assert listed == set(table) | {"help"}
    branches = set()
    for pattern in re.findall(r"^\s+([a-z|-]+)\)$", text, re.M):
        branches |= set(pattern.split("|"))
    assert set(table) <= branches

    # Drive the completion in an interactive zsh on a pseudo-terminal.
    driver = f"""
zmodload zsh/zpty
zpty z 'zsh -f -i'
zpty -w z 'PS1="> "; fpath=({ZSH.parent} $fpath); autoload -U compinit; compinit -u -D; cd {tree}; print READY'
wait_for() {{
  local deadline=$(( SECONDS + 20 )) chunk
  while (( SECONDS < deadline )); do
    zpty -r -t z chunk && out+=$chunk
    [[ $out == *$1* ]] && return 0
    sleep 0.05
  done
  return 1
}}
out=""; wait_for $'READY\\r' || exit 3
out=""; zpty -w -n z $'folivane publish --visibility \\t'
wait_for private && wait_for public && wait_for link || exit 4
print -r -- OK
"""
    p = subprocess.run(["zsh", "-f", "-c", driver], capture_output=True, text=True, timeout=60)
    assert p.stdout.strip().endswith("OK"), p


# ---------------------------------------------------------------------------- install and package

def test_install_layout(tmp_path):
    build = pathlib.Path(binary()).resolve().parent
    if not (build / "cmake_install.cmake").exists():
        pytest.skip(f"{binary()} is not in a CMake build folder")
    prefix = tmp_path / "prefix"
    p = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    installed = {
        "bin/folivane": None,
        "share/man/man1/folivane.1.gz": None,
        "share/bash-completion/completions/folivane": BASH,
        "share/zsh/vendor-completions/_folivane": ZSH,
        "share/fish/vendor_completions.d/folivane.fish": FISH,
    }
    for rel, source in installed.items():
        assert (prefix / rel).is_file(), rel
        if source:
            assert (prefix / rel).read_bytes() == source.read_bytes(), rel
    assert gzip.decompress((prefix / "share/man/man1/folivane.1.gz").read_bytes()) == \
        MANPAGE.read_bytes()
    v = subprocess.run([str(prefix / "bin/folivane"), "--version"], capture_output=True)
    assert (v.returncode, v.stdout) == (0, f"{VERSION}\n".encode())
    m = subprocess.run(["man", "-w", "folivane"], capture_output=True, text=True,
                       env={**os.environ, "MANPATH": str(prefix / "share/man")})
    assert m.stdout.strip() == str(prefix / "share/man/man1/folivane.1.gz")


def sh(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, **kw)


def installed(package):
    return "install ok installed" in sh("dpkg-query", "-W", "-f=${Status}", package).stdout


def dpkg(*args, sudo):
    """dpkg, waiting for the lock while another package operation runs."""
    deadline = time.monotonic() + 300
    while True:
        p = sh(*sudo, "dpkg", *args)
        if p.returncode == 0 or "lock" not in p.stderr or time.monotonic() > deadline:
            return p
        time.sleep(2)


def owner(library_path):
    """The package that ships a shared library, found through its path as the loader sees it."""
    real = os.path.realpath(library_path)
    for candidate in (library_path, real, re.sub(r"^/lib/", "/usr/lib/", library_path),
                      re.sub(r"^/usr/lib/", "/lib/", real)):
        p = sh("dpkg", "-S", candidate)
        if p.returncode == 0:
            return p.stdout.split(":")[0].strip()
    raise AssertionError(f"no package ships {library_path}")


@contextlib.contextmanager
def machine_lock():
    # Builds in build/release and package installs by concurrent runs must not overlap.
    with open("/tmp/folivane-package-test.lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


@pytest.mark.package
def test_debian_package(tmp_path):
    if not shutil.which("dpkg") or not shutil.which("dpkg-deb"):
        pytest.skip("dpkg is not available on this machine")
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    if sudo and sh("sudo", "-n", "true").returncode != 0:
        pytest.skip("installing a package needs root or password-less sudo")
    arch = sh("dpkg", "--print-architecture").stdout.strip()
    with machine_lock():
        if installed("folivane"):
            pytest.skip("a folivane package is already installed here; not replacing it")
        deb = os.environ.get("FOLIVANE_DEB")
        if not deb:
            build = sh("make", "-C", str(ROOT), "package", timeout=3600)
            assert build.returncode == 0, build.stdout[-3000:] + build.stderr[-3000:]
            deb = str(ROOT / "build" / "release" / f"folivane_{VERSION}_{arch}.deb")
        assert pathlib.Path(deb).name == f"folivane_{VERSION}_{arch}.deb"

        fields = sh("dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends").stdout
        assert f"Package: folivane\nVersion: {VERSION}\nArchitecture: {arch}\n" in fields
        depends = {d.split()[0] for d in re.search(r"^Depends: (.*)$", fields, re.M)
                   .group(1).split(", ")}
        # Exactly the packages of the libraries the binary is linked against, and libcurl and
        # libmicrohttpd, which it opens at the first request and when serve starts.
        root = tmp_path / "root"
        sh("dpkg-deb", "-x", deb, str(root))
        program = str(root / "usr/bin/folivane")
        needed = re.findall(r"\(NEEDED\).*\[(.+)\]", sh("readelf", "-d", program).stdout)
        where = dict(re.findall(r"^\s*(\S+) => (/\S+)", sh("ldd", program).stdout, re.M))
        assert needed and set(needed) <= set(where), (needed, where)
        assert depends == {owner(where[lib]) for lib in needed} | {"libcurl4", "libmicrohttpd12"}

        p = dpkg("--path-include=/usr/share/man/*", "-i", deb, sudo=sudo)
        assert p.returncode == 0, p.stdout + p.stderr
        try:
            v = sh("/usr/bin/folivane", "--version")
            assert (v.returncode, v.stdout) == (0, f"{VERSION}\n")
            m = sh("man", "-w", "folivane")
            assert (m.returncode, m.stdout.strip()) == (0, "/usr/share/man/man1/folivane.1.gz")
            for path in ("/usr/share/bash-completion/completions/folivane",
                         "/usr/share/zsh/vendor-completions/_folivane",
                         "/usr/share/fish/vendor_completions.d/folivane.fish"):
                assert os.path.isfile(path), path
        finally:
            r = dpkg("-r", "folivane", sudo=sudo)
        assert r.returncode == 0, r.stdout + r.stderr
        assert not installed("folivane") and not os.path.exists("/usr/bin/folivane")

"""What comes with the program besides its commands: the manual page, the shell completions, the
install rules and the Debian package."""

import gzip
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import ROOT, binary, VERSION

MANPAGE = ROOT / "docs" / "folivane.1"
BASH = ROOT / "completions" / "folivane.bash"
ZSH = ROOT / "completions" / "_folivane"
FISH = ROOT / "completions" / "folivane.fish"
GLOBAL = {"--json", "--help", "--version"}


def option_words(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text))


def help_options(text):
    """{option: its value as shown} from the Options section of a command's help."""
    section = text.partition("\nOptions:\n")[2].partition("\n\n")[0]
    return dict(re.findall(r"^  (--[a-z][a-z-]*)(?: (\S+))?", section, re.M))


@pytest.fixture(scope="module")
def table():
    """The command table as the program shows it: {command: {option: value}}, read from each
    command's help, for every command of the usage text."""
    usage = subprocess.run([binary(), "--help"], capture_output=True, text=True, check=True).stdout
    commands = [line.split()[0] for line in usage.splitlines()
                if line.startswith("  ") and not line.startswith(("    ", "  #"))]
    out = {}
    for command in commands:
        text = subprocess.run([binary(), "help", command], capture_output=True, text=True,
                              check=True).stdout
        assert text.startswith(f"Usage: folivane {command}"), command
        out[command] = {o: v or "" for o, v in help_options(text).items()}
    assert {"--annotations", "--path-token"} <= set(out["publish"])
    return out


def offered(table, command):
    """The options a completion offers after the command: its own, and the global ones."""
    if command == "mcp":
        return set(table[command]) | {"--url", "--help"}
    return set(table[command]) | {"--json", "--url", "--help"}


def literal_values(value):
    """The words an option's value lists as accepted ("public|link|private", "14d|never|ISO"
    gives 14d and never): what a completion must offer for it."""
    if "|" not in value:
        return set()
    return {w for w in value.split("|") if re.fullmatch(r"[a-z0-9]+", w)}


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


def test_manual_page_covers_every_command_and_option(table):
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
        elif lost := set(options) - option_words(entries[command]):
            missing[command] = sorted(lost)
    assert not missing
    assert GLOBAL | {"--url", "-h", "-v"} <= set(re.findall(r"(?<![\w-])--?[a-z]+", parts["OPTIONS"]))


def test_manual_page_reference_sections():
    text = subprocess.run([binary(), "--help"], capture_output=True, text=True, check=True).stdout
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


def test_the_documents_say_what_the_program_does():
    import json
    readme = (ROOT / "README.md").read_text()
    manual = MANPAGE.read_text()
    # The served types are the policy's, in the README's table and the manual page alike.
    policy = set(json.loads((ROOT / "bundle" / "policy.json").read_text())["content_types"])
    row = re.search(r"^\| File types \| `([a-z0-9 ]+)`", readme, re.M).group(1)
    assert set(row.split()) == policy
    listed = re.search(r"extension the service serves: ([a-z0-9\s]+)\.", manual).group(1)
    assert set(listed.split()) == policy
    # The time limits as they are: no "120 seconds in all" for a streamed body.
    assert "120 seconds in all, the upload included" not in readme
    assert "1,024 bytes" in readme and "1,024" in manual
    # The tool server's refusal without a key, as the code words it.
    limits = (ROOT / "ops" / "limits.cpp").read_text()
    refusal = re.search(r'"(No API key[^"]*)"', limits).group(1)
    assert refusal in " ".join(readme.split())
    # Every library the package declares is named in the README, and the proxy section is there.
    package = (ROOT / "cmake" / "package.cmake").read_text()
    depends = re.search(r'CPACK_DEBIAN_PACKAGE_DEPENDS\s+"([^"]+)"', package).group(1)
    for name in re.findall(r"([a-z0-9.+-]+)(?: \([^)]*\))?(?:,|$)", depends):
        assert f"`{name}`" in readme, name
    assert "### Behind a proxy or a corporate certificate authority" in readme
    assert "FOLIVANE_TEST_TIME_LIMIT_MS" in readme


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


def test_bash_completes_commands(table, tree):
    assert set(bash_complete(["folivane", ""], tree)) == set(table) | {"help"}
    assert bash_complete(["folivane", "re"], tree) == ["render", "renew", "resolve", "revoke"]
    # Options and their values before the command are stepped over, also a URL that readline
    # split at its colon.
    assert bash_complete(["folivane", "--url", "http", ":", "//x", "--json", "pub"], tree) == \
        ["publish"]
    assert bash_complete(["folivane", "--"], tree) == ["--help", "--json", "--url", "--version"]
    # The command whose help is asked for.
    assert bash_complete(["folivane", "help", "pub"], tree) == ["publish"]
    assert set(bash_complete(["folivane", "help", ""], tree)) == set(table)
    assert bash_complete(["folivane", "help", "get", ""], tree) == []


def test_bash_completes_the_options_of_each_command(table, tree):
    for command, options in table.items():
        got = set(bash_complete(["folivane", command, "--"], tree))
        assert got == offered(table, command), command
        # The values each option lists as accepted.
        for option, value in options.items():
            if words := literal_values(value):
                got = set(bash_complete(["folivane", command, option, ""], tree))
                assert words <= got, (command, option, got)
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

def test_fish_completion(table, tree):
    if not shutil.which("fish"):
        pytest.fail("fish is missing: run scripts/install-deps.sh")

    def complete(line):
        p = subprocess.run(["fish", "--no-config", "-c", f"source {FISH}; complete -C '{line}'"],
                           capture_output=True, text=True, cwd=tree)
        assert (p.returncode, p.stderr) == (0, ""), p
        return sorted(x.split("\t")[0] for x in p.stdout.splitlines())

    assert set(complete("folivane ")) == set(table) | {"help"}
    for command, options in table.items():
        assert set(complete(f"folivane {command} --")) == offered(table, command), command
        for option, value in options.items():
            if words := literal_values(value):
                got = set(complete(f"folivane {command} {option} "))
                assert words <= got, (command, option, got)
    assert complete("folivane publish --visibility ") == ["link", "private", "public"]
    assert complete("folivane set doc --indexable=") == ["--indexable=false", "--indexable=true"]
    assert complete("folivane publish si") == ["site.html", "site/"]
    assert complete("folivane update doc si") == ["site.html", "site/"]
    assert complete("folivane update si") == []
    assert complete("folivane template x --out ") == ["kits/", "site/"]
    assert set(complete("folivane help ")) == set(table)
    assert complete("folivane help pub") == ["publish"]


def zsh_branch_options(text):
    """{command: options its branch of the zsh completion offers}, with the option arrays the
    branches share ($common, $metadata ...) expanded."""
    arrays = {}
    for name, body in re.findall(r"local -a (\w+)=\(\n(.*?)\n\s*\)", text, re.S):
        arrays[name] = body
    for name, body in re.findall(r"local -a (\w+)=\(('.*?')\)$", text, re.M):
        arrays[name] = body

    def expand(body, depth=0):
        found = option_words(re.sub(r"\[.*?\]", "", body))
        for ref in re.findall(r"\$(\w+)", body):
            if ref in arrays and depth < 3:
                found |= expand(arrays[ref], depth + 1)
        return found

    branches = {}
    cases = text.partition("case $words[1] in")[2]
    for pattern, body in re.findall(r"^\s+([a-z|-]+)\)\n(.*?);;", cases, re.M | re.S):
        for command in pattern.split("|"):
            branches[command] = expand(body)
    return branches


def test_zsh_completion(table, tree):
    if not shutil.which("zsh"):
        pytest.fail("zsh is missing: run scripts/install-deps.sh")
    assert subprocess.run(["zsh", "-n", str(ZSH)]).returncode == 0
    text = ZSH.read_text()
    listed = set(re.findall(r"^\s+'([a-z-]+):", text, re.M))
    assert listed == set(table) | {"help"}
    branches = zsh_branch_options(text)
    for command in table:
        assert branches.get(command) == offered(table, command), command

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
zpty -d z
zpty z 'zsh -f -i'
zpty -w z 'PS1="> "; fpath=({ZSH.parent} $fpath); autoload -U compinit; compinit -u -D; print READY'
out=""; wait_for $'READY\\r' || exit 3
out=""; zpty -w -n z $'folivane help rotat\\t'
wait_for rotate-key || exit 5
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


def owner(library_path):
    """The package that ships a shared library, found through its path as the loader sees it."""
    real = os.path.realpath(library_path)
    for candidate in (library_path, real, re.sub(r"^/lib/", "/usr/lib/", library_path),
                      re.sub(r"^/usr/lib/", "/lib/", real)):
        p = sh("dpkg", "-S", candidate)
        if p.returncode == 0:
            return p.stdout.split(":")[0].strip()
    raise AssertionError(f"no package ships {library_path}")


@pytest.fixture(scope="module")
def deb():
    """The package to check: FOLIVANE_DEB, as `make package-test` and CI pack it."""
    path = os.environ.get("FOLIVANE_DEB")
    if not path:
        pytest.fail("set FOLIVANE_DEB to the .deb to check (make package-test packs one)")
    arch = sh("dpkg", "--print-architecture").stdout.strip()
    assert pathlib.Path(path).name == f"folivane_{VERSION}_{arch}.deb"
    return path


PACKAGE_FILES = {
    "usr/bin/folivane": 0o755,
    "usr/share/man/man1/folivane.1.gz": 0o644,
    "usr/share/bash-completion/completions/folivane": 0o644,
    "usr/share/zsh/vendor-completions/_folivane": 0o644,
    "usr/share/fish/vendor_completions.d/folivane.fish": 0o644,
    "usr/share/doc/folivane/README.md": 0o644,
    "usr/share/doc/folivane/copyright": 0o644,
    "usr/share/doc/folivane/changelog.gz": 0o644,
}


@pytest.mark.package
def test_debian_package_fields_and_contents(deb, tmp_path):
    arch = sh("dpkg", "--print-architecture").stdout.strip()
    fields = sh("dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends",
                "Recommends", "Suggests").stdout
    assert f"Package: folivane\nVersion: {VERSION}\nArchitecture: {arch}\n" in fields
    listed = lambda name: {d.split()[0] for d in  # noqa: E731
                           re.search(rf"^{name}: (.*)$", fields, re.M).group(1).split(", ")}
    # bash loads completions from /usr/share/bash-completion only with bash-completion.
    assert listed("Recommends") == {"ca-certificates", "bash-completion"}
    # render drives a browser that the package only suggests.
    assert listed("Suggests") == {"jq", "chromium"}

    # Exactly the packages of the libraries the binary is linked against, and libcurl,
    # libmicrohttpd and libcrypto (libssl3), which it opens at the first request, when serve
    # starts and at the first digest.
    root = tmp_path / "root"
    assert sh("dpkg-deb", "-x", deb, str(root)).returncode == 0
    program = str(root / "usr/bin/folivane")
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]", sh("readelf", "-d", program).stdout)
    where = dict(re.findall(r"^\s*(\S+) => (/\S+)", sh("ldd", program).stdout, re.M))
    assert needed and set(needed) <= set(where), (needed, where)
    opened = {"libcurl4", "libmicrohttpd12", "libssl3"}
    assert listed("Depends") == {owner(where[lib]) for lib in needed} | opened

    # The files, owned by root with the usual modes, and nothing else.
    contents = sh("dpkg-deb", "-c", deb).stdout.splitlines()
    files = {}
    for line in contents:
        mode, owners, _size, _day, _time, name = line.split(None, 5)
        assert owners == "root/root", line
        if not mode.startswith("d"):
            bits = sum(0o400 >> i for i, c in enumerate(mode[1:]) if c != "-")
            files[name.removeprefix("./")] = bits
    assert files == PACKAGE_FILES

    for rel, source in (("usr/share/bash-completion/completions/folivane", BASH),
                        ("usr/share/zsh/vendor-completions/_folivane", ZSH),
                        ("usr/share/fish/vendor_completions.d/folivane.fish", FISH)):
        assert (root / rel).read_bytes() == source.read_bytes(), rel
    assert gzip.decompress((root / "usr/share/man/man1/folivane.1.gz").read_bytes()) == \
        MANPAGE.read_bytes()
    changelog = gzip.decompress((root / "usr/share/doc/folivane/changelog.gz").read_bytes())
    assert changelog.decode().startswith(f"folivane ({VERSION}) "), "the changelog names another version"
    v = sh(program, "--version")
    assert (v.returncode, v.stdout) == (0, f"{VERSION}\n")

    # bash-completion finds the completion where the package puts it, through the data folders
    # it searches (here the unpacked package's instead of /usr/share).
    loader = "/usr/share/bash-completion/bash_completion"
    assert os.path.exists(loader), "bash-completion is missing: run scripts/install-deps.sh test"
    script = f"source {loader}; _completion_loader folivane; complete -p folivane"
    for data, expected in ((root / "usr/share", "complete -F _folivane folivane\n"),
                           (tmp_path, "complete -F _minimal folivane\n")):  # its fallback
        c = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True,
                           text=True, env={"PATH": os.environ["PATH"], "XDG_DATA_DIRS": str(data),
                                           "HOME": str(tmp_path)})
        assert c.stdout == expected, c


@pytest.mark.package
def test_debian_package_is_lintian_clean(deb):
    assert shutil.which("lintian"), "lintian is missing: run scripts/install-deps.sh test"
    p = sh("lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb)
    tags = [line for line in p.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert (p.returncode, tags) == (0, []), p.stdout + p.stderr


@pytest.mark.system
def test_debian_package_installs_and_removes(deb):
    # Changes the machine: selected only by scripts/test-package-install.sh, in CI.
    if os.environ.get("CI") != "true":
        pytest.fail("installs a package system-wide: run only in CI (CI=true)")
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    assert not installed("folivane"), "a folivane package is installed here already"
    p = sh(*sudo, "dpkg", "--path-include=/usr/share/man/*", "-i", deb)
    assert p.returncode == 0, p.stdout + p.stderr
    try:
        v = sh("/usr/bin/folivane", "--version")
        assert (v.returncode, v.stdout) == (0, f"{VERSION}\n")
        m = sh("man", "-w", "folivane")
        assert (m.returncode, m.stdout.strip()) == (0, "/usr/share/man/man1/folivane.1.gz")
        h = sh("/usr/bin/folivane", "help", "publish")
        assert h.returncode == 0 and h.stdout.startswith("Usage: folivane publish <path>")
        for path in PACKAGE_FILES:
            assert os.path.isfile("/" + path), path
        c = sh("bash", "--norc", "-c", "source /usr/share/bash-completion/bash_completion; "
               "_completion_loader folivane; complete -p folivane")
        assert c.stdout == "complete -F _folivane folivane\n", c
    finally:
        r = sh(*sudo, "dpkg", "-r", "folivane")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not installed("folivane") and not os.path.exists("/usr/bin/folivane")

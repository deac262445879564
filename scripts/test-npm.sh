#!/usr/bin/env bash
# The npm packages end to end (run by the npm step of `make test-deep`): makes them from the
# portable tarballs (make npm), starts a local registry (verdaccio, from tests/npm, on 127.0.0.1,
# with no uplink: nothing is asked of any other registry), publishes the three packages to it,
# then, with a fresh npm cache, `npx -y folivane mcp` answers initialize and tools/list; npm
# installed the x64 package and skipped the arm64 one; the launcher passes a signal on and ends
# as the program ended, and says clearly when no platform package is there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
version=$(sed -n 's/^project(folivane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
export npm_config_cache=$root/build/npm-cache
[ "$(uname -m)" = x86_64 ] || { echo "test-npm: this test expects an x86_64 machine" >&2; exit 1; }

scripts/npm/pack.sh >/dev/null
if [ ! -x tests/npm/node_modules/.bin/verdaccio ]; then
  (cd tests/npm && npm ci --no-audit --no-fund --loglevel=error)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/folivane-npm.XXXXXX")
registry_pid=
cleanup() {
  if [ -n "$registry_pid" ]; then
    kill "$registry_pid" 2>/dev/null || true
    wait "$registry_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
registry=http://127.0.0.1:$port/
cat >"$work/config.yaml" <<YAML
storage: $work/storage
auth:
  htpasswd:
    file: $work/htpasswd
uplinks: {}
packages:
  '@*/*':
    access: \$all
    publish: \$authenticated
  '**':
    access: \$all
    publish: \$authenticated
listen: 127.0.0.1:$port
log: {type: file, path: $work/verdaccio.log, level: warn}
YAML
tests/npm/node_modules/.bin/verdaccio --config "$work/config.yaml" >"$work/verdaccio.out" 2>&1 &
registry_pid=$!
for _ in $(seq 100); do
  curl -sf "${registry}-/ping" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sf "${registry}-/ping" >/dev/null || { cat "$work/verdaccio.out" >&2; exit 1; }

# A user of the local registry, and its token for publishing.
token=$(curl -sf -X PUT -H 'Content-Type: application/json' \
  -d '{"name":"tester","password":"tester-password"}' \
  "${registry}-/user/org.couchdb.user:tester" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
printf '//127.0.0.1:%s/:_authToken=%s\nregistry=%s\n' "$port" "$token" "$registry" >"$work/npmrc"
export npm_config_userconfig=$work/npmrc npm_config_registry=$registry
for pkg in folivane-cli-linux-x64 folivane-cli-linux-arm64 folivane; do
  npm publish --loglevel=error "build/npm/$pkg-$version.tgz" >/dev/null
done
echo "published folivane $version and its two platform packages to $registry"

# A fresh cache, as a new user's first `npx -y folivane mcp`; the program is pointed at a
# loopback port where nothing listens (tools/list asks nothing of the service).
export npm_config_cache=$work/cache
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$closed" <<'PY'
import json, os, subprocess, sys
env = dict(os.environ, FOLIVANE_API_URL=f"http://127.0.0.1:{sys.argv[1]}",
           FOLIVANE_API_KEY="test-key-0123456789", HOME=os.environ.get("TMPDIR", "/tmp"))
lines = [
    {"jsonrpc": "2.0", "id": 1, "method": "initialize",
     "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                "clientInfo": {"name": "npm-test", "version": "1"}}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
]
stdin = "".join(json.dumps(m) + "\n" for m in lines)
p = subprocess.run(["npx", "-y", "folivane", "mcp"], input=stdin, capture_output=True, text=True,
                   env=env, timeout=300)
assert p.returncode == 0, (p.returncode, p.stderr)
answers = {a["id"]: a for a in map(json.loads, p.stdout.splitlines())}
assert answers[1]["result"]["serverInfo"]["name"], answers
tools = [t["name"] for t in answers[2]["result"]["tools"]]
assert len(tools) == 8 and "folivane_publish" in tools, tools
print(f"npx -y folivane mcp: initialize and tools/list answered ({len(tools)} tools)")
PY

# What npm installed for npx: the launcher and the x64 package; the arm64 one was skipped.
installed=$(find "$work/cache/_npx" -maxdepth 3 -type d -name node_modules | head -1)
[ -n "$installed" ] || { echo "test-npm: npx installed nothing" >&2; exit 1; }
[ -x "$installed/@folivane/cli-linux-x64/bin/folivane" ] || { echo "test-npm: no x64 package" >&2; exit 1; }
[ ! -e "$installed/@folivane/cli-linux-arm64" ] || { echo "test-npm: the arm64 package was installed" >&2; exit 1; }
echo "npm installed @folivane/cli-linux-x64 and skipped @folivane/cli-linux-arm64"

launcher=$installed/folivane/bin/folivane.js
# The child's status comes back: a usage error is 2.
set +e
node "$launcher" --no-such-option >/dev/null 2>&1
status=$?
set -e
[ "$status" -eq 2 ] || { echo "test-npm: the launcher ended with $status, not the program's 2" >&2; exit 1; }
# SIGTERM to the launcher reaches the program: serve ends cleanly (status 0).
python3 - "$launcher" "$root/examples/report" <<'PY'
import json, signal, subprocess, sys, urllib.request
p = subprocess.Popen(["node", sys.argv[1], "serve", sys.argv[2]], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE)
line = p.stdout.readline()
url = json.loads(line)["url"] + "index.html"
with urllib.request.urlopen(url, timeout=10) as answer:
    assert answer.status == 200
p.send_signal(signal.SIGTERM)
assert p.wait(timeout=30) == 0, p.stderr.read()
print("the launcher passed SIGTERM on; serve ended with 0")
PY
# Without the platform package: one clear message and status 1.
mkdir -p "$work/bare/bin"
cp "$launcher" "$work/bare/bin/folivane.js"
set +e
message=$(node "$work/bare/bin/folivane.js" --version 2>&1 >/dev/null)
status=$?
set -e
case "$message" in
  "folivane: the package @folivane/cli-linux-x64 with the program for linux x64 is not installed"*) ;;
  *) echo "test-npm: unexpected message: $message" >&2; exit 1 ;;
esac
[ "$status" -eq 1 ] || { echo "test-npm: status $status without a platform package" >&2; exit 1; }
echo "without its platform package the launcher says so and ends with 1"
echo "4 passed, 0 failed"

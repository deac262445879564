#!/usr/bin/env bash
# Drives `folivane mcp` with the official MCP TypeScript SDK client (tests/mcp-sdk) against the
# stand-in service. Installs the locked npm packages first when they are missing.
# FOLIVANE_BIN names the program to test (default: build/dev/folivane).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
export FOLIVANE_BIN="${FOLIVANE_BIN:-$root/build/dev/folivane}"
if [ ! -x "$FOLIVANE_BIN" ]; then
  echo "test-mcp-sdk: $FOLIVANE_BIN is not built" >&2
  exit 1
fi
cd tests/mcp-sdk
if [ ! -d node_modules/@modelcontextprotocol/sdk ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
node --test

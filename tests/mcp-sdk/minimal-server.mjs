// A minimal MCP server on the official TypeScript SDK that lists the same eight tools as
// `folivane mcp` (from mcp/tools.json) and answers every call with an empty object. Used by
// scripts/bench-mcp.sh as the reference for start-up time; it is not a test.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const here = dirname(fileURLToPath(import.meta.url));
const tools = JSON.parse(readFileSync(join(here, "..", "..", "mcp", "tools.json"), "utf8"))
  .filter((t) => t.name !== "folivane_prepare_upload");

const server = new Server({ name: "minimal", version: "0.0.0" },
  { capabilities: { tools: { listChanged: false } }, instructions: "Reference server." });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async () => ({
  content: [{ type: "text", text: "{}" }], isError: false,
}));
await server.connect(new StdioServerTransport());

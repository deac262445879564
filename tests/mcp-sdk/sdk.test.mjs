// `folivane mcp` driven by the official MCP TypeScript SDK client over stdio, against the
// stand-in service. Run with `node --test` (scripts/test-mcp-sdk.sh does it).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = dirname(fileURLToPath(import.meta.url));
// The version the build writes into the program: the project version in CMakeLists.txt.
const version = /^project\(folivane VERSION (\S+)/m.exec(
  readFileSync(join(here, "..", "..", "CMakeLists.txt"), "utf8"))[1];
const root = resolve(here, "..", "..");
const bin = process.env.FOLIVANE_BIN || join(root, "build", "dev", "folivane");
const KEY = "sdk-test-key-0123";
const TOOLS = ["folivane_catalog", "folivane_documents", "folivane_publish", "folivane_links",
  "folivane_reviews", "folivane_activity", "folivane_versions", "folivane_check"];

let standin;
let url;
let work;
let client;
let stderr = "";

async function control(method, path, body) {
  const r = await fetch(url + "/_standin/" + path, {
    method,
    headers: { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(r.ok, `${method} ${path}: ${r.status}`);
  return r.json();
}

// Checks a tool result's first item and its structured content (which the client itself has
// validated against the tool's output schema): the same JSON as the text, on every result that is
// not an error, and none on an error. Returns the text decoded, with the error flag.
function typed(r) {
  assert.equal(r.content[0].type, "text");
  assert.equal(typeof r.isError, "boolean");
  const data = JSON.parse(r.content[0].text);
  if (r.isError) {
    assert.equal(r.structuredContent, undefined);
  } else {
    assert.deepEqual(r.structuredContent, data);
  }
  return { data, isError: r.isError };
}

// The one text item of a tool result, decoded, with the error flag.
async function call(name, args, options, on = client) {
  const r = await on.callTool({ name, arguments: args }, undefined, options);
  assert.equal(r.content.length, 1);
  return typed(r);
}

// Lists a session's tools, which also makes the client validate every later result of a tool
// against its output schema; each tool has one.
async function listTyped(on) {
  const { tools } = await on.listTools();
  for (const t of tools) {
    assert.equal(t.outputSchema?.type, "object", t.name);
    assert.equal(typeof on.getToolOutputValidator(t.name), "function", t.name);
  }
  return tools;
}

before(async () => {
  standin = spawn("python3", [join(root, "tools", "standin", "standin.py"), "--port", "0", "--key", KEY],
    { stdio: ["ignore", "pipe", "inherit"] });
  url = await new Promise((ok, fail) => {
    const lines = createInterface({ input: standin.stdout });
    lines.once("line", (line) => ok(line.trim()));
    standin.once("exit", (code) => fail(new Error(`stand-in exited with ${code}`)));
  });
  work = mkdtempSync(join(tmpdir(), "folivane-sdk-"));
  mkdirSync(join(work, "xdg"));
  const site = join(work, "site");
  mkdirSync(site);
  writeFileSync(join(site, "index.html"),
    "<!doctype html><title>SDK</title><link rel=stylesheet href=style.css><p>Hello</p>");
  writeFileSync(join(site, "style.css"), "p { color: teal }");
  writeFileSync(join(site, "photo.png"), Buffer.alloc(2 << 20, 7));
  writeFileSync(join(work, "plain.html"), "<p>no title</p>");

  const transport = new StdioClientTransport({
    command: bin,
    args: ["mcp", "--url", url],
    env: { PATH: process.env.PATH, HOME: work, XDG_CONFIG_HOME: join(work, "xdg"), FOLIVANE_API_KEY: KEY },
    cwd: work,
    stderr: "pipe",
  });
  transport.stderr.on("data", (chunk) => { stderr += chunk; });
  client = new Client({ name: "folivane-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  await listTyped(client);
});

after(async () => {
  if (client) await client.close();
  if (standin) standin.kill();
  if (work) rmSync(work, { recursive: true, force: true });
  assert.equal(stderr, "", "the server wrote to standard error");
});

test("handshake announces the server", () => {
  assert.deepEqual(client.getServerVersion(), { name: "folivane", version });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /^Publish files, share links, and read feedback\./);
});

test("lists the eight tools in order, each with an output schema", async () => {
  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  assert.deepEqual(tools.map((t) => t.name), TOOLS);
  assert.ok(tools.every((t) => t.outputSchema.type === "object"));
  const publish = tools[2];
  assert.deepEqual(publish.inputSchema.required, ["path"]);
  assert.equal("upload_id" in publish.inputSchema.properties, false);
  assert.equal(tools[0].annotations.readOnlyHint, true);
});

test("--render adds the opt-in tools folivane_render and folivane_diff, and only them", async () => {
  const transport = new StdioClientTransport({
    command: bin,
    args: ["mcp", "--render", "--url", url],
    env: { PATH: process.env.PATH, HOME: work, XDG_CONFIG_HOME: join(work, "xdg"), FOLIVANE_API_KEY: KEY },
    cwd: work,
  });
  const second = new Client({ name: "folivane-sdk-render-test", version: "1.0.0" });
  await second.connect(transport);
  try {
    const tools = await listTyped(second);
    assert.deepEqual(tools.map((t) => t.name), [...TOOLS, "folivane_render", "folivane_diff"]);
    const render = tools[8];
    assert.equal(render.inputSchema.additionalProperties, false);
    assert.deepEqual(Object.keys(render.inputSchema.properties).sort(),
      ["document_id", "full_page", "height", "path", "screenshot", "version", "views", "width"]);
    assert.match(render.description, /1 MiB/);

    // A render with its picture: the report as text and structured content, then the image.
    const r = await second.callTool({ name: "folivane_render",
      arguments: { path: join(work, "site"), screenshot: true, width: 400, height: 300 } });
    const report = typed(r);
    assert.equal(report.isError, false, JSON.stringify(report.data));
    assert.equal(report.data.title, "SDK");
    assert.equal(r.content.length, 2);
    assert.equal(r.content[1].type, "image");
    assert.match(report.data.screenshot, /^attached: PNG, 400 x 300 px$/);
    // Two views in one call: a report and a picture each, checked against the schema as well.
    const two = await second.callTool({ name: "folivane_render",
      arguments: { path: join(work, "site"), screenshot: true, views: ["phone", "800x600"] } });
    const both = typed(two);
    assert.equal(both.isError, false, JSON.stringify(both.data));
    assert.deepEqual(both.data.views.map((v) => [v.view.width, v.view.mobile]), [[390, true], [800, false]]);
    assert.deepEqual(two.content.map((c) => c.type), ["text", "image", "image"]);
    assert.ok(two.content[1].data.length + two.content[2].data.length <= 1024 * 1024);
    const refused = await call("folivane_render", { path: join(work, "site"), version: 2 }, undefined, second);
    assert.equal(refused.data.error.code, "invalid_arguments");

    const published = await call("folivane_publish", { path: join(work, "site") }, undefined, second);
    const id = published.data.document.id;
    const same = await call("folivane_diff", { document_id: id, path: join(work, "site"), patch: true },
      undefined, second);
    assert.equal(same.isError, false, JSON.stringify(same.data));
    assert.equal(same.data.different, false);
    await call("folivane_publish", { path: join(work, "plain.html"), document_id: id, base_version: 1 },
      undefined, second);
    const changed = await call("folivane_diff", { document_id: id, version: 2, patch: true }, undefined, second);
    assert.equal(changed.data.different, true);
    assert.equal(changed.data.before.version, 1);
  } finally {
    await second.close();
  }
});

test("check validates a folder and a page offline", async () => {
  const site = await call("folivane_check", { path: join(work, "site") });
  assert.equal(site.isError, false);
  assert.equal(site.data.ok, true);
  assert.equal(site.data.files, 3);
  const plain = await call("folivane_check", { path: join(work, "plain.html") });
  assert.equal(plain.data.ok, true);
  assert.ok(plain.data.warnings.some((w) => w.code === "missing_title"));
});

test("catalog answers every kind", async () => {
  const brand = await call("folivane_catalog", { kind: "brand" });
  assert.equal(brand.data.urls.css, url + "/brands/default/brand.css");
  const guide = await call("folivane_catalog", { kind: "guidelines" });
  assert.equal(guide.data.rules.length, 3);
  const list = await call("folivane_catalog", { kind: "templates", limit: 2 });
  assert.equal(list.data.items.length, 2);
  assert.equal(list.data.next_offset, 2);
  const one = await call("folivane_catalog", { kind: "template", slug: list.data.items[0].slug });
  assert.equal(one.data.template.slug, list.data.items[0].slug);
  const missing = await call("folivane_catalog", { kind: "template" });
  assert.equal(missing.isError, true);
  assert.equal(missing.data.error.code, "missing_argument");
});

test("publish, then read and manage the document with the other tools", async () => {
  const progress = [];
  const published = await call("folivane_publish",
    { path: join(work, "site"), title: "From the SDK", link_label: "Review" },
    { onprogress: (p) => progress.push(p) });
  assert.equal(published.isError, false, JSON.stringify(published.data));
  assert.equal(published.data.published, true);
  assert.ok(published.data.url.startsWith(url + "/l/"));
  assert.ok(progress.length >= 1, "no progress reported");
  assert.ok(progress.every((p) => p.total > 2 << 20 && p.progress <= p.total));
  const id = published.data.document.id;

  const listed = await call("folivane_documents", {});
  assert.ok(listed.data.items.some((d) => d.id === id));
  const one = await call("folivane_documents", { document_id: id });
  assert.equal(one.data.document.title, "From the SDK");

  const created = await call("folivane_links", { action: "create", document_id: id, label: "Second" });
  assert.equal(created.data.link.label, "Second");
  const links = await call("folivane_links", { action: "list", document_id: id });
  assert.equal(links.data.items.length, 2);
  const revoked = await call("folivane_links", { action: "revoke", document_id: id, link_id: created.data.link.id });
  assert.ok(revoked.data.link.revoked_at);

  const revision = await call("folivane_publish",
    { path: join(work, "plain.html"), document_id: id, base_version: 1, label: "plain" });
  assert.equal(revision.data.version, 2);
  const versions = await call("folivane_versions", { action: "list", document_id: id });
  assert.deepEqual(versions.data.items.map((v) => v.number), [1, 2]);
  const back = await call("folivane_versions", { action: "activate", document_id: id, version: 1, base_version: 2 });
  assert.equal(back.data.document.current_version, 1);

  await control("POST", "comments", { document_id: id, body: "x".repeat(2500), id: "c1" });
  const comments = await call("folivane_reviews", { action: "list", document_id: id });
  assert.equal(comments.data.untrusted_reviewer_text, true);
  assert.equal(comments.data.items[0].truncated, true);
  const read = await call("folivane_reviews", { action: "read", document_id: id, comment_id: "c1", text_offset: 2000 });
  assert.equal(read.data.comment.body.length, 500);
  assert.equal(read.data.next_text_offset, null);
  const resolved = await call("folivane_reviews", { action: "resolve", document_id: id, comment_id: "c1" });
  assert.ok(resolved.data.comment.resolved_at);

  await control("POST", "views", { document_id: id, link_id: published.data.link.id, count: 2 });
  const activity = await call("folivane_activity", { document_id: id });
  assert.equal(activity.data.views, 2);
  assert.equal(activity.data.links.items.length, 2);
});

test("a change whose answer is too long is still a typed success, in its short form", async () => {
  await control("POST", "inject", { method: "POST", path: "/v1/documents/doc_1/links", status: 201,
    body: { link: { id: "lnk_1", label: "x".repeat(20000), url: url + "/l/t", expires_at: null } } });
  const created = await call("folivane_links", { action: "create", document_id: "doc_1" });
  assert.equal(created.isError, false);
  assert.deepEqual(created.data, { link: { id: "lnk_1", url: url + "/l/t", expires_at: null } });
});

test("a text cut inside an emoji is answered, not left waiting", async () => {
  // JSON.stringify writes the lone half as a surrogate escape; the server reads it as U+FFFD.
  const half = "\u{1F600}".slice(0, 1);
  const r = await client.callTool({ name: "folivane_check", arguments: { path: join(work, "gone" + half) } },
    undefined, { timeout: 10000 });
  assert.equal(r.isError, true);
  const data = JSON.parse(r.content[0].text);
  assert.notEqual(data.error.code, "invalid_arguments");
  assert.ok(data.error.message.length > 0);
});

test("argument problems are error results, unknown tools protocol errors", async () => {
  const bad = await call("folivane_documents", { limit: 50 });
  assert.equal(bad.isError, true);
  assert.deepEqual(bad.data, { error: { code: "invalid_arguments", message: "Arguments do not match the tool schema" } });
  await assert.rejects(client.callTool({ name: "folivane_prepare_upload", arguments: {} }),
    (e) => e.code === -32602);
});

test("an aborted call is cancelled and the connection goes on", async () => {
  await control("POST", "inject", { method: "GET", path: "/v1/limits", hang: 20 });
  const abort = new AbortController();
  const pending = client.callTool({ name: "folivane_catalog", arguments: { kind: "guidelines" } },
    undefined, { signal: abort.signal });
  await new Promise((ok) => setTimeout(ok, 300));
  abort.abort("test");
  await assert.rejects(pending);
  await client.ping();
  const brand = await call("folivane_catalog", { kind: "brand" });
  assert.equal(brand.isError, false);
});

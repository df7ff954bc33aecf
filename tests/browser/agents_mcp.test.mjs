// The agents' MCP server as a real MCP client sees it: the official
// TypeScript SDK starts `vellumark-tessary mcp` over stdio in a project
// folder, with a fixture app in plugins_repo.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { programPath } from "./support/program.mjs";

const kMemoryTools = [
  ["memory_search", ["query"]],
  ["memory_get", ["name"]],
  ["memory_add", ["name", "type", "description", "body"]],
  ["memory_delete", ["name"]],
  ["memory_pin", ["name"]],
  ["memory_list_pinned", []],
  ["memory_explain", ["name"]],
  ["memory_record_outcome", ["name", "result"]],
  ["journal_search", []],
  ["journal_add", ["topic", "outcome", "title", "body"]],
  ["journal_regen", []],
];

let root;
let client;

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), "agents-mcp-"));
  const project = path.join(root, "proj");
  fs.mkdirSync(path.join(project, ".vellumark", "memory"), { recursive: true });
  const app = path.join(root, "repo", "plugins", "my-notes");
  fs.mkdirSync(app, { recursive: true });
  fs.writeFileSync(path.join(app, "plugin.json"), JSON.stringify({ name: "My Notes", mcp: true, permissions: ["python"] }));
  fs.writeFileSync(
    path.join(app, "main.py"),
    "def agent_tools(*a):\n    return [{'name': 'add', 'description': 'adds a note'},\n" +
      "            {'name': 'find', 'description': 'finds a note', 'input_schema': {'properties': {'q': {'type': 'string'}}}}]\n" +
      "def add(a):\n    return 'noted ' + a.get('text', '')\n" +
      "def find(a):\n    return 'found ' + a.get('q', '')\n",
  );
  fs.mkdirSync(path.join(root, "corvane"), { recursive: true });
  fs.writeFileSync(
    path.join(root, "corvane", "config.json"),
    JSON.stringify({ plugins_repo: path.join(root, "repo"), library_port: 0, auto_apps: false, check_updates: false }),
  );
  client = await connect();
});

after(async () => {
  await client?.close();
  fs.rmSync(root, { recursive: true, force: true });
});

// A client of the SDK; with `protocol`, one that asks for that protocol
// version instead of the SDK's newest.
async function connect(protocol) {
  const transport = new StdioClientTransport({
    command: programPath(),
    args: ["mcp"],
    cwd: path.join(root, "proj"),
    env: {
      HOME: path.join(root, "home"),
      CORVANE_HOME: path.join(root, "corvane"),
      CORVANE_DATA: path.join(root, "data"),
      VELLUMARK_HOME: path.join(root, "vm"),
      VELLUMARK_AGENT_FEED: "none:",
      PATH: "/usr/bin:/bin",
    },
    stderr: "pipe",
  });
  if (protocol) {
    const send = transport.send.bind(transport);
    transport.send = (message, options) =>
      send(message.method === "initialize" ? { ...message, params: { ...message.params, protocolVersion: protocol } } : message, options);
  }
  let agreed = "";
  transport.setProtocolVersion = (v) => {
    agreed = v;
  };
  const c = new Client({ name: "sdk-agent", version: "1.0.0" });
  await c.connect(transport);
  c.agreedProtocol = agreed;
  return c;
}

function text(result) {
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

test("the SDK lists the memory, library and app tools", async () => {
  assert.equal(client.getServerVersion().name, "vellumark");
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.slice(0, 11).map((t) => [t.name, t.inputSchema.required]),
    kMemoryTools,
  );
  assert.equal(tools.slice(11, 20).filter((t) => t.name.startsWith("library_")).length, 9);
  assert.deepEqual(
    tools.slice(-2).map((t) => [t.name, t.description]),
    [
      ["my_notes_add", "[My Notes] adds a note"],
      ["my_notes_find", "[My Notes] finds a note"],
    ],
  );
});

test("an app tool whose schema has no type keeps the list loading, on every protocol version", async () => {
  for (const protocol of ["2024-11-05", "2025-06-18", "2025-11-25"]) {
    const c = await connect(protocol);
    try {
      assert.equal(c.agreedProtocol, protocol);
      const { tools } = await c.listTools();
      assert.ok(tools.length > 25, `${protocol}: ${tools.length} tools`);
      const find = tools.find((t) => t.name === "my_notes_find");
      assert.deepEqual(find.inputSchema, { type: "object", properties: { q: { type: "string" } } }, protocol);
      for (const t of tools) assert.equal(t.inputSchema.type, "object", `${protocol}: ${t.name}`);
      const found = await c.callTool({ name: "my_notes_find", arguments: { q: "milk" } });
      assert.equal(text(found), "found milk", protocol);
    } finally {
      await c.close();
    }
  }
});

test("memories and journal entries go in and come back", async () => {
  const added = await client.callTool({
    name: "memory_add",
    arguments: { name: "red car", type: "preference", description: "car", body: "prefers red cars" },
  });
  assert.ok(!added.isError, text(added));
  const found = await client.callTool({ name: "memory_search", arguments: { query: "red cars" } });
  assert.match(text(found), /"name": "red car"/);
  assert.equal(text(await client.callTool({ name: "memory_get", arguments: { name: "nobody" } })), "null");

  const entry = await client.callTool({
    name: "journal_add",
    arguments: { topic: "auth refactor!", outcome: "winner", title: "Tokens", body: "**TL;DR**: it works" },
  });
  const { id, path: file } = JSON.parse(text(entry));
  assert.match(path.basename(file), /^\d{8}_auth_refactor__[0-9a-f]{6}\.md$/);
  const index = fs.readFileSync(path.join(root, "proj", ".vellumark", "journal", "INDEX.md"), "utf8");
  const between = index.split("<!-- vellumark:journal-index-start -->")[1].split("<!-- vellumark:journal-index-end -->")[0];
  assert.ok(between.includes(`(entries/${id}.md) — it works`), index);
});

test("the app's Python answers, an unknown name is an error", async () => {
  const noted = await client.callTool({ name: "my_notes_add", arguments: { text: "hi" } });
  assert.ok(!noted.isError, text(noted));
  assert.equal(text(noted), "noted hi");
  const unknown = await client.callTool({ name: "no_such_tool", arguments: {} });
  assert.equal(unknown.isError, true);
  assert.match(text(unknown), /^unknown tool no_such_tool/);
});

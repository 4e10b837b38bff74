// End-to-end test of "/mcp": the built service runs with a private HOME, socket directory and
// TMPDIR on a free loopback port, and the official MCP client talks to it over TCP.
//
//   node mcp.test.mjs <path to dalu_browser_server>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { pageStateChecks } from "./page_state.mjs";

const serverBinary = process.argv[2] ?? path.resolve(import.meta.dirname, "../../../build/src/service/dalu_browser_server");
const LIFECYCLE_TOOLS = ["browser_create", "browser_destroy", "browser_list", "page_create", "page_close"];
const PAGE_TOOLS = [
  "page_navigate", "page_navigate_back", "page_navigate_forward", "page_url", "page_title", "page_content",
  "page_screenshot", "page_screenshot_save", "page_pdf", "js_execute", "js_evaluate", "js_evaluate_async",
];

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A loopback page for the browser to load.
function startPageServer() {
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      res.writeHead(200, { "content-type": "text/html" });
      if (req.url === "/form") {
        res.end(
          "<!doctype html><title>form</title><input id=user><input id=secret type=password>" +
            "<button id=go onclick=\"document.title = 'clicked'\">go</button>",
        );
        return;
      }
      res.end("<!doctype html><title>e2e page</title><p>hello</p>");
    });
    srv.listen(0, "127.0.0.1", () => resolve(srv));
  });
}

function startService(port, root) {
  const env = {
    ...process.env,
    HOME: path.join(root, "home"),
    DALU_SOCKET_DIR: path.join(root, "sock"),
    TMPDIR: path.join(root, "tmp"),
    DALU_BROWSER_MCP_PORT: String(port),
  };
  for (const dir of [env.HOME, env.DALU_SOCKET_DIR, env.TMPDIR]) fs.mkdirSync(dir, { recursive: true });
  const child = spawn(serverBinary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  child.output = () => output;
  return child;
}

async function waitForHealth(base, child) {
  const deadline = Date.now() + 60000;
  let exited = false;
  child.exited.then(() => (exited = true));
  while (Date.now() < deadline && !exited) {
    try {
      const res = await fetch(`${base}/health`);
      if (res.status === 200) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`service did not come up:\n${child.output()}`);
}

function textOf(result) {
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

// browser_create, made again when its launch ran past the service's launch limit (a machine busy
// with other work): the failed launch gave its place back and recorded no activity.
async function createBrowser(client, args) {
  for (let tries = 1; ; tries++) {
    try {
      return await client.callTool({ name: "browser_create", arguments: args });
    } catch (err) {
      if (tries >= 3 || !String(err?.message).includes("Browser launch timed out")) throw err;
    }
  }
}

async function expectMcpError(promise, code, message) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.code, code, `code of ${err.message}`);
    assert.ok(err.message.endsWith(message), `"${err.message}" should end with "${message}"`);
    return true;
  });
}

async function rawChecks(base) {
  const ping = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" });
  const both = "application/json, text/event-stream";
  let res = await fetch(`${base}/mcp`, { method: "GET", headers: { accept: "text/event-stream" } });
  assert.equal(res.status, 405);
  assert.equal((await res.json()).error.code, -32000);
  res = await fetch(`${base}/mcp`, { method: "DELETE" });
  assert.equal(res.status, 405);
  res = await fetch(`${base}/mcp`, {
    method: "POST",
    headers: { accept: both, "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }),
  });
  assert.equal(res.status, 202);
  assert.equal(await res.text(), "");
  res = await fetch(`${base}/mcp`, { method: "POST", headers: { accept: "application/json", "content-type": "application/json" }, body: ping });
  assert.equal(res.status, 406);
  res = await fetch(`${base}/mcp`, { method: "POST", headers: { accept: both, "content-type": "application/json" }, body: "{" });
  assert.equal(res.status, 400);
  assert.equal((await res.json()).error.code, -32700);
  // A request below the mount is served too, as a stream holding its one answer.
  res = await fetch(`${base}/mcp/`, { method: "POST", headers: { accept: both, "content-type": "application/json" }, body: ping });
  assert.equal(res.status, 200);
  assert.match(res.headers.get("content-type"), /^text\/event-stream/);
  assert.match(await res.text(), /data: \{"jsonrpc":"2.0","id":1,"result":\{\}\}\n\n$/);
  // The local-origin guard stands in front of the endpoint.
  res = await fetch(`${base}/mcp`, {
    method: "POST",
    headers: { accept: both, "content-type": "application/json", origin: "http://example.com" },
    body: ping,
  });
  assert.equal(res.status, 403);
}

async function mcpSession(base, pageUrl) {
  const client = new Client({ name: "dalu-e2e", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(`${base}/mcp`));
  await client.connect(transport);
  try {
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(
      client.getInstructions(),
      "Dalu Browser - Headless browser as a service. Control Chrome browsers programmatically via MCP. Create " +
        "browsers, navigate pages, take screenshots, interact with elements, and execute JavaScript.",
    );

    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    for (const name of [...LIFECYCLE_TOOLS, ...PAGE_TOOLS]) assert.ok(names.includes(name), `${name} is listed`);
    assert.equal(new Set(names).size, names.length);
    assert.equal(names.length, 44);
    for (const tool of tools) {
      assert.equal(typeof tool.description, "string", tool.name);
      assert.equal(tool.inputSchema.type, "object", tool.name);
    }
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.browser_list.inputSchema, { properties: {}, type: "object" });
    assert.equal(byName.page_close.inputSchema.title, "PageIdRequest");
    assert.deepEqual(byName.page_close.inputSchema.required, ["browser_id", "page_id"]);
    assert.equal(byName.browser_create.inputSchema.required, undefined);

    assert.equal(textOf(await client.callTool({ name: "browser_list", arguments: {} })), "No active browsers (0/50 max)");

    const created = textOf(await createBrowser(client, { viewport_width: 800, viewport_height: 600 }));
    const browserId = created.match(/^Created browser with ID: ([0-9a-f-]{36})$/)?.[1];
    assert.ok(browserId, created);
    assert.equal(
      textOf(await client.callTool({ name: "browser_list", arguments: { ignored: [1, 2] } })),
      `Active browsers (1/50 max):\n${browserId}`,
    );

    const opened = textOf(await client.callTool({ name: "page_create", arguments: { browser_id: browserId, url: pageUrl } }));
    const pageId = opened.match(/^Created page with ID: ([0-9a-f-]{36}) in browser: (.*)$/);
    assert.ok(pageId, opened);
    assert.equal(pageId[2], browserId);
    await pageStateChecks(client, browserId, pageId[1]);
    const blank = textOf(await client.callTool({ name: "page_create", arguments: { browser_id: browserId } }));
    assert.match(blank, /^Created page with ID: [0-9a-f-]{36} in browser: /);

    // Driving the page: navigate, evaluate, capture.
    const onPage = (more = {}) => ({ browser_id: browserId, page_id: pageId[1], ...more });
    assert.equal(
      textOf(await client.callTool({ name: "page_navigate", arguments: onPage({ url: `${pageUrl}again` }) })),
      `Navigated to: ${pageUrl}again`,
    );
    assert.equal(textOf(await client.callTool({ name: "js_evaluate", arguments: onPage({ expression: "document.title" }) })), '"e2e page"');
    assert.equal(
      textOf(await client.callTool({ name: "js_execute", arguments: onPage({ expression: "({b: [1], a: 'x'})" }) })),
      '{\n  "a": "x",\n  "b": [\n    1\n  ]\n}',
    );
    const shot = textOf(await client.callTool({ name: "page_screenshot", arguments: onPage() }));
    assert.match(shot, /^data:image\/png;base64,/);
    const png = Buffer.from(shot.slice("data:image/png;base64,".length), "base64");
    assert.equal(png.subarray(0, 8).toString("hex"), "89504e470d0a1a0a");
    assert.equal(png.readUInt32BE(16), 800); // the browser's viewport width
    // A large answer leaves the service whole.
    const big = textOf(
      await client.callTool({ name: "js_evaluate_async", arguments: onPage({ expression: "return 'x'.repeat(8 * 1024 * 1024)" }) }),
    );
    assert.equal(big.length, 8 * 1024 * 1024 + 2);
    await assert.rejects(
      client.callTool({ name: "js_evaluate", arguments: onPage({ expression: "throw new Error('e2e-boom')" }) }),
      (err) => err.code === -32603 && /JavaScript error: [\s\S]*e2e-boom/.test(err.message),
    );

    assert.equal(
      textOf(await client.callTool({ name: "page_close", arguments: { browser_id: browserId, page_id: pageId[1] } })),
      `Closed page: ${pageId[1]}`,
    );
    assert.equal(
      textOf(await client.callTool({ name: "page_close", arguments: { browser_id: browserId, page_id: "no-such-page" } })),
      "Closed page: no-such-page",
    );

    // Errors arrive as JSON-RPC errors with the exact texts.
    await expectMcpError(client.callTool({ name: "no_such_tool", arguments: {} }), -32602, "tool not found");
    await expectMcpError(
      client.callTool({ name: "page_create", arguments: {} }),
      -32602,
      "failed to deserialize parameters: missing field `browser_id`",
    );
    await expectMcpError(
      client.callTool({ name: "browser_create", arguments: { viewport_width: -1 } }),
      -32602,
      "failed to deserialize parameters: invalid value: integer `-1`, expected u32",
    );
    await expectMcpError(
      client.callTool({ name: "page_create", arguments: { browser_id: "nope" } }),
      -32603,
      "Browser not found: nope",
    );

    assert.equal(
      textOf(await client.callTool({ name: "browser_destroy", arguments: { browser_id: browserId } })),
      `Destroyed browser: ${browserId}`,
    );
    assert.equal(textOf(await client.callTool({ name: "browser_list" })), "No active browsers (0/50 max)");
  } finally {
    await client.close();
  }
}

async function activityChecks(base) {
  const res = await fetch(`${base}/api/activity`);
  if (res.status === 404) return; // the view is not served by this build
  const entries = await res.json();
  const commands = entries.map((e) => e.command);
  assert.deepEqual(commands, ["browser_create", "page_create", "page_create", "page_navigate", "page_screenshot", "browser_destroy"]);
  assert.equal(entries[0].args_summary, "headless=true");
  assert.equal(entries[0].page_id, undefined);
  assert.match(entries[1].args_summary, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  assert.equal(entries[2].args_summary, "");
  assert.match(entries[3].args_summary, /^http:\/\/127\.0\.0\.1:\d+\/again$/);
  assert.equal(entries[4].args_summary, "viewport");
}

// Clicks and typing through the SDK client; text typed into a password input stays out of the
// activity view.
async function inputChecks(base, pageUrl) {
  const client = new Client({ name: "dalu-e2e-input", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp`)));
  const call = async (name, args) => textOf(await client.callTool({ name, arguments: args }));
  try {
    const browserId = textOf(await createBrowser(client, {})).split(": ")[1];
    const opened = await call("page_create", { browser_id: browserId, url: `${pageUrl}form` });
    const pageId = opened.match(/^Created page with ID: (\S+) in/)[1];
    const ids = { browser_id: browserId, page_id: pageId };
    assert.equal(await call("element_click", { ...ids, selector: "#user" }), "Clicked element: #user");
    assert.equal(await call("element_type", { ...ids, selector: "#user", text: "alice" }), "Typed text into: #user");
    assert.equal(await call("element_get_value", { ...ids, selector: "#user" }), '"alice"');
    assert.equal(await call("element_click", { ...ids, selector: "#secret" }), "Clicked element: #secret");
    assert.equal(await call("element_type", { ...ids, selector: "#secret", text: "hunter2" }), "Typed text into: #secret");
    assert.equal(await call("element_get_value", { ...ids, selector: "#secret" }), '"hunter2"');
    assert.equal(await call("key_press", { ...ids, key: "Enter" }), "Pressed key: Enter");
    assert.equal(await call("element_click", { ...ids, selector: "#go" }), "Clicked element: #go");
    await expectMcpError(
      client.callTool({ name: "element_click", arguments: { ...ids, selector: "#nope" } }),
      -32603,
      "",
    );
    await expectMcpError(
      client.callTool({ name: "key_press", arguments: { ...ids, key: "enter" } }),
      -32603,
      "Page error: Unknown key: enter",
    );

    const res = await fetch(`${base}/api/activity/${browserId}`);
    if (res.status !== 404) {
      const body = await res.text();
      assert.ok(!body.includes("hunter2"), body);
      const rows = JSON.parse(body).filter((e) => e.command.startsWith("element_"));
      assert.deepEqual(
        rows.map((e) => [e.command, e.args_summary, e.page_id]),
        [
          ["element_click", "#user", pageId],
          ["element_type", '#user "alice"', pageId],
          ["element_click", "#secret", pageId],
          ["element_type", '#secret "***"', pageId],
          ["element_click", "#go", pageId],
        ],
      );
    }
    await call("browser_destroy", { browser_id: browserId });
  } finally {
    await client.close();
  }
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "dalu-mcp-e2e-"));
  const pages = await startPageServer();
  const pageUrl = `http://127.0.0.1:${pages.address().port}/`;
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startService(port, root);
  let failed = false;
  try {
    await waitForHealth(base, child);
    await rawChecks(base);
    await mcpSession(base, pageUrl);
    await activityChecks(base);
    await inputChecks(base, pageUrl);
    console.log("mcp e2e: ok");
  } catch (err) {
    failed = true;
    console.error(err);
    console.error(`--- service output ---\n${child.output()}`);
  } finally {
    child.kill("SIGTERM");
    const killer = setTimeout(() => child.kill("SIGKILL"), 40000);
    const { code, signal } = await child.exited;
    clearTimeout(killer);
    if (!failed && (code !== 0 || signal)) {
      failed = true;
      console.error(`service ended with code ${code} signal ${signal}\n${child.output()}`);
    }
    pages.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

await main();

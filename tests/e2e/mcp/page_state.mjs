// One call of each family of page-state tools (cookies, viewport, console, network, idle,
// accessibility) through the MCP client, on a page of the loopback page server.
import assert from "node:assert/strict";

function textOf(result) {
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

export async function pageStateChecks(client, browserId, pageId) {
  const call = async (name, args = {}) =>
    textOf(await client.callTool({ name, arguments: { browser_id: browserId, page_id: pageId, ...args } }));

  assert.equal(await call("cookies_set", { name: "e2e", value: "1" }), "Cookie 'e2e' set");
  const cookies = JSON.parse(await call("cookies_get_all"));
  assert.deepEqual(cookies.map((c) => [c.name, c.domain, c.path, c.expires]), [["e2e", "127.0.0.1", "/", -1]]);
  assert.match(await call("cookies_get_all"), /"expires": -1\.0,/);

  assert.equal(
    await call("viewport_set_mobile", { width: 390, height: 844, device_scale_factor: 3 }),
    "Mobile viewport set to 390x844 @3x",
  );
  // Back to the browser's own size for the checks that follow on this page.
  assert.equal(await call("viewport_set", { width: 800, height: 600 }), "Viewport set to 800x600");
  assert.equal(await call("console_install"), "Console interceptor installed");
  assert.equal(await call("console_messages"), "[]");
  assert.equal(await call("network_install"), "Network interceptor installed");
  assert.equal(await call("network_requests"), "[]");
  assert.equal(await call("page_wait_for_network_idle", { idle_ms: 0 }), "Network is idle");
  assert.equal(await call("accessibility_snapshot"), "[]");
}

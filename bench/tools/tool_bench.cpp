// Tool calls end to end against the DevTools commands they send. Each operation is called through
// POST /mcp and POST /rpc of the built service (one keep-alive connection each) and spoken raw on
// the pipe of a second Chromium, launched with the same switches and viewport, loading the same
// loopback pages. The three take turns call by call, so they share whatever the machine does;
// median and p99 of each are printed with the goal of the operation. At the end the service's
// resident memory is read with one browser open.
//
//   tool_bench [calls=500] [tool ...]        (only the operations of the tools named)
//
// To add an operation, add a row to `operations()`: its tool (the MCP tool and the JSON-RPC method
// share the name), its arguments, the page it runs on, the raw DevTools commands it sends, and its
// goal against raw.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../mcp/quantile.hpp"
#include "browser/scripts.hpp"
#include "browser/splice.hpp"
#include "cdp/browser.hpp"
#include "cdp/process.hpp"
#include "service/harness.hpp"
#include "support/page_server.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The operations.

// One DevTools command on the page's session; with `until_load` the call also waits for the main
// frame's load event of the navigation it starts (as a navigation does).
struct RawCommand {
  std::string method;
  json params;
  bool until_load = false;
};

// How a front's median may compare with raw's: front median <= ratio * raw median + extra_ms,
// and, when max_ms is set, front median <= max_ms.
struct Goal {
  double ratio = 1;
  double extra_ms = 0;
  double max_ms = 0;  // 0: no bound of its own
};

class RawBrowser;

struct Operation {
  std::string name;
  std::string tool;          // the MCP tool and the JSON-RPC method
  json arguments;            // besides browser_id and page_id
  std::string page;          // path of the loopback page both sides show before the series
  std::vector<RawCommand> raw;
  Goal goal;
  std::string expect;
  // Raw sequences whose commands use what earlier answers gave (node and object ids): run instead
  // of `raw` when set.
  std::function<bool(RawBrowser&)> raw_sequence = {};        // a text the MCP answer must hold (checked on the first call)
};

std::string elements_page(int n) {
  std::string html = "<!doctype html><html><head><title>two hundred</title></head><body>";
  for (int i = 0; i < n; ++i) html += "<div class=\"item\" id=\"e" + std::to_string(i) + "\">item " + std::to_string(i) + "</div>";
  return html + "</body></html>";
}

// n interactive elements, taking turns: button, link, text input, checkbox, select.
std::string controls_page(int n) {
  std::string html = "<!doctype html><html><head><title>controls</title></head><body><main>";
  for (int i = 0; i < n; ++i) {
    const std::string id = "c" + std::to_string(i), label = "control " + std::to_string(i);
    switch (i % 5) {
      case 0: html += "<button id=\"" + id + "\">" + label + "</button>"; break;
      case 1: html += "<a id=\"" + id + "\" href=\"#" + id + "\">" + label + "</a>"; break;
      case 2: html += "<input id=\"" + id + "\" placeholder=\"" + label + "\">"; break;
      case 3: html += "<label><input type=\"checkbox\" id=\"" + id + "\" aria-label=\"" + label + "\"></label>"; break;
      default: html += "<select id=\"" + id + "\" title=\"" + label + "\"><option>one</option><option>two</option></select>";
    }
  }
  return html + "</main></body></html>";
}

// The pages the operations run on, by path.
std::vector<std::pair<std::string, std::string>> bench_pages() {
  return {
      {"/small", "<!doctype html><html><head><title>small page</title></head><body><p>hello</p>"
                 "<button id=\"go\">Go</button><a href=\"#top\">Top</a></body></html>"},
      {"/elements", elements_page(200)},
      {"/controls", controls_page(200)},
      {"/form", "<!doctype html><html><head><title>form</title></head><body>"
                "<input id=\"name\"><input id=\"filled\" value=\"ready\"><button id=\"go\">Go</button>"
                "</body></html>"},
      {"/cookies", "<!doctype html><html><head><title>cookies</title><script>"
                   "document.cookie = 'session=abc123; path=/'; document.cookie = 'theme=dark; path=/';"
                   "</script></head><body><p>cookies</p></body></html>"},
  };
}

// One Runtime.evaluate of a page script whose value comes back by value (as PageHandle::execute sends).
RawCommand page_script(std::string_view script) {
  return {"Runtime.evaluate", {{"expression", std::string(script)}, {"returnByValue", true}}};
}

// The DevTools commands of the element and keyboard tools, with the data flow between them (defined
// below the raw side).
bool raw_click(RawBrowser& raw, const std::string& selector);
bool raw_type(RawBrowser& raw, const std::string& selector, const std::string& text);
bool raw_key_press(RawBrowser& raw);

std::vector<Operation> operations(const dalu::testing::PageServer& pages) {
  namespace scripts = dalu::browser::scripts;
  return {
      {"js_evaluate document.title", "js_evaluate", {{"expression", "document.title"}}, "/small",
       {{"Runtime.evaluate", {{"expression", "document.title"}}}}, {1, 0.3}, "small page"},
      {"page_navigate small page", "page_navigate", {{"url", pages.url("/small")}}, "/small",
       {{"Page.navigate", {{"url", pages.url("/small")}}, true}}, {1.15}, "Navigated to: "},
      {"page_content 200 elements", "page_content", json::object(), "/elements",
       {page_script(scripts::page_content)}, {1.15}, "item 199"},
      {"page_screenshot viewport", "page_screenshot", json::object(), "/small",
       {{"Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", false}}}}, {1.1},
       "data:image/png;base64,"},
      {"accessibility_snapshot small", "accessibility_snapshot", json::object(), "/small",
       {page_script(scripts::accessibility_snapshot)}, {1.1, 0.3}, "#go"},
      {"accessibility_snapshot 200", "accessibility_snapshot", json::object(), "/controls",
       {page_script(scripts::accessibility_snapshot)}, {1.1, 0.3, 20}, "control 199"},
      {"accessibility_tree small", "accessibility_tree", json::object(), "/small",
       {page_script(scripts::accessibility_tree)}, {1.1, 0.3}, "Go"},
      {"accessibility_tree 200", "accessibility_tree", json::object(), "/controls",
       {page_script(scripts::accessibility_tree)}, {1.1, 0.3}, "control 199"},
      {"cookies_get_all", "cookies_get_all", json::object(), "/cookies",
       {{"Network.getCookies", json::object()}}, {1.1, 0.3}, "abc123"},
      // The size every page already has, so the rows after this one see the same viewport.
      {"viewport_set 1920x1080", "viewport_set", {{"width", 1920}, {"height", 1080}}, "/small",
       {{"Emulation.setDeviceMetricsOverride",
         {{"width", 1920}, {"height", 1080}, {"deviceScaleFactor", 1.0}, {"mobile", false}}}},
       {1.1, 0.3}, "Viewport set to 1920x1080"},
      {"element_click button", "element_click", {{"selector", "#go"}}, "/form", {}, {1.1, 0.3, 10}, "Clicked",
       [](RawBrowser& raw) { return raw_click(raw, "#go"); }},
      {"element_type 11 characters", "element_type", {{"selector", "#name"}, {"text", "hello world"}}, "/form", {},
       {1.1, 0.3, 5}, "Typed", [](RawBrowser& raw) { return raw_type(raw, "#name", "hello world"); }},
      {"key_press Enter", "key_press", {{"key", "Enter"}}, "/form", {}, {1.1, 0.3}, "Pressed",
       [](RawBrowser& raw) { return raw_key_press(raw); }},
      {"element_get_value", "element_get_value", {{"selector", "#filled"}}, "/form",
       {{"Runtime.evaluate",
         {{"expression", dalu::browser::script_call(scripts::element_get_value, {"#filled"})}}}},
       {1.1, 0.3}, "ready"},
      {"element_set_value", "element_set_value", {{"selector", "#filled"}, {"value", "ready"}}, "/form",
       {{"Runtime.evaluate",
         {{"expression", dalu::browser::script_call(scripts::element_set_value, {"#filled", "ready"})},
          {"returnByValue", true}}}},
       {1.1, 0.3}, "Set value for"},
  };
}

// ---------------------------------------------------------------------------------------------
// The raw side: our own Chromium, spoken to on its pipe with nothing in between.

class RawBrowser {
 public:
  explicit RawBrowser(const fs::path& profile) {
    dalu::cdp::LaunchConfig config;
    config.user_data_dir = profile;
    config.args = {{"disable-gpu", std::nullopt}, {"no-default-browser-check", std::nullopt}};
    auto spawned = dalu::cdp::Process::spawn("/usr/bin/chromium", dalu::cdp::launch_arguments(config), in_, out_);
    if (!spawned) return;
    process_ = std::move(*spawned);
    call("Browser.getVersion", json::object(), "");
    std::string target;
    for (const auto& t : call("Target.getTargets", json::object(), "").value("/result/targetInfos"_json_pointer, json::array()))
      if (t.value("type", "") == "page") target = t.value("targetId", "");
    if (target.empty()) target = call("Target.createTarget", {{"url", "about:blank"}}, "")["result"].value("targetId", "");
    session_ = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "")["result"].value("sessionId", "");
    call("Page.enable", json::object(), session_);
    call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, session_);
    call("Emulation.setDeviceMetricsOverride",
         {{"width", 1920}, {"height", 1080}, {"deviceScaleFactor", 1}, {"mobile", false}}, session_);
    call("Emulation.setTouchEmulationEnabled", {{"enabled", false}}, session_);
  }
  ~RawBrowser() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  bool ready() const { return !session_.empty(); }

  // A command on the page sent without waiting, and the wait for its answer; answers are awaited
  // in the order the commands were sent.
  int send(const std::string& method, const json& params) { return send_on(method, params, session_); }
  json answer(int id);
  // One command on the page and its answer's `result` (null on a protocol error).
  json command(const std::string& method, const json& params) {
    json a = answer(send(method, params));
    return a.contains("result") ? a["result"] : json();
  }

  // Runs one command on the page (and waits for the load it starts); false on a protocol error.
  bool run(const RawCommand& command) {
    json answer = call(command.method, command.params, session_);
    if (!answer.contains("result")) return false;
    if (!command.until_load) return true;
    const std::string loader = answer["result"].value("loaderId", "");
    next_message([&](std::string_view text) {
      if (text.find("\"Page.lifecycleEvent\"") == std::string_view::npos) return false;
      json event = json::parse(text, nullptr, false);
      return event.value("/params/name"_json_pointer, std::string()) == "load" &&
             event.value("/params/loaderId"_json_pointer, std::string()) == loader;
    });
    return true;
  }

 private:
  json call(const std::string& method, const json& params, const std::string& session) {
    return answer(send_on(method, params, session));
  }

  int send_on(const std::string& method, const json& params, const std::string& session) {
    const int id = next_id_++;
    json message{{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump() + '\0';
    for (std::size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(out_, text.data() + off, text.size() - off);
      if (n <= 0) return id;
      off += static_cast<std::size_t>(n);
    }
    return id;
  }

  // Reads NUL-separated messages until `accept` takes one.
  void next_message(const std::function<bool(std::string_view)>& accept) {
    for (;;) {
      std::size_t nul;
      while ((nul = buffer_.find('\0', scanned_)) != std::string::npos) {
        const bool taken = accept(std::string_view(buffer_).substr(0, nul));
        buffer_.erase(0, nul + 1);
        scanned_ = 0;
        if (taken) return;
      }
      scanned_ = buffer_.size();
      char chunk[1 << 16];
      const ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int in_ = -1, out_ = -1;
  std::unique_ptr<dalu::cdp::Process> process_;
  std::string session_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  int next_id_ = 1;
  std::map<int, std::string> early_;  // answers that came before the one awaited
};

json RawBrowser::answer(int id) {
  // The answer is the message that begins with its id; answers to other commands still awaited
  // are kept, events are passed over unparsed.
  if (auto kept = early_.find(id); kept != early_.end()) {
    json found = json::parse(kept->second, nullptr, false);
    early_.erase(kept);
    return found;
  }
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  std::string found;
  next_message([&](std::string_view m) {
    if (m.substr(0, prefix.size()) == prefix) {
      found = m;
      return true;
    }
    if (m.substr(0, 6) == "{\"id\":") early_[std::atoi(std::string(m.substr(6, 12)).c_str())] = std::string(m);
    return false;
  });
  return json::parse(found, nullptr, false);
}

// The element look-up: document, query, then description and remote object together.
std::optional<std::string> raw_object(RawBrowser& raw, const std::string& selector) {
  const json document = raw.command("DOM.getDocument", json::object());
  if (document.is_null()) return std::nullopt;
  const json node = raw.command("DOM.querySelector",
                                {{"nodeId", document.value("/root/nodeId"_json_pointer, 0)}, {"selector", selector}});
  const int node_id = node.value("nodeId", 0);
  if (node_id == 0) return std::nullopt;
  const int describe = raw.send("DOM.describeNode", {{"nodeId", node_id}});
  const int resolve = raw.send("DOM.resolveNode", {{"nodeId", node_id}});
  if (!raw.answer(describe).contains("result")) return std::nullopt;
  const json object = raw.answer(resolve);
  const std::string id = object.value("/result/object/objectId"_json_pointer, std::string());
  if (id.empty()) return std::nullopt;
  return id;
}

bool raw_click(RawBrowser& raw, const std::string& selector) {
  auto object = raw_object(raw, selector);
  if (!object) return false;
  const json scrolled = raw.command("Runtime.callFunctionOn", {{"functionDeclaration", dalu::browser::scripts::element_scroll_into_view},
                                                              {"objectId", *object},
                                                              {"returnByValue", true},
                                                              {"awaitPromise", false}});
  if (scrolled.is_null()) return false;
  const json quads = raw.command("DOM.getContentQuads", {{"objectId", *object}});
  const json quad = quads.value("/quads/0"_json_pointer, json::array());
  if (quad.size() != 8) return false;
  const double x = (quad[0].get<double>() + quad[2].get<double>() + quad[4].get<double>() + quad[6].get<double>()) / 4;
  const double y = (quad[1].get<double>() + quad[3].get<double>() + quad[5].get<double>() + quad[7].get<double>()) / 4;
  const int moved = raw.send("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  const json press{{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
  const int pressed = raw.send("Input.dispatchMouseEvent", press);
  if (!raw.answer(moved).contains("result") || !raw.answer(pressed).contains("result")) return false;
  json release = press;
  release["type"] = "mouseReleased";
  if (raw.command("Input.dispatchMouseEvent", release).is_null()) return false;
  return !raw.command("Runtime.releaseObject", {{"objectId", *object}}).is_null();
}

bool raw_type(RawBrowser& raw, const std::string& selector, const std::string& text) {
  auto object = raw_object(raw, selector);
  if (!object) return false;
  if (raw.command("DOM.focus", {{"objectId", *object}}).is_null()) return false;
  const int password = raw.send("Runtime.callFunctionOn",
                                {{"functionDeclaration", dalu::browser::scripts::element_typing_into_password},
                                 {"objectId", *object},
                                 {"returnByValue", true}});
  for (char c : text) {
    // Letters and the space of the US keyboard.
    const bool space = c == ' ';
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    json down{{"type", "keyDown"},
              {"key", std::string(1, c)},
              {"code", space ? std::string("Space") : "Key" + std::string(1, upper)},
              {"windowsVirtualKeyCode", space ? 32 : upper},
              {"nativeVirtualKeyCode", space ? 32 : upper},
              {"text", std::string(1, c)}};
    json up = down;
    up["type"] = "keyUp";
    up.erase("text");
    const int d = raw.send("Input.dispatchKeyEvent", down);
    const int u = raw.send("Input.dispatchKeyEvent", up);
    if (!raw.answer(d).contains("result") || !raw.answer(u).contains("result")) return false;
  }
  if (!raw.answer(password).contains("result")) return false;
  return !raw.command("Runtime.releaseObject", {{"objectId", *object}}).is_null();
}

bool raw_key_press(RawBrowser& raw) {
  json down{{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13},
            {"nativeVirtualKeyCode", 13}, {"text", "\r"}};
  json up = down;
  up["type"] = "keyUp";
  up.erase("text");
  return !raw.command("Input.dispatchKeyEvent", down).is_null() && !raw.command("Input.dispatchKeyEvent", up).is_null();
}

// ---------------------------------------------------------------------------------------------
// The fronts.

class Front {
 public:
  explicit Front(const dalu::test::Endpoint& endpoint) : connection_(endpoint, std::chrono::seconds(60)) {}

  // One tools/call through /mcp; the answer's text part as sent (still JSON-escaped), or "".
  std::string mcp(const std::string& tool, const json& arguments) {
    json body{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
    return exchange("/mcp", body.dump(), {{"Accept", "application/json, text/event-stream"}});
  }
  // One call through /rpc; the response body.
  std::string rpc(const std::string& method, const json& params) {
    json body{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    return exchange("/rpc", body.dump(), {});
  }

 private:
  std::string exchange(const std::string& path, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Content-Type", "application/json");
    if (!connection_.send(dalu::test::build_request("POST", path, headers, body))) return {};
    auto response = connection_.read_response();
    return response.status == 200 ? std::move(response.body) : std::string();
  }

  dalu::test::Connection connection_;
};

std::string fmt_number(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

bool succeeded(const std::string& answer) { return !answer.empty() && answer.find("\"error\":{") == std::string::npos; }

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Figures {
  double median_ms, p99_ms;
};
Figures figures(const std::vector<double>& ms) {
  return {dalu::bench::quantile(ms, 0.5), dalu::bench::quantile(ms, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);

  dalu::testing::PageServer pages;
  for (auto& [path, html] : bench_pages()) pages.set(path, std::move(html));

  auto service = dalu::test::Service::start();
  if (!service || !service->running()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  Front front(service->tcp());
  json created = json::parse(front.rpc("browser_create", json::object()), nullptr, false);
  const std::string browser_id = created.value("/result/browser_id"_json_pointer, std::string());
  json opened = json::parse(front.rpc("page_create", {{"browser_id", browser_id}}), nullptr, false);
  const std::string page_id = opened.value("/result/page_id"_json_pointer, std::string());

  const fs::path profile = dalu::testing::unique_temp_path("dalu-tool-bench");
  fs::create_directories(profile);
  auto raw = std::make_unique<RawBrowser>(profile);
  if (browser_id.empty() || page_id.empty() || !raw->ready()) {
    std::fprintf(stderr, "set-up failed: %s %s\n", created.dump().c_str(), opened.dump().c_str());
    return 1;
  }
  const json ids{{"browser_id", browser_id}, {"page_id", page_id}};

  std::printf("%d calls each through /mcp, /rpc and raw on the pipe, taking turns (TCP, keep-alive)\n", calls);
  std::printf("%-30s %-5s %11s %11s %9s  %s\n", "operation", "via", "median ms", "p99 ms", "vs raw", "goal");
  int rc = 0;
  for (const Operation& op : operations(pages)) {
    if (!only.empty() && std::find(only.begin(), only.end(), op.tool) == only.end()) continue;
    json arguments = op.arguments;
    arguments.update(ids);
    // Both sides show the operation's page first.
    json show = ids;
    show["url"] = pages.url(op.page);
    front.rpc("page_navigate", show);
    raw->run({"Page.navigate", {{"url", pages.url(op.page)}}, true});
    const std::string first = front.mcp(op.tool, arguments);
    if (!succeeded(first) || first.find(op.expect) == std::string::npos) {
      std::fprintf(stderr, "%s: unexpected MCP answer %.300s\n", op.name.c_str(), first.c_str());
      rc = 1;
      continue;
    }
    std::vector<double> mcp_ms, rpc_ms, raw_ms;
    bool failed = false;
    auto timed = [](auto&& f) {
      const auto t = Clock::now();
      const bool ok = f();
      return std::make_pair(ok, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    };
    for (int i = 0; i < calls && !failed; ++i) {
      auto [m_ok, m] = timed([&] { return succeeded(front.mcp(op.tool, arguments)); });
      auto [r_ok, r] = timed([&] { return succeeded(front.rpc(op.tool, arguments)); });
      auto [w_ok, w] = timed([&] {
        if (op.raw_sequence) return op.raw_sequence(*raw);
        for (const RawCommand& c : op.raw)
          if (!raw->run(c)) return false;
        return true;
      });
      failed = !(m_ok && r_ok && w_ok);
      mcp_ms.push_back(m);
      rpc_ms.push_back(r);
      raw_ms.push_back(w);
    }
    if (failed) {
      std::fprintf(stderr, "%s: a call failed\n", op.name.c_str());
      rc = 1;
      continue;
    }
    const Figures base = figures(raw_ms);
    auto row = [&](const char* via, const std::vector<double>& ms) {
      const Figures f = figures(ms);
      std::string verdict;
      if (&ms != &raw_ms) {
        const Goal& g = op.goal;
        const bool met = f.median_ms <= g.ratio * base.median_ms + g.extra_ms && (g.max_ms <= 0 || f.median_ms <= g.max_ms);
        verdict = "<= ";
        if (g.ratio != 1 || g.extra_ms == 0) verdict += fmt_number(g.ratio, "%.2fx ");
        verdict += "raw";
        if (g.extra_ms > 0) verdict += fmt_number(g.extra_ms, " + %.1f ms");
        if (g.max_ms > 0) verdict += fmt_number(g.max_ms, ", <= %.0f ms");
        verdict += met ? ": met" : ": NOT met";
      }
      std::printf("%-30s %-5s %11.3f %11.3f %8.2fx  %s\n", op.name.c_str(), via, f.median_ms, f.p99_ms,
                  f.median_ms / base.median_ms, verdict.c_str());
    };
    row("raw", raw_ms);
    row("mcp", mcp_ms);
    row("rpc", rpc_ms);
  }
  std::printf("service resident memory after the run, one browser open: %.1f MiB (goal <= 20 MiB)\n",
              static_cast<double>(resident_kib(service->pid())) / 1024.0);

  raw.reset();
  fs::remove_all(profile);
  service->stop();
  return rc;
}

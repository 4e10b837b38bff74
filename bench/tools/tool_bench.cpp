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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../mcp/quantile.hpp"
#include "browser/scripts.hpp"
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

struct Operation {
  std::string name;
  std::string tool;          // the MCP tool and the JSON-RPC method
  json arguments;            // besides browser_id and page_id
  std::string page;          // path of the loopback page both sides show before the series
  std::vector<RawCommand> raw;
  Goal goal;
  std::string expect;        // a text the MCP answer must hold (checked on the first call)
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
      {"/cookies", "<!doctype html><html><head><title>cookies</title><script>"
                   "document.cookie = 'session=abc123; path=/'; document.cookie = 'theme=dark; path=/';"
                   "</script></head><body><p>cookies</p></body></html>"},
  };
}

// One Runtime.evaluate of a page script whose value comes back by value (as PageHandle::execute sends).
RawCommand page_script(std::string_view script) {
  return {"Runtime.evaluate", {{"expression", std::string(script)}, {"returnByValue", true}}};
}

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
    const int id = next_id_++;
    json message{{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump() + '\0';
    for (std::size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(out_, text.data() + off, text.size() - off);
      if (n <= 0) return json();
      off += static_cast<std::size_t>(n);
    }
    // The answer is the message that begins with its id; events are passed over unparsed.
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    std::string found;
    next_message([&](std::string_view m) {
      if (m.substr(0, prefix.size()) != prefix) return false;
      found = m;
      return true;
    });
    return json::parse(found, nullptr, false);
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
};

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

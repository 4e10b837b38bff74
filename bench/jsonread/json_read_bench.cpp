// Time to read one outside JSON text into a value, per caller: a typical 2 KB DevTools event, a
// 1 MiB DevTools answer holding one long string (a screenshot), a 1 MiB answer of many small
// objects (a node tree), an event with a lone surrogate escape (the repair path), and a 2 KB MCP
// and JSON-RPC body.
//
//   bench_json_read [rounds=2000] [only cases whose name holds this word]
//
// Figures are the median of the wall time and of the thread's CPU time per read; on a busy
// machine the CPU time is the steadier of the two.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <variant>
#include <vector>

#include "cdp/json_text.hpp"
#include "mcp/json_text.hpp"
#include "rpc/envelope.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a one-line event of about 2 KB, most of it a headers object of 24 entries set into a
// fixed Network.requestWillBeSent message.
std::string devtools_event() {
  std::string headers;
  for (int i = 0; i < 24; ++i) {
    if (i) headers += ',';
    headers += "\"X-Header-" + std::to_string(i) + "\":\"value with some text in it, number " + std::to_string(i * 7919) +
               "\"";
  }
  std::string text =
      R"({"method":"Network.requestWillBeSent","params":{"requestId":"1234.56","loaderId":"7F3A9C0D1E2B4F6A8C0D1E2B4F6A8C0D",)"
      R"("documentURL":"https://example.test/index.html","request":{"url":"https://example.test/app/main.js?v=12345",)"
      R"("method":"GET","headers":{)" +
      headers +
      R"(},"mixedContentType":"none","initialPriority":"High","referrerPolicy":"strict-origin-when-cross-origin",)"
      R"("isSameSite":true},"timestamp":123456.789012,"wallTime":1700000000.123456,"initiator":{"type":"parser",)"
      R"("url":"https://example.test/index.html","lineNumber":12,"columnNumber":40},"redirectHasExtraInfo":false,)"
      R"("type":"Script","frameId":"A1B2C3D4E5F60718293A4B5C6D7E8F90","hasUserGesture":false},)"
      R"("sessionId":"5C1E8F2B7A3D9E4F6B0C1D2E3F4A5B6C"})";
  return text;
}

// The string value holds (1 << 20) - 120 = 1048456 characters, so with its wrapper the whole text
// stays just under 1 MiB; reserve keeps the loop from regrowing the buffer.
std::string screenshot_answer() {
  std::string data;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  data.reserve(1 << 20);
  // Multiplying and shifting the index spreads the picks over the 64-character alphabet rather
  // than repeating one run; % 64 keeps each pick inside it.
  for (std::size_t i = 0; i < (1u << 20) - 120; ++i) data += alphabet[(i * 2654435761u >> 7) % 64];
  return R"({"id":42,"result":{"data":")" + data + R"("},"sessionId":"5C1E8F2B7A3D9E4F6B0C1D2E3F4A5B6C"})";
}

std::string tree_answer() {
  std::string text = R"({"id":43,"result":{"nodes":[)";
  // The size is checked before each node is appended, so the last node may pass (1 << 20) - 200
  // bytes; the closing brackets follow the loop.
  for (int i = 0; text.size() < (1u << 20) - 200; ++i) {
    if (i) text += ',';
    text += R"({"nodeId":")" + std::to_string(i) + R"(","ignored":false,"role":{"type":"role","value":"generic"},)"
            R"("name":{"type":"computedString","value":"Item )" + std::to_string(i) + R"("},"childIds":[")" +
            std::to_string(i + 1) + R"("],"backendDOMNodeId":)" + std::to_string(1000 + i) + "}";
  }
  return text + R"(]},"sessionId":"5C1E8F2B7A3D9E4F6B0C1D2E3F4A5B6C"})";
}

// Only the calling thread's CPU time, in microseconds, so time the thread spends descheduled is
// not counted.
double cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

const char* only = nullptr;

// Sorts in place and takes index size / 2, the upper middle for an even count: of 4 samples it
// returns the third smallest.
double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
void run(const char* what, std::size_t bytes, int rounds, F&& f) {
  if (only && std::string(what).find(only) == std::string::npos) return;
  std::vector<double> wall, cpu;
  // Runs rounds + rounds / 10 reads and keeps only the last rounds of them: with 2000 that is 2200
  // reads, the first 200 dropped as warm-up.
  for (int i = 0; i < rounds + rounds / 10; ++i) {
    const auto start = Clock::now();
    const double start_cpu = cpu_us();
    f();
    const double c = cpu_us() - start_cpu;
    const double w = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= rounds / 10) {
      wall.push_back(w);
      cpu.push_back(c);
    }
  }
  const double m = median(cpu);
  // Bytes per microsecond equals megabytes per second: 2000 bytes in 4 us is 500 MB/s.
  std::printf("%-40s %8zu bytes  wall %9.2f us  cpu %9.2f us  (%.0f MB/s cpu)\n", what, bytes, median(wall), m,
              static_cast<double>(bytes) / m);
}

}  // namespace

int main(int argc, char** argv) {
  // At least 20 rounds, so the 1 MiB cases, run rounds / 20 times, still read at least once; a
  // non-numeric argument gives 0 and so 20.
  const int rounds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 2000;
  if (argc > 2) only = argv[2];
  // Each read adds to sink, which is printed at the end, so no read's result goes unused.
  std::size_t sink = 0;

  std::string event = devtools_event();
  run("DevTools event (parse_outside_json)", event.size(), rounds, [&] {
           sink += dalu::cdp::parse_outside_json(event).size();
         });
  std::string shot = screenshot_answer();
  run("DevTools 1 MiB string answer", shot.size(), rounds / 20, [&] {
           sink += dalu::cdp::parse_outside_json(shot).size();
         });
  std::string tree = tree_answer();
  run("DevTools 1 MiB node-tree answer", tree.size(), rounds / 20, [&] {
           sink += dalu::cdp::parse_outside_json(tree).size();
         });
  const std::string lone = event.substr(0, event.size() - 1) + R"(,"text":"broken \ud800 half"})";
  run("DevTools event with a lone surrogate", lone.size(), rounds, [&] {
           // The copy is taken inside the timed callable, so its cost is part of this case's
           // figures, and every round starts from the unchanged const text.
           std::string copy = lone;
           sink += dalu::cdp::parse_outside_json(copy).size();
         });

  // Cuts out the params object: from just past "params": (9 characters) up to the last
  // ,"sessionId", which follows it.
  const std::string args = event.substr(event.find("\"params\":") + 9, event.rfind(",\"sessionId\"") - event.find("\"params\":") - 9);
  // The same params become the tool's arguments, so both bodies carry the event's bulk.
  const std::string mcp_body =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"browser_evaluate","arguments":)" + args + "}}";
  run("MCP body (parse_json)", mcp_body.size(), rounds, [&] {
           sink += dalu::mcp::parse_json(mcp_body)->size();
         });
  const std::string rpc_body = R"({"jsonrpc":"2.0","id":7,"method":"page.evaluate","params":)" + args + "}";
  run("JSON-RPC body (read_request)", rpc_body.size(), rounds, [&] {
           sink += std::holds_alternative<dalu::rpc::JsonRpcRequest>(dalu::rpc::read_request(rpc_body));
         });
  std::printf("(%zu)\n", sink);
  return 0;
}

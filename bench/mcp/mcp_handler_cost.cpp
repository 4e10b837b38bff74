// What the MCP layer itself costs per tool call, without HTTP: a fresh handler from the service's
// factory, then `tools/call browser_list` answered to its response text, on one thread. The
// difference to mcp_latency's figures is the HTTP engine's share (socket, stream, writes).
//
//   mcp_handler_cost [calls=100000]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "browser/activity.hpp"
#include "quantile.hpp"
#include "browser/pool.hpp"
#include "mcp/json_text.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/mount.hpp"
#include "mcp/protocol.hpp"

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  // The pool sweeps leftover profile directories of the temporary directory: give it its own.
  char tmp_template[] = "/tmp/dalu-mcp-cost-XXXXXX";
  if (::mkdtemp(tmp_template) == nullptr) return 1;
  ::setenv("TMPDIR", tmp_template, 1);

  boost::asio::io_context io;
  dalu::browser::PoolConfig config;  // no idle timeout, so no reaper
  dalu::front::AppState state{dalu::browser::BrowserPool::create(io.get_executor(), config),
                                std::make_shared<dalu::browser::ActivityLog>(100)};
  const auto factory = dalu::mcp::dalu_handler_factory(state, true);
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"browser_list","arguments":{}}})";

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(calls));
  std::size_t bytes = 0;
  auto run = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < calls + 1000; ++i) {
      const auto start = Clock::now();
      auto parsed = dalu::mcp::parse_json(body);
      auto message = dalu::mcp::classify_message(std::move(*parsed));
      auto handler = factory();
      const std::string answer = co_await dalu::mcp::answer_request(*handler, message.request);
      const auto end = Clock::now();
      bytes += answer.size();
      if (i >= 1000) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  io.run();
  std::printf("%d calls: parse + fresh handler + tools/call browser_list -> response text\n", calls);
  std::printf("median %.2f us, p99 %.2f us (%zu bytes answered)\n", dalu::bench::quantile(micros, 0.5), dalu::bench::quantile(micros, 0.99),
              bytes);
  std::filesystem::remove_all(tmp_template);
  return 0;
}

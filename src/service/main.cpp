// dalu_browser_server: answers help and version itself, otherwise runs the service in the
// foreground until SIGINT or SIGTERM.
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "blocking/blocking.hpp"
#include "logsink/process.hpp"
#include "service/cli.hpp"
#include "service/server.hpp"

int main(int argc, char** argv) {
  // A closed standard output or error must not kill the service when it writes to them.
  dalu::logsink::ignore_sigpipe();
  // The banner and registration notes must show through a pipe as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto status = dalu::service::handle_command_line(args, std::cout, std::cerr)) return *status;

  std::unique_ptr<boost::asio::io_context> io;
  std::vector<std::thread> workers;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  try {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    io = std::make_unique<boost::asio::io_context>(static_cast<int>(threads));
    work.emplace(io->get_executor());
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io->run(); });
  } catch (const std::exception& e) {
    std::cerr << "Failed to create the asynchronous runtime: " << e.what() << std::endl;
    if (io) io->stop();
    for (auto& t : workers) t.join();
    return 1;
  }

  auto error = dalu::service::run_server(*io, false);

  // Whatever still runs (open connections, handlers) is dropped with the runtime; dropping it
  // also releases any browser the shutdown could not close in time, which kills its process.
  work.reset();
  io->stop();
  for (auto& t : workers) t.join();
  // Profiles of the browsers closed above may still be being removed: that ends before the
  // runtime goes (its coroutines wait on it), and browsers released with the runtime have theirs
  // removed at once.
  dalu::blocking::drain();
  io.reset();

  if (error) {
    std::cerr << "Server error: " << *error << std::endl;
    return 1;
  }
  return 0;
}

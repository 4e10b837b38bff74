/*
 * Runs the HTTP engine live for tests. SetUp starts two threads on a private io_context, which a
 * work guard keeps running while no work is queued. serve binds a TCP listener on a system-chosen
 * port and a unix socket in a temp dir. It then spawns one accept loop per listener, each on its
 * own strand, sharing one router and one stop token. TearDown cancels the token, releases the
 * guard, stops the context and joins the threads. After serve, tests reach the listeners through
 * tcp() and unix_socket().
 */
#pragma once
// A live HTTP engine for tests: both listeners on a private io_context run by two threads.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "http/cancel.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "service/harness.hpp"

namespace dalu::http {

namespace asio = boost::asio;

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_path_ = (dir_.path() / "s.sock").string();
    // Both threads start before serve binds anything. The work guard keeps run() from returning
    // while nothing is queued.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The token is cancelled first so the accept loops can end. Only then is the guard dropped and
    // the context stopped, so that join returns.
    stop_.cancel();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Serves `router` on a TCP port and a unix socket, under `gate` (empty: the process's default).
  void serve(Router router, std::shared_ptr<ConnectionGate> gate = {}) {
    app_ = std::make_shared<const Router>(std::move(router));
    auto tcp = std::make_shared<TcpAcceptor>(io_);
    // bind_tcp returns an error value, and false means success. Port 0 lets the system pick a free
    // port, which is read back on the next line.
    ASSERT_FALSE(bind_tcp(*tcp, 0));
    port_ = tcp->local_endpoint().port();
    auto unix = std::make_shared<UnixAcceptor>(io_);
    ASSERT_FALSE(bind_unix(*unix, sock_path_));
    asio::co_spawn(asio::make_strand(io_), accept_loop(tcp, app_, {}, stop_, gate), asio::detached);
    asio::co_spawn(asio::make_strand(io_), accept_loop(unix, app_, {}, stop_, gate), asio::detached);
  }
  test::Endpoint tcp() const { return test::Endpoint{false, port_, {}}; }
  test::Endpoint unix_socket() const { return test::Endpoint{true, 0, sock_path_}; }

  test::TempDir dir_;
  std::string sock_path_;
  asio::io_context io_;
  // Declared after io_, so io_ is constructed before the guard takes its executor.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  CancellationToken stop_;
  std::shared_ptr<const Router> app_;
  std::uint16_t port_ = 0;
};

}  // namespace dalu::http

/*
 * Serves test pages over HTTP on a loopback port the kernel picks when the server is built. One
 * acceptor thread hands each connection to its own worker thread, which answers requests in turn
 * on the same connection from the route table. mutex_ guards the routes, the list of open
 * connections and the worker list; stop_ tells both loops to end. The destructor must stop
 * accepting, then shut down every open connection, and only then join the workers.
 */
#pragma once
// A tiny loopback HTTP server for browser tests. Routes map a path to a body; the path "/hang"
// accepts the request and never answers (until the server stops).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dalu::testing {

// A loopback port with nothing listening on it.
inline int closed_port() {
  // Binding with the zeroed port lets the kernel choose a free one; the port is read back, and the
  // socket is closed before returning.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // url() and port() both report this number.
    port_ = ntohs(addr.sin_port);
    routes_["/"] = "<!doctype html><html><head><title>Home</title></head><body><h1>home</h1></body></html>";
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PageServer() {
    // stop_ is set first so the accept that fails after the shutdown returns instead of retrying.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      // Shutting connections down makes each worker's blocked recv return, the /hang loop's too,
      // so the joins below can finish.
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    // Not under the lock: a worker takes it to leave.
    for (auto& t : workers_) t.join();
  }

  void set(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(html);
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        // Any other accept failure just retries.
        continue;
      }
      // Recording under the lock keeps the destructor's sweep from missing a connection.
      std::lock_guard lock(mutex_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    for (;;) {
      // A complete request already in the buffer is answered before reading more, so several
      // requests sent together each get a reply; only the request line is parsed.
      auto header_end = req.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string line = req.substr(0, req.find("\r\n"));
        req.erase(0, header_end + 4);
        auto sp1 = line.find(' ');
        auto sp2 = line.find(' ', sp1 + 1);
        // For "GET /a?x=1 HTTP/1.1", sp1 is 3 and sp2 is 10, giving "/a?x=1", cut to "/a" below.
        std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
        if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
        if (path == "/hang") {
          while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
          }
          break;
        }
        std::string body;
        int status = 200;
        {
          std::lock_guard lock(mutex_);
          auto it = routes_.find(path);
          if (it == routes_.end()) {
            status = 404;
            body = "<html><body>not found</body></html>";
          } else {
            body = it->second;
          }
        }
        std::string resp = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: keep-alive\r\n\r\n" + body;
        // MSG_NOSIGNAL turns a vanished peer into an error here, which ends the connection.
        if (::send(c, resp.data(), resp.size(), MSG_NOSIGNAL) < 0) break;
        continue;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // Zero means the peer closed or the destructor shut the socket.
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Leave the list before the number can be reused by a new connection.
      std::lock_guard lock(mutex_);
      std::erase(open_, c);
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> routes_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace dalu::testing

#pragma once
// What the service benchmarks ask of a running service: JSON-RPC calls and frame counts of a
// screenshot stream.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/service/harness.hpp"

namespace dalu::bench {

// The result of one JSON-RPC call over TCP; a failed call ends the program.
inline nlohmann::json rpc(const test::Service& svc, const std::string& method, const nlohmann::json& params) {
  nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  auto r = test::http_request(svc.tcp(), "POST", "/rpc", {{"Content-Type", "application/json"}}, body.dump());
  auto answer = nlohmann::json::parse(r.body, nullptr, false);
  if (!answer.is_object() || !answer.contains("result")) {
    std::fprintf(stderr, "%s failed: %s\n", method.c_str(), r.body.c_str());
    std::exit(1);
  }
  return answer["result"];
}

// Reads one stream for `window` from `start` and counts its frames ("data: " never occurs in
// Base64 nor in the chunk framing); adds the bytes read to `bytes` when given.
inline int count_frames(std::uint16_t port, const std::string& target, std::chrono::steady_clock::time_point start,
                        std::chrono::milliseconds window, std::atomic<std::size_t>* bytes = nullptr) {
  int fd = test::connect_endpoint({false, port, {}});
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const std::string marker = "data: ";
  std::string tail;
  int frames = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + window - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (bytes) *bytes += static_cast<std::size_t>(n);
    tail.append(buf.data(), static_cast<std::size_t>(n));
    for (auto at = tail.find(marker); at != std::string::npos; at = tail.find(marker, at + 1)) ++frames;
    tail.erase(0, tail.size() > marker.size() ? tail.size() - (marker.size() - 1) : 0);
  }
  ::close(fd);
  return frames;
}

}  // namespace dalu::bench

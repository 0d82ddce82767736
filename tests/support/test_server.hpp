// TestServer: the echo service in-process on an ephemeral port, on its own
// threads, stopped when the object goes away.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http_service/shell/router.hpp"
#include "http_service/shell/server.hpp"
#include "http_service/shell/service.hpp"
#include "support/raw_client.hpp"

namespace test_support {

class TestServer {
 public:
  /// Serves `httpHandler` for "/" on every local address (dual-stack), port
  /// 0, its requests going the way `path` says.
  explicit TestServer(unsigned threads = 2, http_service::TurnPath path = http_service::TurnPath::Chosen);
  /// Serves `router`, which must outlive the server.
  TestServer(const http_service::Router& router, unsigned threads,
             http_service::TurnPath path = http_service::TurnPath::Chosen);
  ~TestServer();

  std::uint16_t port() const { return port_; }
  RawClient connect(const std::string& host = "127.0.0.1") const { return RawClient(host, port_); }
  /// Sends `request` on a new connection and returns one response.
  std::string roundTrip(std::string_view request, bool headRequest = false) const;

 private:
  void startOn(const http_service::Router& router, unsigned threads, http_service::TurnPath path);

  http_service::Router ownRouter_;
  std::unique_ptr<http_service::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support

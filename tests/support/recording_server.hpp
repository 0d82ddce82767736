// RecordingServer: the echo service in-process, with every handler call
// noted, for tests that check which requests reached the handler.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_service/shell/router.hpp"
#include "http_service/shell/service.hpp"
#include "support/test_server.hpp"

namespace test_support {

class RecordingServer {
 public:
  /// Serves the echo for "/", noting each call; `path` as for TestServer.
  explicit RecordingServer(http_service::TurnPath path = http_service::TurnPath::Chosen);

  const TestServer& server() const { return *server_; }
  RawClient connect() const { return server_->connect(); }
  /// The calls since the last take, in order, each "METHOD path" with the
  /// path as the handler sees it (decoded, after routing).
  std::vector<std::string> takeCalls();

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  http_service::Router router_;  // outlives the server
  std::unique_ptr<TestServer> server_;
};

}  // namespace test_support

// RecordingServer.
#include "support/recording_server.hpp"

#include <utility>

#include "serv/echo.hpp"

namespace test_support {

// Wraps the echo handler for "/" so that each request is noted under the mutex before it is
// answered; the lock is released before the echo runs, so handlers don't serialize on it.
RecordingServer::RecordingServer(http_service::TurnPath path) {
  router_.handle("/", [this](http_service::ResponseWriter& w, http_service::Request& r) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::string(r.method()) + " " + r.url().path);
    }
    httpHandler(w, r);
  }, httpHandlerReadsBody);
  server_ = std::make_unique<TestServer>(router_, 2, path);
}

std::vector<std::string> RecordingServer::takeCalls() {
  std::lock_guard lock(mutex_);
  // Copying and emptying happen under one lock, so no call is lost between takes.
  return std::exchange(calls_, {});
}

}  // namespace test_support

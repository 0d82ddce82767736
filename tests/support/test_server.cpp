// TestServer.
#include "support/test_server.hpp"

#include <fcntl.h>

#include <stdexcept>

#include "http_service/shell/stdio.hpp"
#include "serv/echo.hpp"

namespace test_support {

namespace {
// Where in-process servers log their POST bodies: nowhere. The tests check
// what a server sends back, and the real binary's standard output (tests/e2e);
// a reader of the test's own standard output that falls behind must not hold
// up the responses that follow their lines.
http_service::OutputStream& quietLog() {
  static http_service::OutputStream* stream = new http_service::OutputStream(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return *stream;
}
}  // namespace

TestServer::TestServer(unsigned threads, http_service::TurnPath path) {
  ownRouter_.handle("/", httpHandler, httpHandlerReadsBody);
  startOn(ownRouter_, threads, path);
}

TestServer::TestServer(const http_service::Router& router, unsigned threads, http_service::TurnPath path) {
  startOn(router, threads, path);
}

void TestServer::startOn(const http_service::Router& router, unsigned threads, http_service::TurnPath path) {
  server_ = std::make_unique<http_service::Server>(router, http_service::ServerConfig{":0", threads, path, &quietLog()});
  if (std::error_code ec = server_->listen()) throw std::runtime_error("listen: " + ec.message());
  port_ = server_->port();
  server_->start();
}

TestServer::~TestServer() { server_->stop(); }

std::string TestServer::roundTrip(std::string_view request, bool headRequest) const {
  RawClient client = connect();
  client.send(request);
  return client.readResponse(5s, headRequest).bytes;
}

}  // namespace test_support

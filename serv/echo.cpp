// The echo handler: a POST body comes back as the response body and goes to
// standard output as one line.
#include "serv/echo.hpp"

#include <array>
#include <string_view>

namespace {
constexpr std::string_view kLogPrefix = "input: ";
}

void httpHandler(http_service::ResponseWriter& w, http_service::Request& r) {
  if (r.method() != "POST") return;
  // The body was read whole before the call; a body that broke off is what
  // arrived before the break.
  std::string_view body = r.body();
  w.write(body);
  const std::array<std::string_view, 3> line{kLogPrefix, body, "\n"};
  w.logLine(line);
}

bool httpHandlerReadsBody(const http_service::Request& r) { return r.method() == "POST"; }

// The echo handler: a POST body comes back as the response body and goes to
// standard output as one line.
#include "serv/echo.hpp"

#include <array>
#include <string_view>

#include "http_service/core/buffer.hpp"
#include "http_service/shell/stdio.hpp"

namespace {
constexpr std::string_view kLogPrefix = "input: ";
}

asio::awaitable<void> httpHandler(http_service::ResponseWriter& w, http_service::Request& r) {
  if (r.method() != "POST") co_return;
  // One buffer holds the log line; the body read into it is also the echo,
  // so the body is never copied for either.
  http_service::ByteBuffer line;
  line.append(kLogPrefix);
  // A body that breaks off yields what arrived before the break.
  co_await r.body().readAll(line);
  std::string_view body = line.view().substr(kLogPrefix.size());
  co_await w.write(body);
  line.push_back('\n');
  co_await http_service::standardOutput().writeBeforeResponse(line.view());
  co_await r.body().close();
}

bool httpHandlerNow(http_service::ResponseWriter& w, http_service::Request& r) {
  if (r.method() != "POST") return true;
  // A log line that may have to wait for its reader takes the general form.
  if (!http_service::standardOutput().writesAtOnce()) return false;
  std::string_view body = r.body().readAllNow();
  w.writeNow(body);
  const std::array<std::string_view, 3> line{kLogPrefix, body, "\n"};
  http_service::standardOutput().holdLine(line);
  r.body().closeNow();
  return true;
}

// Request routing: the registration table, dispatch to handlers, and the
// router's own replies (the OPTIONS * reply, the 400 for "*", redirects to
// canonical paths, and the 404).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "http_service/request.hpp"
#include "http_service/response.hpp"

namespace http_service {

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

class Router {
 public:
  /// Registers `handler` for `pattern`: an exact path, or with a trailing "/"
  /// every path that begins with it. Registration happens before serving;
  /// the router is only read afterwards.
  void handle(std::string pattern, Handler handler);

  /// Answers one request: calls the matching handler or writes a reply of its own.
  asio::awaitable<void> serve(ResponseWriter& writer, Request& request) const;

 private:
  const Handler* match(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> exact_;
  std::vector<std::pair<std::string, const Handler*>> prefixes_;  // longest first
};

}  // namespace http_service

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

#include "http_service/shell/request.hpp"
#include "http_service/shell/response.hpp"

namespace http_service {

/// A handler: answers a request through the response writer, reading the
/// request body as it needs; it may wait (for the body, for room to send).
using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

/// A handler's synchronous form, for a request whose body is all in the
/// read buffer: it answers with the writer's and the body's Now operations,
/// never waits, and returns true; or it returns false, having done nothing,
/// and the handler's general form answers the request instead.
using HandlerNow = std::function<bool(ResponseWriter&, Request&)>;

class Router {
 public:
  /// Registers `handler` for `pattern`: an exact path, or with a trailing "/"
  /// every path that begins with it. Registration happens before serving;
  /// the router is only read afterwards.
  /// `now`, if given, is the handler's synchronous form.
  void handle(std::string pattern, Handler handler, HandlerNow now = nullptr);

  /// Answers one request: calls the matching handler or writes a reply of its own.
  asio::awaitable<void> serve(ResponseWriter& writer, Request& request) const;
  /// Answers a request whose body is all in the read buffer without waiting,
  /// and returns true; returns false, having done nothing, when that takes
  /// waiting (then serve() answers it).
  bool serveNow(ResponseWriter& writer, Request& request) const;

 private:
  struct Entry {
    Handler handler;
    HandlerNow now;
  };
  // The router's own reply, or the handler that answers.
  struct Route {
    enum Kind { Options, Star, Redirect, NotFound, Handled } kind;
    const Entry* entry = nullptr;
  };
  Route route(const Request& request) const;
  const Entry* match(std::string_view path) const;

  std::map<std::string, Entry, std::less<>> exact_;
  std::vector<std::pair<std::string, const Entry*>> prefixes_;  // longest first
};

}  // namespace http_service

// Request routing: the registration table, dispatch to handlers, and the
// router's own replies (the OPTIONS * reply, the 400 for "*", redirects to
// canonical paths, and the 404).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http_service/shell/request.hpp"
#include "http_service/shell/response.hpp"

namespace http_service {

/// A handler: answers a request through the response writer. It never
/// waits: the service has read the body before calling it (when the route
/// reads bodies) and sends what it wrote once it has returned.
using Handler = std::function<void(ResponseWriter&, Request&)>;

/// Whether a handler reads the body of a request, asked before the body is
/// read (the request's body() is empty then). A body nobody reads is read
/// and dropped by the service, or left unread when that would cost too much.
using ReadsBody = std::function<bool(const Request&)>;

/// How much of a request's body the service reads before the handler runs.
inline constexpr std::uint64_t kWholeBody = UINT64_MAX;

class Router {
  struct Entry;

 public:
  /// Registers `handler` for `pattern`: an exact path, or with a trailing "/"
  /// every path that begins with it. Registration happens before serving;
  /// the router is only read afterwards. Without `readsBody` the handler
  /// reads no body.
  void handle(std::string pattern, Handler handler, ReadsBody readsBody = nullptr);

  /// Who answers a request: the router itself, or a registered handler.
  struct Route {
    enum Kind { Options, Star, Redirect, NotFound, Handled } kind;
    const Entry* entry = nullptr;
  };
  Route route(const Request& request) const;
  /// The most of the body that `route` reads before it answers: 0 for none,
  /// kWholeBody for all of it.
  std::uint64_t bodyToRead(const Route& route, const Request& request) const;
  /// Answers the request, whose body has been read as bodyToRead() said.
  void answer(const Route& route, ResponseWriter& writer, Request& request) const;

 private:
  struct Entry {
    Handler handler;
    ReadsBody readsBody;
  };
  const Entry* match(std::string_view path) const;

  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string_view, const Entry*> exact_;                   // patterns not ending in "/"
  std::vector<std::pair<std::string_view, const Entry*>> prefixes_;  // the others, longest first
};

}  // namespace http_service

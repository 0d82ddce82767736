// Request routing.
#include "http_service/router.hpp"

#include <algorithm>

#include "http_service/path.hpp"

namespace http_service {

namespace {
// The most of an OPTIONS * body that is read; more is a waste of the
// service's time and closes the connection.
constexpr std::uint64_t kOptionsBodyLimit = 4096;

// No status is set here, so finish() fixes it at 200.
asio::awaitable<void> optionsReply(ResponseWriter& writer, Request& request) {
  writer.header().set("Content-Length", "0");
  if (request.body().declared()) {
    // Reading one byte past the limit tells a body of exactly 4096 bytes, which is accepted, from
    // one of 4097 or more.
    BodyRead r = co_await request.body().discard(kOptionsBodyLimit + 1);
    if (r.bytes > kOptionsBodyLimit) writer.requestBodyTooLarge();
  }
}

asio::awaitable<void> notFound(ResponseWriter& writer) {
  writer.header().set("Content-Type", "text/plain; charset=utf-8");
  writer.header().set("X-Content-Type-Options", "nosniff");
  // setStatus() copies the header fields, so they must be set before it; later changes are not
  // sent.
  writer.setStatus(404);
  co_await writer.write("404 page not found\n");
}

asio::awaitable<void> redirect(ResponseWriter& writer, Request& request, std::string_view path) {
  std::string target = redirectUrl(request.url(), path);
  writer.header().set("Location", hexEscapeNonAscii(target));
  std::string_view method = request.method();
  // HEAD gets the type explicitly because it writes no body bytes to sniff one from.
  if (method == "GET" || method == "HEAD")
    writer.header().set("Content-Type", "text/html; charset=utf-8");
  writer.setStatus(301);
  // Clients that do not follow redirects still get a link to click.
  if (method == "GET") {
    std::string body = "<a href=\"";
    body += htmlEscape(target);
    body += "\">Moved Permanently</a>.\n\n";
    co_await writer.write(body);
  }
}
}  // namespace

// Registering a pattern again replaces its handler.
void Router::handle(std::string pattern, Handler handler) {
  auto it = exact_.insert_or_assign(std::move(pattern), std::move(handler)).first;
  if (!it->first.empty() && it->first.back() == '/') {
    std::erase_if(prefixes_, [&](const auto& entry) { return entry.first == it->first; });
    // The pointer stays valid because std::map never moves its nodes when others are inserted.
    prefixes_.emplace_back(it->first, &it->second);
    // Longest first makes the first hit in match() the most specific: "/a/b/c" finds "/a/b/"
    // before "/a/".
    std::stable_sort(prefixes_.begin(), prefixes_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
}

// An exact pattern wins over any prefix. "/a/" serves "/a/" and "/a/x" but not "/a"; nullptr leads
// to the 404.
const Handler* Router::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [prefix, handler] : prefixes_)
    if (path.starts_with(prefix)) return handler;
  return nullptr;
}

asio::awaitable<void> Router::serve(ResponseWriter& writer, Request& request) const {
  std::string_view method = request.method();
  if (request.target() == "*") {
    if (method == "OPTIONS") {
      co_await optionsReply(writer, request);
      co_return;
    }
    // This field also makes the writer close the connection after the reply, so it has to precede
    // setStatus().
    if (request.version().atLeast11()) writer.header().set("Connection", "close");
    writer.setStatus(400);
    co_return;
  }
  const std::string& path = request.url().path;
  // The redirect comes before matching, so apart from CONNECT, handlers see only canonical paths.
  if (method != "CONNECT" && !isCanonicalPath(path)) {
    // Clients get one spelling of each path: any other is redirected to it.
    co_await redirect(writer, request, canonicalPath(path));
    co_return;
  }
  const Handler* handler = match(path);
  if (handler == nullptr) {
    co_await notFound(writer);
    co_return;
  }
  co_await (*handler)(writer, request);
}

}  // namespace http_service

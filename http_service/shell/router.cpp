// Request routing.
#include "http_service/shell/router.hpp"

#include <algorithm>
#include <utility>

#include "http_service/core/path.hpp"

namespace http_service {

namespace {
// The most of an OPTIONS * body that is read; more is a waste of the
// service's time and closes the connection.
constexpr std::uint64_t kOptionsBodyLimit = 4096;

void optionsReply(ResponseWriter& writer, Request& request) {
  writer.header().set("Content-Length", "0");
  if (request.body().size() > kOptionsBodyLimit) writer.requestBodyTooLarge();
}

// "*" is a target only OPTIONS may use.
void starReply(ResponseWriter& writer, Request& request) {
  if (request.version().atLeast11()) writer.header().set("Connection", "close");
  writer.setStatus(400);
}

void notFound(ResponseWriter& writer) {
  writer.header().set("Content-Type", "text/plain; charset=utf-8");
  writer.header().set("X-Content-Type-Options", "nosniff");
  writer.setStatus(404);
  writer.write("404 page not found\n");
}

// Clients get one spelling of each path: any other is redirected to it.
void redirect(ResponseWriter& writer, Request& request) {
  std::string target = redirectUrl(request.url(), canonicalPath(request.url().path));
  writer.header().set("Location", hexEscapeNonAscii(target));
  std::string_view method = request.method();
  if (method == "GET" || method == "HEAD")
    writer.header().set("Content-Type", "text/html; charset=utf-8");
  writer.setStatus(301);
  // Clients that do not follow redirects still get a link to click.
  if (method == "GET") {
    std::string body = "<a href=\"";
    body += htmlEscape(target);
    body += "\">Moved Permanently</a>.\n\n";
    writer.writeOwned(std::move(body));
  }
}
}  // namespace

void Router::handle(std::string pattern, Handler handler, ReadsBody readsBody) {
  auto it = entries_.insert_or_assign(std::move(pattern), Entry{std::move(handler), std::move(readsBody)}).first;
  // A pattern ending in "/" also matches its own path, as the longest prefix
  // of it: only the others need the exact lookup.
  if (it->first.empty() || it->first.back() != '/') {
    exact_.insert_or_assign(it->first, &it->second);
    return;
  }
  std::erase_if(prefixes_, [&](const auto& entry) { return entry.first == it->first; });
  prefixes_.emplace_back(it->first, &it->second);
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

const Router::Entry* Router::match(std::string_view path) const {
  if (!exact_.empty())
    if (auto it = exact_.find(path); it != exact_.end()) return it->second;
  for (const auto& [prefix, entry] : prefixes_)
    if (path.starts_with(prefix)) return entry;
  return nullptr;
}

Router::Route Router::route(const Request& request) const {
  std::string_view method = request.method();
  if (request.target() == "*") return {method == "OPTIONS" ? Route::Options : Route::Star};
  const std::string& path = request.url().path;
  if (method != "CONNECT" && !isCanonicalPath(path)) return {Route::Redirect};
  const Entry* entry = match(path);
  return entry == nullptr ? Route{Route::NotFound} : Route{Route::Handled, entry};
}

std::uint64_t Router::bodyToRead(const Route& route, const Request& request) const {
  bool declared = request.head().framing != BodyFraming::Empty;
  switch (route.kind) {
    case Route::Options:
      // One byte past the limit tells a body too large from one that fits.
      return declared ? kOptionsBodyLimit + 1 : 0;
    case Route::Handled:
      return route.entry->readsBody && route.entry->readsBody(request) ? kWholeBody : 0;
    case Route::Star:
    case Route::Redirect:
    case Route::NotFound:
      break;
  }
  return 0;
}

void Router::answer(const Route& route, ResponseWriter& writer, Request& request) const {
  switch (route.kind) {
    case Route::Options: optionsReply(writer, request); break;
    case Route::Star: starReply(writer, request); break;
    case Route::Redirect: redirect(writer, request); break;
    case Route::NotFound: notFound(writer); break;
    case Route::Handled: route.entry->handler(writer, request); break;
  }
}

}  // namespace http_service

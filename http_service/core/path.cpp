// Canonical request paths, URL escaping for redirect targets, and HTML escaping
// for the redirect's body.
#include "http_service/core/path.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include "http_service/core/text.hpp"

namespace http_service {
namespace {

void appendEscaped(std::string& out, unsigned char c, const char* hex) {
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

// Bytes a path keeps as they are: unreserved characters, the sub-delimiters
// that are harmless in a path, and ":" "@" "/". "?" "#" "%" and space would
// change how the URL parses, so they are escaped with everything else.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// The host is held decoded: "%" would read as the start of an escape, and
// bytes of 0x80 and above are not allowed raw in a URL.
void appendHost(std::string& out, std::string_view host) {
  for (char ch : host) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == '%')
      appendEscaped(out, c, kUpperHexDigits);
    else
      out += ch;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const std::size_t rootSize = rooted ? 1 : 0;
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // out[0, floor) can never be removed by "..": the root, or leading ".." of a relative path.
  std::size_t floor = rootSize;

  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;

    if (segment == ".") continue;
    if (segment == "..") {
      if (out.size() > floor) {
        std::size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos || slash < floor ? floor : slash);
      } else if (!rooted) {
        // Nothing left to remove: a relative path keeps the "..", a rooted one drops it.
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > rootSize) out += '/';
    out += segment;
  }
  if (out.empty()) return ".";
  return out;
}

std::string canonicalPath(std::string_view path) {
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (!path.starts_with('/')) rooted += '/';
  rooted += path;
  std::string cleaned = cleanPath(rooted);
  // A trailing slash names a directory-like resource: keep it.
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

bool isCanonicalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment between slashes must be non-empty and neither "." nor "..";
  // only the last may be empty (the trailing slash).
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (segment.empty()) return false;
    start = slash + 1;
  }
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (keptInPath(c))
      out += ch;
    else
      appendEscaped(out, c, kUpperHexDigits);
  }
  return out;
}

std::string redirectUrl(const Url& url, std::string_view path) {
  std::string out;
  if (!url.scheme.empty()) {
    out += url.scheme;
    out += ':';
  }
  // "//" is written only when the target had an authority, even an empty
  // one ("http:///b"): "h:" has none and redirects to "h:/", not "h:///".
  if (url.hasAuthority) {
    out += "//";
    appendHost(out, url.host);
  }
  out += escapePath(path);
  if (url.forceQuery || !url.rawQuery.empty()) {
    out += '?';
    out += url.rawQuery;
  }
  return out;
}

std::string hexEscapeNonAscii(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80)
      appendEscaped(out, c, kLowerHexDigits);
    else
      out += ch;
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch; break;
    }
  }
  return out;
}

}  // namespace http_service

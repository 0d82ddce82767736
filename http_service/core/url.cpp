// The request target grammar: percent-decoding, hosts with IPv6 literals
// and zones, userinfo, schemes, queries and CONNECT authorities.
#include "http_service/core/url.hpp"

#include <array>
#include <cstddef>

#include "http_service/core/text.hpp"

namespace http_service {
namespace {

using namespace std::string_view_literals;

// Bytes below 0x80 that a host may hold unescaped.
constexpr std::array<bool, 128> makeHostTable() {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) table[c] = isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c));
  for (char c : std::string_view("-_.~!$&'()*+,;=:[]<>\""))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 128> kHostRaw = makeHostTable();

bool hostAllowsRaw(unsigned char c) { return c >= 0x80 || kHostRaw[c]; }

// How the first pass over a target sees each byte.
enum class TargetByte : unsigned char { Plain, Control, Query, Escape };
constexpr std::array<TargetByte, 256> makeTargetTable() {
  std::array<TargetByte, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = TargetByte::Control;
  table[0x7f] = TargetByte::Control;
  table['?'] = TargetByte::Query;
  table['%'] = TargetByte::Escape;
  return table;
}
constexpr std::array<TargetByte, 256> kTargetByte = makeTargetTable();

// Appends the percent-decoded `s` to `out`; false on a "%" not followed by
// two hex digits.
bool decodePercent(std::string_view s, std::string& out) {
  for (;;) {
    const std::size_t pct = s.find('%');
    out.append(s.substr(0, pct));
    if (pct == std::string_view::npos) return true;
    if (pct + 2 >= s.size() || !isHexDigit(s[pct + 1]) || !isHexDigit(s[pct + 2])) return false;
    out.push_back(static_cast<char>(hexValue(s[pct + 1]) << 4 | hexValue(s[pct + 2])));
    s.remove_prefix(pct + 3);
  }
}

enum class HostPart { Host, Zone };

// Appends the decoded host text `s` to `out`. In a host an escape may only
// stand for a byte of 0x80 and above, or be "%25"; in an IPv6 zone it may
// stand for a space, "%" or any byte a host allows unescaped.
bool decodeHost(std::string_view s, HostPart part, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
      const auto byte = static_cast<unsigned char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      const bool percent = byte == '%';
      if (part == HostPart::Host && byte < 0x80 && !percent) return false;
      if (part == HostPart::Zone && !percent && byte != ' ' && !hostAllowsRaw(byte)) return false;
      out.push_back(static_cast<char>(byte));
      i += 3;
    } else {
      if (!hostAllowsRaw(static_cast<unsigned char>(c))) return false;
      out.push_back(c);
      ++i;
    }
  }
  return true;
}

// Empty, or ":" followed by digits only.
bool validOptionalPort(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() != ':') return false;
  for (char c : s.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

bool parseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    const std::size_t zone = host.substr(0, close).find("%25"sv);
    if (zone != std::string_view::npos) {
      return decodeHost(host.substr(0, zone), HostPart::Host, out) &&
             decodeHost(host.substr(zone, close - zone), HostPart::Zone, out) &&
             decodeHost(host.substr(close), HostPart::Host, out);
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return decodeHost(host, HostPart::Host, out);
}

bool validUserinfo(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isAlpha(c) || isDigit(c)) continue;
    if (c == '%') {
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if ("-._~!$&'()*+,;=:"sv.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A userinfo before "@" must be well formed, but it is not part of the URL:
// credentials are never written back, as in a redirect's Location.
bool parseAuthority(std::string_view authority, Url& url) {
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!parseHost(host, url.host)) return false;
  if (at != std::string_view::npos && !validUserinfo(authority.substr(0, at))) return false;
  url.hasAuthority = true;
  return true;
}

}  // namespace

void Url::clear() {
  scheme.clear();
  host.clear();
  hasAuthority = false;
  path.clear();
  rawQuery = {};
  forceQuery = false;
}

bool parseTarget(std::string_view method, std::string_view target, Url& url) {
  // One pass refuses control bytes and finds the query and any escape.
  std::size_t query = std::string_view::npos;
  bool escaped = false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    switch (kTargetByte[static_cast<unsigned char>(target[i])]) {
      case TargetByte::Plain: break;
      case TargetByte::Control: return false;
      case TargetByte::Query:
        if (query == std::string_view::npos) query = i;
        break;
      case TargetByte::Escape: escaped = true; break;
    }
  }
  if (target.empty()) return false;
  if (target == "*"sv) {
    url.path.assign(1, '*');
    return true;
  }

  // A lone "?" at the end asks for an empty query; otherwise the query is
  // everything after the first "?".
  std::string_view rest = target.substr(0, query);
  if (query != std::string_view::npos) {
    if (query + 1 == target.size()) {
      url.forceQuery = true;
    } else {
      url.rawQuery = target.substr(query + 1);
    }
  }

  // The common origin form: an absolute path.
  if (!rest.empty() && rest.front() == '/') {
    if (escaped) return decodePercent(rest, url.path);
    url.path.assign(rest);
    return true;
  }

  // A CONNECT target not starting with "/" is a bare authority, read as if
  // "http://" preceded it; the scheme stays empty.
  const bool authorityForm = method == "CONNECT"sv;
  bool hasScheme = authorityForm;
  if (!authorityForm) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      if (isAlpha(c)) continue;
      if (isDigit(c) || c == '+' || c == '-' || c == '.') {
        if (i == 0) break;
        continue;
      }
      if (c == ':') {
        if (i == 0) return false;
        url.scheme.assign(rest.substr(0, i));
        for (char& s : url.scheme) s = toLowerAscii(s);
        rest.remove_prefix(i + 1);
        hasScheme = true;
      }
      break;
    }
  }

  // After a scheme, "//" starts an authority; without it, everything up to
  // the query is the path, rooted or not ("mailto:x" has the path "x").
  bool hasAuthority = authorityForm;
  if (!authorityForm) {
    if (!hasScheme) return false;
    if (rest.starts_with("//"sv)) {
      rest.remove_prefix(2);
      hasAuthority = true;
    }
  }
  if (hasAuthority) {
    const std::size_t slash = rest.find('/');
    if (!parseAuthority(rest.substr(0, slash), url)) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return decodePercent(rest, url.path);
}


}  // namespace http_service

// Fuzzes the path helpers: canonicalPath is idempotent and yields a clean
// rooted path; escapePath yields only kept bytes and "%XX" escapes that decode
// back to its input; hexEscapeNonAscii yields ASCII that decodes back; and the
// redirect body's HTML escaping leaves no markup byte raw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "http_service/core/path.hpp"

namespace {

using namespace std::string_view_literals;

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return "-._~$&+,/:;=@"sv.find(static_cast<char>(c)) != std::string_view::npos;
}

int hexDigit(char c, bool upper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes every "%XX" of `s`, requiring the hex digits in the given case;
// false on a "%" without two such digits.
bool percentDecode(std::string_view s, bool upper, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = hexDigit(s[i + 1], upper), lo = hexDigit(s[i + 2], upper);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

void checkCanonical(std::string_view path) {
  const std::string canonical = http_service::canonicalPath(path);
  FUZZ_CHECK(canonical.starts_with('/'), "canonical path does not start with /");
  FUZZ_CHECK(http_service::canonicalPath(canonical) == canonical, "canonicalPath not idempotent");
  FUZZ_CHECK(canonical.find("//") == std::string::npos, "canonical path holds //");
  const std::string padded = canonical + "/";  // so that a final "/." or "/.." is caught too
  for (std::string_view bad : {"/./"sv, "/../"sv})
    FUZZ_CHECK(padded.find(bad) == std::string::npos, "canonical path holds %.*s", static_cast<int>(bad.size()),
               bad.data());
  // The trailing "/" survives cleaning unless the path is the root.
  const bool slashEnded = path.empty() || path.back() == '/';
  FUZZ_CHECK(canonical == "/" || canonical.ends_with('/') == slashEnded, "trailing / not kept as it was");
  const std::string cleaned = http_service::cleanPath(path);
  FUZZ_CHECK(http_service::cleanPath(cleaned) == cleaned, "cleanPath not idempotent");
}

void checkEscapes(std::string_view bytes) {
  const std::string escaped = http_service::escapePath(bytes);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto c = static_cast<unsigned char>(escaped[i]);
    FUZZ_CHECK(keptInPath(c) || c == '%', "escapePath left byte 0x%02x", c);
  }
  std::string decoded;
  FUZZ_CHECK(percentDecode(escaped, /*upper=*/true, decoded), "escapePath made a malformed escape");
  FUZZ_CHECK(decoded == bytes, "escapePath does not decode back");

  const std::string located = http_service::hexEscapeNonAscii(bytes);
  std::size_t high = 0;
  for (char ch : bytes) high += static_cast<unsigned char>(ch) >= 0x80;
  FUZZ_CHECK(located.size() == bytes.size() + 2 * high, "hexEscapeNonAscii grew wrongly");
  for (char ch : located) FUZZ_CHECK(static_cast<unsigned char>(ch) < 0x80, "hexEscapeNonAscii left a high byte");
  // Without a "%" of its own, the input comes back by decoding.
  if (bytes.find('%') == std::string_view::npos) {
    std::string back;
    FUZZ_CHECK(percentDecode(located, /*upper=*/false, back) && back == bytes,
               "hexEscapeNonAscii does not decode back");
  }
  FUZZ_CHECK(http_service::hexEscapeNonAscii(escaped) == escaped, "hexEscapeNonAscii changed an ASCII string");

  const std::string html = http_service::htmlEscape(bytes);
  for (char ch : html) FUZZ_CHECK(ch != '<' && ch != '>' && ch != '"' && ch != '\'', "htmlEscape left markup");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkCanonical(bytes);
  checkEscapes(bytes);
  return 0;
}

// Byte helpers shared by the parsers: character classes, hex digits, ASCII
// case and trimming.
#pragma once

#include <string_view>

namespace http_service {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

/// The value of a hex digit of either case, or -1 for any other byte.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

constexpr char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char toUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

/// `s` without the leading and trailing bytes for which `drop` holds.
template <class Drop>
constexpr std::string_view trimIf(std::string_view s, Drop drop) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

/// Field values and the elements of a list value: spaces and tabs, and no
/// other byte (a vertical tab or form feed is part of the element).
constexpr std::string_view trimSpaceTab(std::string_view s) { return trimIf(s, isSpaceOrTab); }

}  // namespace http_service

// Header field names and values: token characters, canonical names, the
// token and element tests on values, and the ordered field list of a request.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http_service {

/// True for the token characters: letters, digits and !#$%&'*+-.^_`|~
bool isTokenChar(unsigned char c);

/// True when `s` is non-empty and made only of token characters.
bool isToken(std::string_view s);

/// The length of the longest start of `s` made of token characters.
std::size_t tokenPrefix(std::string_view s);

/// Rewrites `name` in place to its canonical form: the first byte and every
/// byte right after "-" upper case, every other letter lower case. A name
/// holding a byte outside the token characters is left unchanged, and false
/// is returned for it; true for an empty name.
bool canonicalizeName(std::span<char> name);

/// For a field line: finds the ":" that ends the name at the start of `line`
/// and canonicalizes the name as canonicalizeName does, looking at each byte
/// of a token name once. Returns the name's length, or npos when the line
/// holds no ":"; `isToken` tells whether the name is made of token
/// characters (an empty name is).
std::size_t canonicalizeFieldName(std::span<char> line, bool& isToken);

/// Returns the canonical form of `name` (see canonicalizeName).
std::string canonicalName(std::string_view name);

/// ASCII case-insensitive equality.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

/// Token test: `token` occurs in `value`, ignoring case, delimited by the ends
/// of the value, a space, a comma or a tab.
bool hasToken(std::string_view value, std::string_view token);

/// Element test: one comma-separated part of `value`, with surrounding spaces
/// and tabs ignored, equals `element` ignoring case.
bool hasElement(std::string_view value, std::string_view element);

struct HeaderField {
  std::string_view name;   // canonical form where the name is a token
  std::string_view value;  // leading and trailing spaces and tabs removed
};

/// The fields of a request head in the order received. Views point into the
/// buffer that was parsed; they stay valid while that buffer is unchanged.
class HeaderList {
 public:
  void clear() { fields_.clear(); }
  void add(std::string_view name, std::string_view value) { fields_.push_back({name, value}); }
  std::span<const HeaderField> all() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t capacity() const { return fields_.capacity(); }

  /// The first value of the field `name` (canonical), or an empty view.
  std::string_view first(std::string_view name) const;

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace http_service

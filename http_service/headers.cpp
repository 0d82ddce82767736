// Header field names and values: the token character table, canonical names,
// the token and element tests, and the lookups of the ordered field list.
#include "http_service/headers.hpp"

#include <algorithm>
#include <array>

#include "http_service/text.hpp"

namespace http_service {
namespace {

// Classifies and normalizes header text through a 256-entry table built at compile time, and
// searches a field list by name. The name test and the canonicalizer index that table, while the
// list lookups compare names byte for byte, so both the stored name and the argument must already
// be in canonical spelling. Token and element tests on values ignore ASCII case instead.
constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr std::array<bool, 256> kTokenTable = makeTokenTable();

}  // namespace

bool isTokenChar(unsigned char c) { return kTokenTable[c]; }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!kTokenTable[static_cast<unsigned char>(c)]) return false;
  return true;
}

// Rewrites in place without changing the length, so offsets into the same buffer stay valid. A
// name with a non-token byte is left wholly untouched; otherwise "content-LENGTH" becomes
// "Content-Length".
void canonicalizeName(std::span<char> name) {
  for (char c : name)
    if (!kTokenTable[static_cast<unsigned char>(c)]) return;
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    // A hyphen makes the next letter start a new capitalized word.
    upper = c == '-';
  }
}

std::string canonicalName(std::string_view name) {
  std::string result(name);
  canonicalizeName(result);
  return result;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLowerAscii(a[i]) != toLowerAscii(b[i]))
      return false;
  return true;
}

bool hasToken(std::string_view value, std::string_view token) {
  // An empty token would match the empty piece between two delimiters.
  if (token.empty()) return false;
  std::size_t start = 0;
  // Runs one step past the last byte so the final piece is compared too; the size test comes first
  // to keep value[i] in range.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == ' ' || value[i] == ',' || value[i] == '\t') {
      if (equalsIgnoreCase(value.substr(start, i - start), token)) return true;
      start = i + 1;
    }
  }
  return false;
}

// Splits at commas only, so "close foo" has no element "close", though hasToken finds that token
// in it.
bool hasElement(std::string_view value, std::string_view element) {
  for (;;) {
    const std::size_t comma = value.find(',');
    if (equalsIgnoreCase(trimSpaceTab(value.substr(0, comma)), element)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// An absent field and one with an empty value both give an empty view; has() tells them apart.
std::string_view HeaderList::first(std::string_view name) const {
  for (const HeaderField& field : fields_)
    if (field.name == name) return field.value;
  return {};
}

bool HeaderList::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HeaderField& field) { return field.name == name; });
}

std::size_t HeaderList::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const HeaderField& field) { return field.name == name; }));
}

// Drops every field with this name, not just the first.
void HeaderList::remove(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& field) { return field.name == name; });
}

}  // namespace http_service

// Header field names and values: the token character table, canonical names,
// the token and element tests, and the lookups of the ordered field list.
#include "http_service/core/headers.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "http_service/core/text.hpp"

namespace http_service {
namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr std::array<bool, 256> kTokenTable = makeTokenTable();

// A name byte in its canonical case: [1] at the start of the name or after
// "-" (upper case), [0] elsewhere (lower case); 0 for a byte outside the
// token characters.
constexpr std::array<std::array<char, 256>, 2> makeCanonicalTable() {
  std::array<std::array<char, 256>, 2> table{};
  for (int c = 0; c < 256; ++c) {
    if (!kTokenTable[c]) continue;
    table[0][c] = toLowerAscii(static_cast<char>(c));
    table[1][c] = toUpperAscii(static_cast<char>(c));
  }
  return table;
}

constexpr std::array<std::array<char, 256>, 2> kCanonicalByte = makeCanonicalTable();

// Looks at `name` up to its first byte outside the token characters and
// returns that byte's index, or name.size(); `miscased` tells whether a byte
// before it is not in its canonical case. Most names arrive canonical, and
// then nothing needs writing.
std::size_t scanToken(std::span<const char> name, bool& miscased) {
  const char* const upper = kCanonicalByte[1].data();
  const char* const lower = kCanonicalByte[0].data();
  const char* p = name.data();
  const char* const end = p + name.size();
  unsigned char differs = 0;
  while (p != end) {
    // The first byte of a word is upper case.
    char want = upper[static_cast<unsigned char>(*p)];
    if (want == 0) break;
    differs |= static_cast<unsigned char>(want ^ *p);
    if (*p++ == '-') continue;
    // The rest of the word, up to and with its "-", is lower case.
    for (; p != end; ++p) {
      want = lower[static_cast<unsigned char>(*p)];
      if (want == 0) break;
      differs |= static_cast<unsigned char>(want ^ *p);
      if (*p == '-') break;
    }
    if (p == end || want == 0) break;
    ++p;  // past the "-": the next byte starts a word
  }
  miscased = differs != 0;
  return static_cast<std::size_t>(p - name.data());
}

// Rewrites a name of token characters in its canonical case.
void writeCanonical(std::span<char> name) {
  const char* row = kCanonicalByte[1].data();
  for (char& c : name) {
    c = row[static_cast<unsigned char>(c)];
    row = kCanonicalByte[c == '-'].data();
  }
}

}  // namespace

bool isTokenChar(unsigned char c) { return kTokenTable[c]; }

bool isToken(std::string_view s) { return !s.empty() && tokenPrefix(s) == s.size(); }

std::size_t tokenPrefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && kTokenTable[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

bool canonicalizeName(std::span<char> name) {
  bool miscased = false;
  if (scanToken(name, miscased) != name.size()) return false;
  if (miscased) writeCanonical(name);
  return true;
}

std::size_t canonicalizeFieldName(std::span<char> line, bool& isToken) {
  bool miscased = false;
  const std::size_t stop = scanToken(line, miscased);
  isToken = stop < line.size() && line[stop] == ':';
  if (isToken) {
    if (miscased) writeCanonical(line.first(stop));
    return stop;
  }
  if (stop == line.size()) return std::string_view::npos;
  const void* colon = std::memchr(line.data() + stop, ':', line.size() - stop);
  return colon == nullptr ? std::string_view::npos : static_cast<const char*>(colon) - line.data();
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
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == ' ' || value[i] == ',' || value[i] == '\t') {
      if (equalsIgnoreCase(value.substr(start, i - start), token)) return true;
      start = i + 1;
    }
  }
  return false;
}

bool hasElement(std::string_view value, std::string_view element) {
  for (;;) {
    const std::size_t comma = value.find(',');
    if (equalsIgnoreCase(trimSpaceTab(value.substr(0, comma)), element)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::string_view HeaderList::first(std::string_view name) const {
  for (const HeaderField& field : fields_)
    if (field.name == name) return field.value;
  return {};
}

}  // namespace http_service

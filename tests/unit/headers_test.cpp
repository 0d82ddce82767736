// Tests of the header name and value helpers and of the ordered field list.
#include "http_service/core/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace http_service {
namespace {

TEST(Headers, TokenCharactersAreExactlyTheListedOnes) {
  const std::string_view listed = "!#$%&'*+-.^_`|~";
  // The counter is an int because an unsigned char would wrap from 255 back to 0 and the loop
  // would not end.
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Byte 0 finds no match, since the view's length stops before the literal's closing NUL.
    const bool want = alnum || (listed.find(static_cast<char>(c)) != std::string_view::npos);
    EXPECT_EQ(isTokenChar(static_cast<unsigned char>(c)), want) << "byte " << c;
  }
  EXPECT_TRUE(isToken("X-Custom_1"));
  EXPECT_FALSE(isToken(""));
  EXPECT_FALSE(isToken("Host "));
  EXPECT_FALSE(isToken("a:b"));
}

TEST(Headers, CanonicalNames) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-fOO-bar", "X-Foo-Bar"},
      {"-a", "-A"},
      {"a--b", "A--B"},
      {"1st-name", "1st-Name"},
      {"www-authenticate", "Www-Authenticate"},
      {"x_y", "X_y"},
      // A byte outside the token characters leaves the whole name as it is.
      {"bad name", "bad name"},
      {"Content-type ", "Content-type "},
      {"ab\xC3\xA9", "ab\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalName(c.in), c.want) << c.in;
    // canonicalName returns its result, while canonicalizeName rewrites its argument and reports
    // whether it was a token. Both must agree on the text: for "bad name" the call returns false
    // and the copy stays "bad name".
    std::string inPlace(c.in);
    EXPECT_EQ(canonicalizeName(inPlace), isToken(c.in)) << c.in;
    EXPECT_EQ(inPlace, c.want) << c.in;
  }
}

// The name of a field line ends at its first ":"; only a token name is rewritten.
TEST(Headers, FieldLineNames) {
  constexpr std::size_t kNoColon = std::string_view::npos;
  struct Case {
    std::string_view line;
    // The index of the first colon, and so the length of the name: 14 for "content-length: 5", 1
    // for "a:b:c".
    std::size_t size;
    // An empty name is reported as true, as in ": x", although isToken("") is false.
    bool token;
    std::string_view after;
  };
  const Case cases[] = {
      {"content-length: 5", 14, true, "Content-Length: 5"},
      {"Host:x", 4, true, "Host:x"},
      {"a:b:c", 1, true, "A:b:c"},
      {": x", 0, true, ": x"},
      {"bad name: x", 8, false, "bad name: x"},
      {"x-a(b): c", 6, false, "x-a(b): c"},
      {"no colon", kNoColon, false, "no colon"},
      {"nocolon", kNoColon, false, "nocolon"},
  };
  for (const Case& c : cases) {
    std::string line(c.line);
    // Starting from the opposite of the wanted value catches a call that finds a colon but leaves
    // the flag unwritten. Without a colon the flag is not looked at.
    bool token = !c.token;
    EXPECT_EQ(canonicalizeFieldName(line, token), c.size) << c.line;
    if (c.size != kNoColon) {
      EXPECT_EQ(token, c.token) << c.line;
    }
    EXPECT_EQ(line, c.after) << c.line;
  }
}

TEST(Headers, EqualsIgnoreCaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(equalsIgnoreCase("Keep-Alive", "keep-ALIVE"));
  EXPECT_FALSE(equalsIgnoreCase("close", "closed"));
  // '@' and '`' differ from a letter by the case bit, yet are not letters.
  EXPECT_FALSE(equalsIgnoreCase("@", "`"));
  EXPECT_FALSE(equalsIgnoreCase("[", "{"));
}

// Spaces, tabs and commas all separate tokens, but ";" does not, so "close;q=1" is one longer
// token. An empty token is not found even between two commas.
TEST(Headers, TokenTest) {
  struct Case {
    std::string_view value, token;
    bool want;
  };
  const Case cases[] = {
      {"close", "close", true},
      {"CLOSE", "close", true},
      {"keep-alive, close", "close", true},
      {"foo close", "close", true},
      {"foo\tclose,bar", "close", true},
      {",close,", "close", true},
      {"closed", "close", false},
      {"enclose", "close", false},
      {"close;q=1", "close", false},
      {"", "close", false},
      {"a,,b", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasToken(c.value, c.token), c.want) << c.value << " / " << c.token;
}

// Stricter than hasToken: "foo close" holds the token "close" but is a single element. Spaces and
// tabs are trimmed only at an element's ends.
TEST(Headers, ElementTest) {
  struct Case {
    std::string_view value, element;
    bool want;
  };
  const Case cases[] = {
      {"close", "close", true},
      {" Close\t", "close", true},
      {"keep-alive, CLOSE", "close", true},
      {"a,\t close \t,b", "close", true},
      // Only commas separate elements.
      {"foo close", "close", false},
      {"close;x", "close", false},
      {"", "close", false},
      {"keep-alive", "close", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasElement(c.value, c.element), c.want) << c.value << " / " << c.element;
}

TEST(HeaderList, FirstValueAndOrderKept) {
  HeaderList list;
  EXPECT_TRUE(list.empty());
  // A missing name yields an empty value, so first() alone cannot tell it from a field whose value
  // is empty.
  EXPECT_EQ(list.first("A"), "");
  list.add("A", "1");
  list.add("B", "2");
  list.add("A", "3");
  EXPECT_EQ(list.first("A"), "1");
  EXPECT_EQ(list.first("a"), "");  // lookups take canonical names
  // The size is asserted because the next check indexes the third entry.
  ASSERT_EQ(list.all().size(), 3u);
  EXPECT_EQ(list.all()[2].value, "3");
  list.clear();
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace http_service

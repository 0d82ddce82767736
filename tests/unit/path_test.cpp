// Unit tests for path cleaning, canonical paths, redirect targets, and the
// escaping used to build a redirect's Location and body.
#include "http_service/core/path.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace http_service {
namespace {

struct StringCase {
  std::string_view in;
  std::string_view want;
};

TEST(CanonicalPath, Table) {
  const StringCase cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"a/../..", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/../b", "/b"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/./", "/"},
      {"/.", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/.../", "/.../"},
      {"/..a/.b/a..", "/..a/.b/a.."},
      {"/a/b/", "/a/b/"},
      {"/a/b", "/a/b"},
      {"/a/../../b", "/b"},
      {"/a/b//", "/a/b/"},
      {"///a///b///", "/a/b/"},
      {"/a/./", "/a/"},
      {"/a/.", "/a"},
  };
  for (const StringCase& c : cases) EXPECT_EQ(canonicalPath(c.in), c.want) << "path: " << c.in;
}

// Relative paths: leading ".." segments cannot be removed and stay.
TEST(CleanPath, RelativeAndRooted) {
  const StringCase cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"../../a/b/../c", "../../a/c"},
      {"a//b/./c/", "a/b/c"},
      {"/", "/"},
      {"/../..", "/"},
      {"/a/b/", "/a/b"},
      {"/a/../b/../c/..", "/"},
  };
  for (const StringCase& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "path: " << c.in;
}

// Paths built from segments that stress the cleaner: dots, empty segments, and
// names that only look like dots.
TEST(CanonicalPath, IsIdempotentAndClean) {
  const std::string_view pieces[] = {"/", "//", ".", "..", "...", "a", "b.", ".c", "é", "%2F"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int n = 0; n < 20000; ++n) {
    std::string p;
    for (int k = length(rng); k > 0; --k) p += pieces[pick(rng)];
    const std::string once = canonicalPath(p);
    SCOPED_TRACE("path: " + p + " -> " + once);
    EXPECT_EQ(canonicalPath(once), once);
    // The one-pass test agrees with building the canonical form.
    EXPECT_EQ(isCanonicalPath(p), once == p);
    EXPECT_TRUE(isCanonicalPath(once));
    ASSERT_FALSE(once.empty());
    EXPECT_EQ(once.front(), '/');
    EXPECT_EQ(once.find("//"), std::string::npos);
    EXPECT_EQ(once.find("/./"), std::string::npos);
    EXPECT_EQ(once.find("/../"), std::string::npos);
    EXPECT_FALSE(once.ends_with("/.") || once.ends_with("/.."));
    // A trailing slash survives exactly when the input had one and is not the root.
    if (once != "/") {
      EXPECT_EQ(once.back() == '/', p.ends_with('/')) << "trailing slash";
    }
  }
}

TEST(EscapePath, Table) {
  const StringCase cases[] = {
      {"", ""},
      {"/AZaz09-._~$&+,/:;=@", "/AZaz09-._~$&+,/:;=@"},
      {"/a b", "/a%20b"},
      {"/a?b", "/a%3Fb"},
      {"/100%", "/100%25"},
      {"/a#b", "/a%23b"},
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/!'()*[]", "/%21%27%28%29%2A%5B%5D"},
      {std::string_view("/\x00\x1F\x7F\xFF", 5), "/%00%1F%7F%FF"},
  };
  for (const StringCase& c : cases) EXPECT_EQ(escapePath(c.in), c.want) << "path: " << c.in;
}

struct RedirectCase {
  const char* name;
  Url url;
  std::string_view path;
  std::string_view want;
};

Url originForm(std::string_view rawQuery = {}, bool forceQuery = false) {
  Url url;
  url.path = "/unused/..";
  url.rawQuery = rawQuery;
  url.forceQuery = forceQuery;
  return url;
}

Url absoluteForm(std::string scheme, std::string host, std::string_view rawQuery = {}) {
  Url url;
  url.scheme = std::move(scheme);
  url.host = std::move(host);
  url.hasAuthority = true;
  url.rawQuery = rawQuery;
  return url;
}

// A scheme followed by a path without "//", as in "mailto:x".
Url schemeOnly(std::string scheme, std::string_view rawQuery = {}) {
  Url url;
  url.scheme = std::move(scheme);
  url.rawQuery = rawQuery;
  return url;
}

TEST(RedirectUrl, Table) {
  Url forced = absoluteForm("http", "h");
  forced.forceQuery = true;

  const RedirectCase cases[] = {
      {"origin form", originForm(), "/b", "/b"},
      {"origin form with query", originForm("q=1&r=%20"), "/b", "/b?q=1&r=%20"},
      {"bare ?", originForm({}, true), "/b/", "/b/?"},
      {"query with high bytes kept raw", originForm("x=\xC3\xA9"), "/", "/?x=\xC3\xA9"},
      {"escaped path", originForm("k"), "/a b/?/%/#/caf\xC3\xA9", "/a%20b/%3F/%25/%23/caf%C3%A9?k"},
      {"absolute form, empty path", absoluteForm("http", "example.com"), "/", "http://example.com/"},
      {"host with port and query", absoluteForm("http", "example.com:8081", "a=1"), "/x", "http://example.com:8081/x?a=1"},
      {"empty authority keeps //", absoluteForm("http", ""), "/b", "http:///b"},
      {"host with % and high bytes", absoluteForm("http", "ex%am\xC3\xA9.com"), "/", "http://ex%25am%C3%A9.com/"},
      {"forced empty query", forced, "/", "http://h/?"},
      {"host without scheme", absoluteForm("", "h"), "/a", "//h/a"},
      {"scheme without //", schemeOnly("h"), "/p", "h:/p"},
      {"scheme without // and a query", schemeOnly("mailto", "y"), "/x", "mailto:/x?y"},
      {"scheme without // and an escaped path", schemeOnly("urn"), "/a:b c", "urn:/a:b%20c"},
  };
  for (const RedirectCase& c : cases) EXPECT_EQ(redirectUrl(c.url, c.path), c.want) << c.name;
}

// From the request target to the redirect target, through the target parser, for
// every shape of URL. A client that follows the redirect must land on a
// canonical path, or it would be redirected again and again.
TEST(RedirectUrl, FromRequestTargets) {
  const StringCase cases[] = {
      // Origin form
      {"/a/../b?q=1", "/b?q=1"},
      {"//x/./y", "/x/y"},
      // A scheme with "//" keeps its authority; a userinfo is left out.
      {"HTTP://Example.com:8080/a/./b/../c?x", "http://Example.com:8080/a/c?x"},
      {"https://u:p@example.com/a/../b", "https://example.com/b"},
      {"http://@h", "http://h/"},
      // A scheme without "//": the rest is the path, made canonical.
      {"h:p", "h:/p"},
      {"h:", "h:/"},
      {"h:?q", "h:/?q"},
      {"example.com:443/a/../b", "example.com:/443/b"},
      {"mailto:x?y", "mailto:/x?y"},
      {"urn:a:b", "urn:/a:b"},
      {"h:a%20b/../c/", "h:/c/"},
      {"h:/a//b", "h:/a/b"},
      // A scheme with an empty authority keeps its "//".
      {"http:///a/../b", "http:///b"},
      {"http://", "http:///"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.in);
    Url url;
    ASSERT_TRUE(parseTarget("GET", c.in, url));
    ASSERT_FALSE(isCanonicalPath(url.path)) << "not redirected: " << url.path;
    const std::string location = redirectUrl(url, canonicalPath(url.path));
    EXPECT_EQ(location, c.want);

    Url followed;
    ASSERT_TRUE(parseTarget("GET", location, followed));
    EXPECT_TRUE(isCanonicalPath(followed.path)) << "redirected again: " << followed.path;
  }
}

TEST(HexEscapeNonAscii, Table) {
  const StringCase cases[] = {
      {"", ""},
      {"/b?q=1&%20", "/b?q=1&%20"},
      {"/?x=\xC3\xA9", "/?x=%c3%a9"},
      {"\x7F\x80\xFF", "\x7F%80%ff"},
      {std::string_view("\x00\xAB", 2), std::string_view("\x00%ab", 4)},
  };
  for (const StringCase& c : cases) EXPECT_EQ(hexEscapeNonAscii(c.in), c.want) << "url: " << c.in;
}

TEST(HtmlEscape, Table) {
  const StringCase cases[] = {
      {"", ""},
      {"/b?q=1", "/b?q=1"},
      {"/b?q=1&r=2", "/b?q=1&amp;r=2"},
      {"<a href=\"x\">'y'</a>", "&lt;a href=&#34;x&#34;&gt;&#39;y&#39;&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"\xC3\xA9%20", "\xC3\xA9%20"},
  };
  for (const StringCase& c : cases) EXPECT_EQ(htmlEscape(c.in), c.want) << "text: " << c.in;
}

}  // namespace
}  // namespace http_service

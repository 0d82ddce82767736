// Tests of the request target grammar: origin form, absolute form, "*", the
// CONNECT authority, and the URL each one gives.
#include "http_service/core/url.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace http_service {
namespace {

// Each row pairs a method and a raw request target with the verdict and the URL fields the parser
// must give. One loop runs the rows through parseTarget, compares the verdict first, and compares
// the fields only for targets that are accepted. A row names just what differs from an accepted
// GET with an empty URL, so a field left out is still checked, against its default. Initializers
// must follow the order of the members here, because designated initializers may not be reordered.
struct TargetCase {
  const char* name;
  // The method is part of the input because it changes the reading of the same target:
  // example.com:443 is an authority under CONNECT, but under lowercase connect it splits into
  // scheme example.com and path 443.
  std::string_view method = "GET";
  std::string_view target;
  // Refused rows set this to false and leave the URL fields alone, since those are not compared.
  bool ok = true;
  std::string_view scheme = "";
  std::string_view host = "";
  bool hasAuthority = false;
  // The path is expected decoded and the query raw. In /p?x=%20&y the query keeps its %20, and
  // /p?%zz is accepted although /%zz is refused.
  std::string_view path = "", query = "";
  bool forceQuery = false;
};

// The views point into string literals, so they stay valid for the whole run. A view made from a
// plain literal ends at the first zero byte, so a row with an embedded NUL would need an explicit
// length. Escapes are decoded once: in the zone row, %25en%300 becomes %en00, as %25 gives the
// percent sign, %30 gives 0, and the last 0 is literal.
const TargetCase kTargetCases[] = {
    // Origin form and "*"
    {.name = "root", .target = "/", .path = "/"},
    {.name = "star", .method = "OPTIONS", .target = "*", .path = "*"},
    {.name = "star on CONNECT", .method = "CONNECT", .target = "*", .path = "*"},
    {.name = "escapes decoded", .target = "/a%20b%2Fc%c3%A9", .path = "/a b/c\xC3\xA9"},
    {.name = "plus kept", .target = "/a+b", .path = "/a+b"},
    {.name = "query raw", .target = "/p?x=%20&y", .path = "/p", .query = "x=%20&y"},
    {.name = "lone question mark", .target = "/p?", .path = "/p", .forceQuery = true},
    {.name = "query ending in ?", .target = "/p??", .path = "/p", .query = "?"},
    {.name = "query with bad escape kept", .target = "/p?%zz", .path = "/p", .query = "%zz"},
    {.name = "double slash is a path", .target = "//x/y", .path = "//x/y"},
    {.name = "colon later in path", .target = "/a:b", .path = "/a:b"},
    // Absolute form
    {.name = "absolute", .target = "HTTP://Example.COM/a%41", .scheme = "http", .host = "Example.COM",
     .hasAuthority = true, .path = "/aA"},
    {.name = "empty path", .target = "http://h", .scheme = "http", .host = "h", .hasAuthority = true},
    {.name = "empty path with query", .target = "http://h?q", .scheme = "http", .host = "h",
     .hasAuthority = true, .query = "q"},
    {.name = "scheme with digits", .target = "a1+.-b://h/", .scheme = "a1+.-b", .host = "h",
     .hasAuthority = true, .path = "/"},
    // A userinfo is checked, then left out of the URL.
    {.name = "userinfo", .target = "http://u:p%41@h:80/p", .scheme = "http", .host = "h:80", .hasAuthority = true,
     .path = "/p"},
    {.name = "empty userinfo", .target = "http://@h/", .scheme = "http", .host = "h", .hasAuthority = true,
     .path = "/"},
    {.name = "empty port", .target = "http://h:/", .scheme = "http", .host = "h:", .hasAuthority = true,
     .path = "/"},
    {.name = "empty authority", .target = "http:///x", .scheme = "http", .hasAuthority = true, .path = "/x"},
    {.name = "ipv6 literal", .target = "http://[::1]:8080/", .scheme = "http", .host = "[::1]:8080",
     .hasAuthority = true, .path = "/"},
    {.name = "ipv6 zone", .target = "http://[fe80::1%25en%300]/", .scheme = "http", .host = "[fe80::1%en00]",
     .hasAuthority = true, .path = "/"},
    {.name = "zone may escape a space", .target = "http://[fe80::1%25a%20b]/", .scheme = "http",
     .host = "[fe80::1%a b]", .hasAuthority = true, .path = "/"},
    {.name = "host escapes high bytes", .target = "http://h%C3%A9/", .scheme = "http", .host = "h\xC3\xA9",
     .hasAuthority = true, .path = "/"},
    {.name = "host escapes percent", .target = "http://h%25/", .scheme = "http", .host = "h%",
     .hasAuthority = true, .path = "/"},
    {.name = "host sub-delims", .target = "http://a!$&'()*+,;=<>\"_~.-/", .scheme = "http",
     .host = "a!$&'()*+,;=<>\"_~.-", .hasAuthority = true, .path = "/"},
    // A scheme without "//": the rest up to the query is the path, decoded.
    {.name = "scheme, unrooted path", .target = "mailto:a@b", .scheme = "mailto", .path = "a@b"},
    {.name = "scheme, path with colons", .target = "urn:a:b", .scheme = "urn", .path = "a:b"},
    {.name = "scheme, path and query", .target = "urn:x?y", .scheme = "urn", .path = "x", .query = "y"},
    {.name = "scheme, escaped path", .target = "H:a%20b/../c", .scheme = "h", .path = "a b/../c"},
    {.name = "scheme, rooted path", .target = "h:/a//b", .scheme = "h", .path = "/a//b"},
    {.name = "scheme alone", .target = "http:", .scheme = "http"},
    // CONNECT authority form
    {.name = "connect authority", .method = "CONNECT", .target = "example.com:443", .host = "example.com:443",
     .hasAuthority = true},
    {.name = "connect authority with path", .method = "CONNECT", .target = "example.com:443/x?q",
     .host = "example.com:443", .hasAuthority = true, .path = "/x", .query = "q"},
    {.name = "connect origin form", .method = "CONNECT", .target = "/x", .path = "/x"},
    {.name = "authority form is for CONNECT exactly", .method = "connect", .target = "example.com:443",
     .scheme = "example.com", .path = "443"},
    {.name = "connect bad port", .method = "CONNECT", .target = "example.com:44x", .ok = false},
    // Refused targets
    {.name = "relative path", .target = "a/b", .ok = false},
    {.name = "leading digit is no scheme", .target = "1http://h/", .ok = false},
    {.name = "colon first", .target = ":x", .ok = false},
    {.name = "bad escape", .target = "/%zz", .ok = false},
    {.name = "short escape", .target = "/a%4", .ok = false},
    {.name = "escape at end", .target = "/a%", .ok = false},
    {.name = "control byte", .target = "/a\x01", .ok = false},
    {.name = "tab", .target = "/a\tb", .ok = false},
    {.name = "DEL", .target = "/a\x7f", .ok = false},
    {.name = "bad port", .target = "http://h:8x/", .ok = false},
    {.name = "port after last colon", .target = "http://h:80:x/", .ok = false},
    {.name = "ipv6 without bracket", .target = "http://[::1/", .ok = false},
    {.name = "ipv6 junk after bracket", .target = "http://[::1]x/", .ok = false},
    {.name = "ipv6 bad port", .target = "http://[::1]:a/", .ok = false},
    {.name = "host escapes ascii", .target = "http://h%41/", .ok = false},
    {.name = "host raw brace", .target = "http://a{b/", .ok = false},
    {.name = "host bad escape", .target = "http://h%4/", .ok = false},
    {.name = "zone escapes newline", .target = "http://[fe80::1%25a%0A]/", .ok = false},
    {.name = "ascii escape before zone", .target = "http://[fe%3A80::1%25en0]/", .ok = false},
    {.name = "userinfo bad byte", .target = "http://u^@h/", .ok = false},
    {.name = "userinfo bad escape", .target = "http://u%4@h/", .ok = false},
    {.name = "path bad escape after authority", .target = "http://h/%g0", .ok = false},
    {.name = "path bad escape after a scheme", .target = "h:a%g0", .ok = false},
};

TEST(ParseTarget, Table) {
  for (const TargetCase& c : kTargetCases) {
    // Names the row in every failure below, as the loop's assertions share the same lines.
    SCOPED_TRACE(c.name);
    // A new Url for each row, so nothing left by an earlier target can satisfy or spoil a later
    // comparison.
    Url url;
    // A wrong verdict ends the whole test, so later rows do not run; a wrong field below fails its
    // row and lets the loop go on.
    ASSERT_EQ(parseTarget(c.method, c.target, url), c.ok);
    // After a refusal the contents of url are left unchecked, so this table promises nothing about
    // them.
    if (!c.ok) continue;
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.hasAuthority, c.hasAuthority);
    // Compared without any cleaning: //x/y keeps both slashes and a%20b/../c stays "a b/../c".
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.rawQuery, c.query);
    EXPECT_EQ(url.forceQuery, c.forceQuery);
  }
}

}  // namespace
}  // namespace http_service

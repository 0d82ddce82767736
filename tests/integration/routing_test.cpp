// Request routing against an in-process server: raw request bytes in, exact
// response bytes out (Date masked), and which requests reached the handler
// and with what path. The handler is the echo behind a recorder, so a POST
// that reaches it also shows in the response.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_server.hpp"
#include "support/rows.hpp"

using test_support::After;
using test_support::kEmpty200;
using test_support::maskDate;
using test_support::RawClient;
using test_support::RecordingServer;
using test_support::runRows;

namespace {

// A GET redirect: the Location value and the href of the anchor body, which
// differ in how they escape.
std::string movedGet(const std::string& location, const std::string& href) {
  // The fixed markup is 35 bytes, so the href "/b?q=1" (6 bytes) gives 41, the Content-Length that
  // the first row spells out by hand. The caller passes href already escaped for HTML: a quote has
  // to arrive as &#34;, because a raw one would end the attribute early.
  std::string body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
  // Header order is part of the expectation, since replies are compared as exact bytes. Location
  // goes in as given, with its own escaping: for the query with raw high bytes it holds %c3%a9 and
  // a plain &, while the href keeps the two raw bytes and turns & into &amp;. The length is
  // counted from the finished body, so escapes in the href are included. DATE is what maskDate
  // leaves for a well-formed date; a malformed one becomes BAD-DATE and fails the comparison.
  return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location +
         "\r\nDate: DATE\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Shared by the three OPTIONS * rows whose body is absent or small. Content-Length comes before
// Date here, the reverse of the redirects and the echo replies, so this can't be built from the
// same pieces. The row with the oversized body spells out its own reply because that one also
// carries Connection: close.
const std::string kOptionsReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n";

// Each row on a new connection: the exact reply and the handler's calls, then
// whether the connection still carries a request or how it is closed.
TEST(Routing, ExactResponses) {
  // One server takes all the rows in turn, so state left behind by one row, such as a recorded
  // call, would show up in a later one.
  RecordingServer server;
  // A path is judged after decoding: /a%2F..%2Fb becomes /a/../b and is redirected to /b, while
  // /a%2Fb becomes /a/b, which is already canonical and reaches the handler. The query takes no
  // part in that and is carried over unchanged except for escaping. Only GET gets the anchor body;
  // HEAD has the same headers without Content-Length, and POST and PUT get an empty body and no
  // Content-Type. After::Open on a redirect with a request body also shows that the body was
  // consumed, or its bytes would be taken for the next request.
  runRows(
      {
          // Redirects to the canonical path.
          {"GET dot-dot with a query", "GET /a/../b?q=1 HTTP/1.1\r\nHost: a\r\n\r\n",
           "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b?q=1\r\n"
           "Date: DATE\r\nContent-Length: 41\r\n\r\n<a href=\"/b?q=1\">Moved Permanently</a>.\n\n",
           After::Open},
          {"HEAD dot-dot has no body", "HEAD /a/../b?q=1 HTTP/1.1\r\nHost: a\r\n\r\n",
           "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b?q=1\r\n"
           "Date: DATE\r\n\r\n",
           After::Open, 1, false, true},
          {"POST double slash: no echo, body dropped",
           "POST /a//b HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
           "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Open},
          {"PUT chunked redirect: body dropped",
           "PUT /./x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
           "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Open},
          {"encoded slashes are cleaned after decoding", "GET /a%2F..%2Fb HTTP/1.1\r\nHost: a\r\n\r\n",
           movedGet("/b", "/b"), After::Open},
          {"absolute form with an empty path", "GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n",
           movedGet("http://example.com/", "http://example.com/"), After::Open},
          {"absolute form keeps scheme and host",
           "GET HTTP://example.com:8080/a/./b/../c?x=1 HTTP/1.1\r\nHost: other\r\n\r\n",
           movedGet("http://example.com:8080/a/c?x=1", "http://example.com:8080/a/c?x=1"), After::Open},
          // A scheme without "//" is followed by the path, which is made canonical.
          {"scheme and an unrooted path", "GET h:p HTTP/1.1\r\nHost: example.com\r\n\r\n", movedGet("h:/p", "h:/p"),
           After::Open},
          {"a host and port read as scheme and path",
           "GET example.com:443/a/../b HTTP/1.1\r\nHost: example.com\r\n\r\n",
           movedGet("example.com:/443/b", "example.com:/443/b"), After::Open},
          {"scheme, path and query", "GET mailto:x?y HTTP/1.1\r\nHost: example.com\r\n\r\n",
           movedGet("mailto:/x?y", "mailto:/x?y"), After::Open},
          {"colons in the path after a scheme", "GET urn:a:b HTTP/1.1\r\nHost: example.com\r\n\r\n",
           movedGet("urn:/a:b", "urn:/a:b"), After::Open},
          {"scheme alone gets the root and no //", "GET h: HTTP/1.1\r\nHost: example.com\r\n\r\n",
           movedGet("h:/", "h:/"), After::Open},
          {"an empty authority keeps its //", "GET http:///a/../b HTTP/1.1\r\nHost: example.com\r\n\r\n",
           movedGet("http:///b", "http:///b"), After::Open},
          {"userinfo is left out", "GET https://u:p@example.com/a/../b HTTP/1.1\r\nHost: example.com\r\n\r\n",
           movedGet("https://example.com/b", "https://example.com/b"), After::Open},
          {"path bytes escaped in Location",
           "GET /a%20b%3F/./%25%23c%C3%A9/$&+,;=:@~ HTTP/1.1\r\nHost: a\r\n\r\n",
           movedGet("/a%20b%3F/%25%23c%C3%A9/$&+,;=:@~", "/a%20b%3F/%25%23c%C3%A9/$&amp;+,;=:@~"), After::Open},
          {"raw high bytes in the query", "GET /a/../b?q=\xC3\xA9&r=%C3%A9 HTTP/1.1\r\nHost: a\r\n\r\n",
           movedGet("/b?q=%c3%a9&r=%C3%A9", "/b?q=\xC3\xA9&amp;r=%C3%A9"), After::Open},
          {"a bare question mark is kept", "GET /./b? HTTP/1.1\r\nHost: a\r\n\r\n", movedGet("/b?", "/b?"),
           After::Open},
          {"html escaping in the body", "GET /a/../b?x=1&y=<i>&z=\"'\" HTTP/1.1\r\nHost: a\r\n\r\n",
           movedGet("/b?x=1&y=<i>&z=\"'\"", "/b?x=1&amp;y=&lt;i&gt;&amp;z=&#34;&#39;&#34;"), After::Open},

          // Canonical paths reach the handler.
          {.name = "trailing slash is canonical",
           .request = "POST /a/b/ HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi",
           .response = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\n\r\nhi",
           .after = After::Open,
           .handled = {"POST /a/b/"}},
          {.name = "an encoded slash in a canonical path",
           .request = "POST /a%2Fb HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx",
           .response = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 1\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\n\r\nx",
           .after = After::Open,
           .handled = {"POST /a/b"}},
          {.name = "absolute form with a canonical path",
           .request = "POST http://example.com/x?y HTTP/1.1\r\nHost: example.com\r\nContent-Length: 2\r\n\r\nok",
           .response = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\n\r\nok",
           .after = After::Open,
           .handled = {"POST /x"}},
          {.name = "a bare question mark on a canonical path",
           .request = "GET /b? HTTP/1.1\r\nHost: a\r\n\r\n",
           .response = kEmpty200,
           .after = After::Open,
           .handled = {"GET /b"}},

          // The target "*".
          {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", kOptionsReply, After::Open},
          {"OPTIONS * with a small body",
           "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789", kOptionsReply, After::Open},
          {"OPTIONS * with a chunked body",
           "OPTIONS * HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
           kOptionsReply, After::Open},
          // A body over the limit is not read to its end: the client, with
          // bytes still unread by the server, gets the whole reply and the
          // half-close rather than a reset.
          {"OPTIONS * with a body over the limit",
           "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'o'),
           "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n",
           After::ClosedGracefully},
          {.name = "OPTIONS on a path reaches the handler",
           .request = "OPTIONS /x HTTP/1.1\r\nHost: a\r\n\r\n",
           .response = kEmpty200,
           .after = After::Open,
           .handled = {"OPTIONS /x"}},
          {"GET * on HTTP/1.1", "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
           "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Closed},
          {"GET * on HTTP/1.0", "GET * HTTP/1.0\r\n\r\n",
           "HTTP/1.0 400 Bad Request\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Closed},
          {"POST * is not echoed", "POST * HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi",
           "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Closed},

          // CONNECT is looked up without canonicalising.
          {"CONNECT to an authority", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
           "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
           "Date: DATE\r\nContent-Length: 19\r\n\r\n404 page not found\n",
           After::Open},
          {.name = "CONNECT to a non-canonical path",
           .request = "CONNECT /a/../b HTTP/1.1\r\nHost: a\r\n\r\n",
           .response = kEmpty200,
           .after = After::Open,
           .handled = {"CONNECT /a/../b"}},
          {.name = "CONNECT to an authority and a path",
           .request = "CONNECT example.com:443/x HTTP/1.1\r\n\r\n",
           .response = kEmpty200,
           .after = After::Open,
           .handled = {"CONNECT /x"}},
      },
      server);
}

// Pipelined behind a POST redirect, the next request is read right after the
// dropped body: the redirect consumed exactly the declared bytes.
TEST(Routing, PipelinedAfterPostRedirect) {
  // A server of its own, so the call list checked at the end holds nothing from the table of rows
  // above.
  RecordingServer server;
  // Both requests must share this one connection: only then can a wrongly measured body of the
  // first damage the second.
  RawClient client = server.connect();
  // Sending both requests in one call puts the second right behind "abc" in the byte stream. If
  // the server dropped only two body bytes, the next request line would start with "cPOST"; if it
  // dropped four, it would start with "OST". Either way the second reply would no longer be the
  // expected echo.
  ASSERT_TRUE(client.send("POST /a/./b HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
                          "POST /a/b HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"));
  // The Content-Length of 0 tells the client where this reply ends, so bytes of the second reply
  // that arrived with it stay buffered for the next read. There is no anchor body because the
  // method is POST.
  EXPECT_EQ(maskDate(client.readResponse().bytes),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
  // The echoed "xyz" shows that the handler was given the second body alone, with nothing left
  // over from "abc".
  EXPECT_EQ(maskDate(client.readResponse().bytes),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nxyz");
  // Just one call is recorded: the redirect was answered before the handler, although both
  // requests mean the same path once it is cleaned. Checked after the second reply has been read,
  // when the handler must already have run.
  EXPECT_EQ(server.takeCalls(), std::vector<std::string>{"POST /a/b"});
}

}  // namespace

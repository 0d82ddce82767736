// Request routing against an in-process server: raw request bytes in, exact
// response bytes out (Date masked), and which requests reached the handler
// and with what path. The handler is the echo behind a recorder, so a POST
// that reaches it also shows in the response.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http_service/router.hpp"
#include "serv/echo.hpp"
#include "support/test_server.hpp"

using namespace std::chrono_literals;
using test_support::maskDate;
using test_support::RawClient;
using test_support::TestServer;

namespace {

// The echo service with every handler call noted as "METHOD path", the path
// as the handler sees it (decoded, after routing).
class RecordingServer {
 public:
  RecordingServer() {
    router_.handle("/", [this](http_service::ResponseWriter& w, http_service::Request& r) {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::string(r.method()) + " " + r.url().path);
      }
      return httpHandler(w, r);
    });
    server_ = std::make_unique<TestServer>(router_, 2);
  }

  RawClient connect(const std::string& host = "127.0.0.1") const { return server_->connect(host); }

  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  http_service::Router router_;  // outlives the server
  std::unique_ptr<TestServer> server_;
};

// A GET redirect: the Location value and the href of the anchor body, which
// differ in how they escape.
std::string movedGet(const std::string& location, const std::string& href) {
  std::string body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
  return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location +
         "\r\nDate: DATE\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kEmpty200 = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n";
const std::string kOptionsReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n";

struct Row {
  const char* name;
  std::string request;
  std::string response;  // with Date masked
  std::string handled;   // the handler's call, "METHOD path"; empty when it must not run
  bool closes = false;   // the server closes the connection after the response
  bool headRequest = false;
};

std::vector<Row> rows() {
  return {
      // Redirects to the canonical path.
      {"GET dot-dot with a query", "GET /a/../b?q=1 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b?q=1\r\n"
       "Date: DATE\r\nContent-Length: 41\r\n\r\n<a href=\"/b?q=1\">Moved Permanently</a>.\n\n",
       ""},
      {"HEAD dot-dot has no body", "HEAD /a/../b?q=1 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b?q=1\r\n"
       "Date: DATE\r\n\r\n",
       "", false, true},
      {"POST double slash: no echo, body dropped",
       "POST /a//b HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", ""},
      {"PUT chunked redirect: body dropped",
       "PUT /./x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", ""},
      {"encoded slashes are cleaned after decoding", "GET /a%2F..%2Fb HTTP/1.1\r\nHost: a\r\n\r\n",
       movedGet("/b", "/b"), ""},
      {"absolute form with an empty path", "GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n",
       movedGet("http://example.com/", "http://example.com/"), ""},
      {"absolute form keeps scheme and host",
       "GET HTTP://example.com:8080/a/./b/../c?x=1 HTTP/1.1\r\nHost: other\r\n\r\n",
       movedGet("http://example.com:8080/a/c?x=1", "http://example.com:8080/a/c?x=1"), ""},
      // A scheme without "//" is followed by the path, which is made canonical.
      {"scheme and an unrooted path", "GET h:p HTTP/1.1\r\nHost: example.com\r\n\r\n", movedGet("h:/p", "h:/p"), ""},
      {"a host and port read as scheme and path", "GET example.com:443/a/../b HTTP/1.1\r\nHost: example.com\r\n\r\n",
       movedGet("example.com:/443/b", "example.com:/443/b"), ""},
      {"scheme, path and query", "GET mailto:x?y HTTP/1.1\r\nHost: example.com\r\n\r\n",
       movedGet("mailto:/x?y", "mailto:/x?y"), ""},
      {"colons in the path after a scheme", "GET urn:a:b HTTP/1.1\r\nHost: example.com\r\n\r\n",
       movedGet("urn:/a:b", "urn:/a:b"), ""},
      {"scheme alone gets the root and no //", "GET h: HTTP/1.1\r\nHost: example.com\r\n\r\n",
       movedGet("h:/", "h:/"), ""},
      {"an empty authority keeps its //", "GET http:///a/../b HTTP/1.1\r\nHost: example.com\r\n\r\n",
       movedGet("http:///b", "http:///b"), ""},
      {"userinfo is left out", "GET https://u:p@example.com/a/../b HTTP/1.1\r\nHost: example.com\r\n\r\n",
       movedGet("https://example.com/b", "https://example.com/b"), ""},
      {"path bytes escaped in Location", "GET /a%20b%3F/./%25%23c%C3%A9/$&+,;=:@~ HTTP/1.1\r\nHost: a\r\n\r\n",
       movedGet("/a%20b%3F/%25%23c%C3%A9/$&+,;=:@~", "/a%20b%3F/%25%23c%C3%A9/$&amp;+,;=:@~"), ""},
      {"raw high bytes in the query", "GET /a/../b?q=\xC3\xA9&r=%C3%A9 HTTP/1.1\r\nHost: a\r\n\r\n",
       movedGet("/b?q=%c3%a9&r=%C3%A9", "/b?q=\xC3\xA9&amp;r=%C3%A9"), ""},
      {"a bare question mark is kept", "GET /./b? HTTP/1.1\r\nHost: a\r\n\r\n", movedGet("/b?", "/b?"), ""},
      {"html escaping in the body", "GET /a/../b?x=1&y=<i>&z=\"'\" HTTP/1.1\r\nHost: a\r\n\r\n",
       movedGet("/b?x=1&y=<i>&z=\"'\"", "/b?x=1&amp;y=&lt;i&gt;&amp;z=&#34;&#39;&#34;"), ""},

      // Canonical paths reach the handler.
      {"trailing slash is canonical", "POST /a/b/ HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi",
       "POST /a/b/"},
      {"an encoded slash in a canonical path", "POST /a%2Fb HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx",
       "POST /a/b"},
      {"absolute form with a canonical path",
       "POST http://example.com/x?y HTTP/1.1\r\nHost: example.com\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok",
       "POST /x"},
      {"a bare question mark on a canonical path", "GET /b? HTTP/1.1\r\nHost: a\r\n\r\n", kEmpty200, "GET /b"},

      // The target "*".
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", kOptionsReply, ""},
      {"OPTIONS * with a small body", "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789",
       kOptionsReply, ""},
      {"OPTIONS * with a chunked body",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", kOptionsReply,
       ""},
      {"OPTIONS on a path reaches the handler", "OPTIONS /x HTTP/1.1\r\nHost: a\r\n\r\n", kEmpty200,
       "OPTIONS /x"},
      {"GET * on HTTP/1.1", "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", "", true},
      {"GET * on HTTP/1.0", "GET * HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", "", true},
      {"POST * is not echoed", "POST * HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", "", true},

      // CONNECT is looked up without canonicalising.
      {"CONNECT to an authority", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Date: DATE\r\nContent-Length: 19\r\n\r\n404 page not found\n",
       ""},
      {"CONNECT to a non-canonical path", "CONNECT /a/../b HTTP/1.1\r\nHost: a\r\n\r\n", kEmpty200,
       "CONNECT /a/../b"},
      {"CONNECT to an authority and a path", "CONNECT example.com:443/x HTTP/1.1\r\n\r\n", kEmpty200,
       "CONNECT /x"},
  };
}

// Sends each row on a new connection, checks the exact reply and whether the
// handler ran, then whether the connection is closed or still serves requests.
TEST(Routing, ExactResponses) {
  RecordingServer server;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    RawClient client = server.connect();
    ASSERT_TRUE(client.send(row.request));
    EXPECT_EQ(maskDate(client.readResponse(5s, row.headRequest).bytes), row.response);
    std::vector<std::string> want;
    if (!row.handled.empty()) want.push_back(row.handled);
    EXPECT_EQ(server.takeCalls(), want);
    if (row.closes) {
      EXPECT_FALSE(client.waitClosed(2s).timedOut);
    } else {
      ASSERT_TRUE(client.send("POST /again HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nagain"));
      EXPECT_EQ(maskDate(client.readResponse().bytes),
                "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-Type: text/plain; "
                "charset=utf-8\r\n\r\nagain");
      EXPECT_EQ(server.takeCalls(), std::vector<std::string>{"POST /again"});
    }
  }
}

// An OPTIONS * body over the limit is not read to its end: the reply says
// Connection: close, and the server half-closes at once so that the client,
// with bytes still unread by the server, gets the whole reply and then end of
// stream rather than a reset.
TEST(Routing, OptionsBodyOverLimitClosesGracefully) {
  RecordingServer server;
  RawClient client = server.connect();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'o')));
  EXPECT_EQ(maskDate(client.readResponse().bytes),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n");
  test_support::ReadResult closed = client.readUntilEof(2s);
  EXPECT_TRUE(closed.eof);
  EXPECT_FALSE(closed.reset);
  EXPECT_TRUE(closed.bytes.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_TRUE(server.takeCalls().empty());
}

// Pipelined behind a POST redirect, the next request is read right after the
// dropped body: the redirect consumed exactly the declared bytes.
TEST(Routing, PipelinedAfterPostRedirect) {
  RecordingServer server;
  RawClient client = server.connect();
  ASSERT_TRUE(client.send("POST /a/./b HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
                          "POST /a/b HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz"));
  EXPECT_EQ(maskDate(client.readResponse().bytes),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(maskDate(client.readResponse().bytes),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nxyz");
  EXPECT_EQ(server.takeCalls(), std::vector<std::string>{"POST /a/b"});
}

}  // namespace

// Response framing and persistence, end to end against an in-process server:
// raw request bytes in, exact response bytes out (the Date value checked for
// its form, then masked). Each combination of request, handler and unread
// body is decided in tests/unit/response_decision_test.cpp; these rows show
// the decisions on the wire and what the connection does after them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>


#include "support/rows.hpp"
#include "support/test_server.hpp"

using namespace std::chrono_literals;
using test_support::After;
using test_support::maskDate;
using test_support::post;
using test_support::RawClient;
using test_support::runRows;
using test_support::TestServer;

namespace {

// The two sides of a boundary: an HTTP/1.1 echo of 2048 bytes gets a Content-Length, one byte more
// switches it to chunked framing. The different letters keep the two bodies from being mistaken
// for each other in a failure.
const std::string k2048(2048, 'a');
const std::string k2049(2049, 'b');

// Each row on a new connection: the exact reply, then whether the connection
// still carries a request or how it is closed.
TEST(Framing, ExactResponses) {
  // The chunk size 801 in the 2049-byte row is hexadecimal: 8 * 256 + 1 = 2049. Under HTTP/1.0,
  // which has no chunked framing, the same body is ended by closing, even though the request asks
  // for keep-alive. The binary rows give the length 5 explicitly because their literal starts with
  // a zero byte and would otherwise become an empty string.
  runRows({
      {"empty POST", post(""), "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Open},
      {"one byte", post("x"),
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx",
       After::Open},
      {"2048 bytes fit the buffer", post(k2048),
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 2048\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           k2048,
       After::Open},
      {"2049 bytes are chunked", post(k2049),
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: "
       "chunked\r\n\r\n801\r\n" +
           k2049 + "\r\n0\r\n\r\n",
       After::Open},
      {"sniffed html", post("<html><b>x</b>"),
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 14\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
       "<html><b>x</b>",
       After::Open},
      {"binary bytes pass unchanged", post(std::string("\0\x01\x80\xff\n", 5)),
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-Type: application/octet-stream\r\n\r\n" +
           std::string("\0\x01\x80\xff\n", 5),
       After::Open},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: DATE\r\n\r\n", After::Open, 1, false,
       true},
      {"GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n",
       After::Open},
      {"PUT with a body", "PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Open},
      {"DELETE", "DELETE /x HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Open},
      {"lower-case post is not POST", "post / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Open},
      {"Connection: close", post("hello", "Connection: close\r\n"),
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\nhello",
       After::Closed},
      {"HTTP/1.0 keep-alive", post("hello", "Connection: keep-alive\r\n", "HTTP/1.0"),
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: keep-alive\r\n\r\nhello",
       After::Open},
      {"HTTP/1.0 long POST ends with the connection", post(k2049, "Connection: keep-alive\r\n", "HTTP/1.0"),
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + k2049, After::Closed},
      {"HTTP/1.1 minor 5 counts as 1.1", "GET / HTTP/1.5\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Open},
      {"unread small body is dropped", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" +
                                           std::string(1000, 'z'),
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Open},
      {"unread chunked body is dropped", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Open},
      {"unread broken chunked body closes", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", After::Closed},
      // A declared body too big to skip: the client, still sending it, gets
      // the whole response and the half-close rather than a reset.
      {"unread body too big to skip closes gracefully",
       "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + std::string(100000, 'x'),
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", After::ClosedGracefully},
  });
}

// Checks the framing by decoding it rather than by comparing the whole response, so the server may
// split the 1 MiB body into chunks of whatever sizes it likes.
TEST(Framing, LargeEchoIsChunkedWhole) {
  TestServer server;
  std::string body(1 << 20, '\0');
  // A repeating alphabet, so byte 27 is 'b': a piece that is lost, doubled or moved shifts the
  // letters after it unless the shift is a multiple of 26. Plain letters also keep the expected
  // type at text/plain.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  RawClient client = server.connect();
  ASSERT_TRUE(client.send(post(body)));
  std::string response = client.readResponse(10s).bytes;
  std::string head = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::size_t headEnd = response.find("\r\n\r\n");
  // Must stop the test here: `npos` + 4 wraps round to 3, and the decoding would start in the
  // middle of the status line.
  ASSERT_NE(headEnd, std::string::npos);
  ASSERT_EQ(maskDate(response.substr(0, headEnd + 4)), head);
  // Decode the chunks: every chunk size in lower-case hex, no empty chunk before the last.
  std::string decoded;
  // At the top of each pass `pos` stands on the first digit of a chunk size.
  std::size_t pos = headEnd + 4;
  for (;;) {
    std::size_t eol = response.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    std::string size = response.substr(pos, eol - pos);
    // Upper-case digits fail here, and so does a chunk extension, since `stoul` would accept the
    // first and silently ignore the second.
    ASSERT_EQ(size.find_first_not_of("0123456789abcdef"), std::string::npos) << size;
    std::size_t n = std::stoul(size, nullptr, 16);
    pos = eol + 2;
    if (n == 0) {
      // Only the final CRLF may follow the zero size, so trailers and surplus bytes fail. An empty
      // chunk sent too early also ends up here, with the remaining chunks still behind it.
      EXPECT_EQ(response.substr(pos), "\r\n");
      break;
    }
    // `substr` returns less than `n` bytes when the response is cut short; the check for the CRLF
    // after the data then cannot pass.
    decoded += response.substr(pos, n);
    pos += n;
    ASSERT_EQ(response.substr(pos, 2), "\r\n");
    pos += 2;
  }
  EXPECT_EQ(decoded, body);
}

TEST(Framing, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server;
  RawClient client = server.connect();
  // All three requests leave in one send, so the server can find the next request directly behind
  // a body. Reading one byte too many or too few of "one" would spoil the GET that follows. The
  // replies have lengths 3, 0 and 5, which makes a swapped order visible.
  ASSERT_TRUE(client.send(post("one") + "GET / HTTP/1.1\r\nHost: a\r\n\r\n" + post("three")));
  // Each read must return a single response and keep any bytes behind it for the next call, as
  // several replies may arrive together.
  EXPECT_EQ(maskDate(client.readResponse().bytes),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\none");
  EXPECT_EQ(maskDate(client.readResponse().bytes), "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(maskDate(client.readResponse().bytes),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nthree");
}

TEST(Framing, IdleConnectionStaysOpenWhileOthersAreServed) {
  TestServer server;
  // Connected before the others and silent until they are done. It uses the IPv6 loopback address,
  // so that listener is exercised too.
  RawClient idle = server.connect("::1");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(maskDate(server.roundTrip(post("hi"))),
              "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi");
  // Running into the timeout is the result wanted here: an end of stream or a reset would mean the
  // server had dropped the idle connection.
  test_support::ReadResult nothing = idle.readFor(300ms);
  EXPECT_TRUE(nothing.timedOut);
  // Checked separately from the timeout, because bytes nobody asked for could arrive before the
  // 300 ms are over.
  EXPECT_TRUE(nothing.bytes.empty());
  // Silence alone does not show that the connection is usable; an exact answer to its first
  // request does.
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(maskDate(idle.readResponse().bytes), "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace

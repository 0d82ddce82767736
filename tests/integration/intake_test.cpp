// Request intake end to end against an in-process server: the head allowance
// and its 431, the fixed 400 and 501 refusals, body framing, Expect, the
// HTTP/2 preface, pipelining and peers that half-close. Raw request bytes in,
// exact response bytes out (the Date value checked for its form, then
// masked), and whether the connection is closed or still usable afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/rows.hpp"
#include "support/socket_table.hpp"
#include "support/test_server.hpp"

using namespace std::chrono_literals;
using test_support::maskDate;
using test_support::RawClient;
using test_support::ReadResult;
using test_support::TestServer;
using test_support::After;
using test_support::echoed;
using test_support::echoedBody;
using test_support::kEmpty200;
using test_support::headOfSize;
using test_support::kGet;
using test_support::kHeadAllowance;
using test_support::kHeadTooLarge;
using test_support::post;
using test_support::Row;
using test_support::runRows;

namespace {

const std::string kHead200 = "HTTP/1.1 200 OK\r\nDate: DATE\r\n\r\n";
const std::string k417 = "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n";
const std::string kRouter400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n";

// A fixed refusal: the status text appears in the status line and again as the body.
std::string refusal(std::string_view status) {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  r += status;
  return r;
}
const std::string kBad = refusal("400 Bad Request");
std::string bad(std::string_view reason) { return refusal("400 Bad Request: " + std::string(reason)); }
const std::string k501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Unsupported transfer encoding";

TEST(Intake, PlainRefusalsCloseTheConnection) {
  runRows({
      {"one space in the request line", "GET /\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"no space in the request line", "GET\r\n\r\n", kBad, After::Closed},
      {"lower-case protocol name", "GET / http/1.1\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"two spaces give an empty target", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"method not a token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"control byte in the target", std::string("GET /a\x01") + "b HTTP/1.1\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"tab in the target", "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"DEL in the target", "GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"bad percent escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"cut-off percent escape", "GET /a%4 HTTP/1.1\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"bad port in an absolute target", "GET http://a:8x/ HTTP/1.1\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"bad port in a CONNECT authority", "CONNECT a:b HTTP/1.1\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"version without a dot", "GET / HTTP/1\r\nHost: a\r\n\r\n", kBad, After::Closed},
      {"field line without a colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", kBad, After::Closed},
      {"space before the first field line", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", kBad, After::Closed},
      {"unequal Content-Length lines", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       kBad, After::Closed},
      {"negative Content-Length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", kBad, After::Closed},
      {"hexadecimal Content-Length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\nhello", kBad,
       After::Closed},
      {"HEAD with Content-Length 3", "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", kBad, After::Closed},
      // The Content-Length rules hold even when chunked coding frames the body.
      {"unequal Content-Length lines beside chunked",
       "POST / HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n"
       "Content-Length: 6\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       kBad, After::Closed},
      {"HEAD with Content-Length 3 beside chunked",
       "HEAD / HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", kBad,
       After::Closed},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", kBad,
       After::Closed},
      {"Trailer names Content-Length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: X, content-length\r\n\r\n0\r\n\r\n", kBad,
       After::Closed},
      // The stray line ends the first request's successor, which fails as a request line.
      {"stray CRLF after a GET", kGet + "\r\n" + kGet, kEmpty200 + kBad, After::Closed, 2},
      {"part of a head, then end of stream", "GET / HTTP/1.1\r\nHost: a\r\n", kBad, After::Closed, 1, true},
      {"part of a request line, then end of stream", "GE", kBad, After::Closed, 1, true},
  });
}

TEST(Intake, ReasonedRefusalsCloseTheConnection) {
  runRows({
      {"unsupported version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", bad("unsupported protocol version"), After::Closed},
      {"version is checked before Host", "GET / HTTP/3.0\r\n\r\n", bad("unsupported protocol version"), After::Closed},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", bad("missing required Host header"), After::Closed},
      {"Host is checked before names", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", bad("missing required Host header"),
       After::Closed},
      // The status line says HTTP/1.1 whatever the request named.
      {"two Host lines, any case", "GET / HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", bad("too many Host headers"),
       After::Closed},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", bad("malformed Host header"), After::Closed},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", bad("malformed Host header"), After::Closed},
      {"invalid header name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", bad("invalid header name"),
       After::Closed},
      {"invalid header value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01" "b\r\n\r\n", bad("invalid header value"),
       After::Closed},
      {"DEL in a header value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", bad("invalid header value"),
       After::Closed},
      {"HTTP/2 preface with a field but no Host", "PRI * HTTP/2.0\r\nX: 1\r\n\r\n", bad("missing required Host header"),
       After::Closed},
      {"gzip, chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", k501,
       After::Closed},
      {"trailing comma in the coding list", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked,\r\n\r\n0\r\n\r\n",
       k501, After::Closed},
      // A front end that frames by the Content-Length would pass the second
      // request through hidden in the first one's body: it is refused.
      {"chunked and a vertical tab",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 68\r\nTransfer-Encoding: chunked\x0b\r\n\r\n0\r\n\r\n"
       "POST /smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nSMUGGLED",
       k501, After::Closed},
      {"a form feed and chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \x0c" "chunked\r\n\r\n0\r\n\r\n", k501, After::Closed},
  });
}

TEST(Intake, AcceptedHeadsAndBodyFraming) {
  runRows({
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", kEmpty200, After::Open},
      {"signed, zero-padded version", "GET / HTTP/+01.1\r\nHost: a\r\n\r\n", kEmpty200, After::Open},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", kEmpty200, After::Open},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n",
       After::Closed},
      {"bytes 0x80 and above in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: \xc3\xa9\xff\r\n\r\n", kEmpty200, After::Open},
      {"equal Content-Length lines", post("hello", "Content-Length: 5 \r\n"), echoed("hello"), After::Open},
      {"signed, zero-padded Content-Length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: +05\r\n\r\nhello",
       echoed("hello"), After::Open},
      {"empty Content-Length is no body", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", echoed(""),
       After::Open},
      {"identity ends the coding list",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity, gzip\r\nContent-Length: 5\r\n\r\nhello",
       echoed("hello"), After::Open},
      {"chunked wins over Content-Length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       echoed("abc"), After::Open},
      // Only the first Transfer-Encoding line is looked at; the others are dropped unread.
      {"a second coding line is ignored",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       echoed("abc"), After::Open},
      {"chunked on a second coding line frames nothing",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 5\r\n\r\nhello",
       echoed("hello"), After::Open},
      {"a line with an empty name is skipped", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", kEmpty200, After::Open},
      {"gzip on HTTP/1.0 is ignored",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\nhello",
       After::Open},
      {"chunked on HTTP/1.0 is ignored",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello",
       After::Closed},
      {"HEAD with Content-Length 0 twice", "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
       kHead200, After::Open, 1, false, true},
      // A HEAD body is always empty: what follows its head is the next request.
      {"HEAD announcing chunked", "HEAD / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + kGet,
       kHead200 + kEmpty200, After::Open, 2, false, true},
      {"stray CRLF after a POST is skipped", post("hi") + "\r\n" + kGet, echoed("hi") + kEmpty200, After::Open, 2},
      {"two stray CRLFs after a POST are skipped", post("hi") + "\r\n\r\n" + kGet, echoed("hi") + kEmpty200,
       After::Open, 2},
      {"bare LFs after a POST are skipped", post("hi") + "\n\n" + kGet, echoed("hi") + kEmpty200, After::Open, 2},
  });
}

TEST(Intake, HalfClosedPeers) {
  runRows({
      {"closed before the first byte: no reply", "", "", After::Closed, 1, true},
      {"half-close after a GET", kGet, kEmpty200, After::Closed, 1, true},
      {"half-close after a POST", post("hello"), echoed("hello"), After::Closed, 1, true},
      {"half-close after two pipelined requests", post("one") + kGet, echoed("one") + kEmpty200, After::Closed, 2, true},
      {"half-close after a POST and a stray CRLF", post("one") + "\r\n", echoed("one"), After::Closed, 1, true},
      {"half-close after a POST and part of a head", post("one") + "GET / HT", echoed("one") + kBad, After::Closed, 2,
       true},
  });
}

TEST(Intake, Expect) {
  runRows({
      {"unknown expectation", post("hello", "Expect: something\r\n"), k417, After::Closed},
      {"unknown expectation without a body", "GET / HTTP/1.1\r\nHost: a\r\nExpect: x\r\n\r\n", k417, After::Closed},
      {"unknown expectation on HTTP/1.0", "POST /echo HTTP/1.0\r\nExpect: x\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", After::Closed},
      // An interim response would come back from readResponse alone and fail these rows.
      {"100-continue on HTTP/1.0 sends nothing",
       "POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello",
       After::Closed},
      {"100-continue with an empty body sends nothing", post("", "Expect: 100-continue\r\n"), echoed(""), After::Open},
      {"only the first Expect counts, and an empty one is ignored", post("hello", "Expect:\r\nExpect: x\r\n"),
       echoed("hello"), After::Open},
      // The refusal abandons a body too big to skip, which the client may
      // still be sending.
      {"unknown expectation with a body too big to skip",
       "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: x\r\nContent-Length: 300000\r\n\r\n" + std::string(1000, 'b'),
       k417, After::ClosedGracefully},
  });
}

TEST(Intake, Http2Preface) {
  runRows({
      {"bare preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", kRouter400, After::Closed},
      {"PRI * HTTP/2.0 with a Host", "PRI * HTTP/2.0\r\nHost: a\r\n\r\n", kRouter400, After::Closed},
  });
}

// A head that takes exactly the allowance from the socket is served, with its
// body, which the allowance does not limit; the next request gets a fresh
// allowance. One byte more gets the 431, then the graceful close.
TEST(Intake, HeadAllowanceIsExact) {
  TestServer server;
  {
    RawClient client = server.connect();
    const std::string head =
        headOfSize("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n", kHeadAllowance);
    ASSERT_EQ(head.size(), kHeadAllowance);
    ASSERT_TRUE(client.send(head + "hello"));
    EXPECT_EQ(maskDate(client.readResponse(10s).bytes), echoed("hello"));
    expectAfter(client, After::Open);
  }
  {
    RawClient client = server.connect();
    ASSERT_TRUE(client.send(headOfSize("GET / HTTP/1.1\r\nHost: a\r\n", kHeadAllowance + 1)));
    ReadResult r = client.readResponse(10s);
    ASSERT_EQ(kHeadTooLarge.size(), 143u);
    EXPECT_EQ(r.bytes, kHeadTooLarge);
    ASSERT_TRUE(r.eof) << "no half-close after the 431";
    expectAfter(client, After::ClosedGracefully);
  }
}

// A head read whole that then fails one of the checks gets that check's 400
// however near the allowance it came, also when the read that completed it
// took body bytes along; only a head that failed to parse once the
// allowance was used up (its framing too) gets the 431.
TEST(Intake, ChecksNearTheAllowanceGetTheirOwnReply) {
  struct Case {
    const char* name;
    std::string prefix;
    std::string reply;           // within the allowance
    std::string replyAtTheEnd;   // when the head takes the whole allowance
  };
  const Case cases[] = {
      {"unsupported version", "GET / HTTP/2.0\r\nHost: a\r\n", bad("unsupported protocol version"), ""},
      {"missing Host", "GET / HTTP/1.1\r\n", bad("missing required Host header"), ""},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n", bad("too many Host headers"), ""},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a/b\r\n", bad("malformed Host header"), ""},
      {"invalid header name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n", bad("invalid header name"), ""},
      {"invalid header value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01" "b\r\n", bad("invalid header value"), ""},
      {"bad Content-Length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n", kBad, kHeadTooLarge},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n", k501, kHeadTooLarge},
  };
  TestServer server;
  for (const Case& c : cases) {
    struct Size {
      const char* name;
      std::size_t head;
      std::size_t after;  // bytes sent right after the head
    };
    for (Size size : {Size{"the whole allowance", kHeadAllowance, 0}, Size{"one byte less", kHeadAllowance - 1, 0},
                      Size{"with body bytes in its last read", kHeadAllowance - 100, 200}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + size.name);
      // Whether a read that took body bytes used the allowance up depends on
      // how the bytes arrived: only a head read whole is sure of its reply.
      if (size.after > 0 && !c.replyAtTheEnd.empty()) continue;
      RawClient client = server.connect();
      ASSERT_TRUE(client.send(headOfSize(c.prefix, size.head) + std::string(size.after, 'b')));
      const bool wholeAllowance = size.head == kHeadAllowance && !c.replyAtTheEnd.empty();
      const std::string& want = wholeAllowance ? c.replyAtTheEnd : c.reply;
      EXPECT_EQ(client.readResponse(10s).bytes, want);
      expectAfter(client, want == kHeadTooLarge ? After::ClosedGracefully : After::Closed);
    }
  }
}

// Bytes of the next head that arrived with an earlier request and sat in the
// read buffer while it was served do not count against that head's allowance.
TEST(Intake, BufferedPipelinedBytesDoNotCountAgainstTheNextHead) {
  TestServer server;
  const std::string prefix = "GET /b HTTP/1.1\r\nHost: a\r\nX-Early: " + std::string(3000, 'e') + "\r\n";
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra == 0 ? "exactly the allowance after the buffered bytes" : "one byte more");
    RawClient client = server.connect();
    // One small write: the server takes it in one read, the first request
    // together with the start of the second.
    ASSERT_TRUE(client.send(kGet + prefix));
    EXPECT_EQ(maskDate(client.readResponse().bytes), kEmpty200);
    const std::string rest = headOfSize(prefix, prefix.size() + kHeadAllowance + extra).substr(prefix.size());
    ASSERT_EQ(rest.size(), kHeadAllowance + extra);
    ASSERT_TRUE(client.send(rest));
    ReadResult r = client.readResponse(10s);
    if (extra == 0) {
      EXPECT_EQ(maskDate(r.bytes), kEmpty200);
      expectAfter(client, After::Open);
    } else {
      EXPECT_EQ(r.bytes, kHeadTooLarge);
    }
  }
}

// A refusal closes the connection while the client may still be sending:
// pipelined behind the refused request, or the rest of it. The client reads
// only once the server has ended its side, and still receives every byte of
// the responses before the refusal, the refusal, and the end of the stream.
// Closing with those bytes unread would reset the connection, and the
// client's system would throw away what it had not yet read.
TEST(Intake, RefusalWithBytesStillComingLosesNoResponse) {
  TestServer server;
  struct Case {
    const char* name;
    std::size_t echoed;
    std::string refused;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"a head that does not parse", 300'000, "BAD\r\n\r\n", kBad},
      {"an unsupported transfer coding", 2'000'000,
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", k501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.echoed, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    RawClient client = server.connect();
    ASSERT_TRUE(client.send(post(body) + c.refused + std::string(65536, 'x')));
    ASSERT_TRUE(test_support::awaitServerSideEnded(client, 10s)) << "the server never ended its side";
    ReadResult echo = client.readResponse(10s);
    EXPECT_EQ(echo.bytes.substr(0, echo.bytes.find("\r\n\r\n")).find("200 OK"), 9u) << echo.bytes.substr(0, 200);
    EXPECT_TRUE(echoedBody(echo.bytes) == body) << "the echo arrived cut: " << echo.bytes.size() << " bytes";
    EXPECT_EQ(client.readResponse(10s).bytes, c.reply);
    ReadResult rest = client.readUntilEof(10s);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_TRUE(rest.eof && !rest.reset) << "a reset instead of the end of the stream";
  }
}

// Every framing in one pipeline: each request's body ends exactly where its
// framing says, so the next request is read from the right byte.
std::string pipeline() {
  return post("hello") + "\r\n" + kGet + "HEAD / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
         "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz" + post(std::string(5000, 'q')) +
         "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
}

void expectPipelineAnswers(RawClient& client) {
  EXPECT_EQ(maskDate(client.readResponse().bytes), echoed("hello"));
  EXPECT_EQ(maskDate(client.readResponse().bytes), kEmpty200);
  EXPECT_EQ(maskDate(client.readResponse(5s, /*headRequest=*/true).bytes), kHead200);
  EXPECT_EQ(maskDate(client.readResponse().bytes), echoed("abcde"));
  EXPECT_EQ(maskDate(client.readResponse().bytes), kEmpty200);
  EXPECT_EQ(maskDate(client.readResponse().bytes),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
            "1388\r\n" + std::string(5000, 'q') + "\r\n0\r\n\r\n");
  EXPECT_EQ(maskDate(client.readResponse().bytes),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  expectAfter(client, After::Closed);
}

TEST(Intake, PipelinedRequestsInOneWriteAreAnsweredInOrder) {
  TestServer server;
  RawClient client = server.connect();
  ASSERT_TRUE(client.send(pipeline()));
  expectPipelineAnswers(client);
}

TEST(Intake, PipelinedRequestsOneByteAtATimeAreAnsweredInOrder) {
  TestServer server;
  RawClient client = server.connect();
  const std::string bytes = pipeline();
  for (char c : bytes) ASSERT_TRUE(client.send(std::string_view(&c, 1)));
  expectPipelineAnswers(client);
}

}  // namespace

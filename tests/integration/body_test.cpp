// The request body stream end to end against an in-process server: chunked
// bodies whole, broken and in pieces, declared lengths cut short, and the
// interim "100 Continue". The echo shows which bytes the stream delivered;
// the connection shows whether the framing was broken.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/rows.hpp"
#include "support/test_server.hpp"

using namespace std::chrono_literals;
using test_support::maskDate;
using test_support::RawClient;
using test_support::ReadResult;
using test_support::TestServer;
using test_support::After;
using test_support::chunkedPost;
using test_support::echoed;
using test_support::kEmpty200;
using test_support::kGet;
using test_support::runRows;

namespace {

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

const std::string kLongChunk(5000, 'L');

TEST(BodyStream, ChunkedBodies) {
  runRows({
      {"3 and 2 bytes", chunkedPost("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"), echoed("abcde"), After::Open},
      {"upper-case hex", chunkedPost("A\r\n0123456789\r\n0\r\n\r\n"), echoed("0123456789"), After::Open},
      {"extension is dropped", chunkedPost("5;name=value\r\nhello\r\n0;last\r\n\r\n"), echoed("hello"), After::Open},
      {"trailing spaces after the size", chunkedPost("5 \t\r\nhello\r\n0\r\n\r\n"), echoed("hello"), After::Open},
      {"bare LF after the size", chunkedPost("5\nhello\r\n0\n\r\n"), echoed("hello"), After::Open},
      {"16 digits", chunkedPost("0000000000000005\r\nhello\r\n0\r\n\r\n"), echoed("hello"), After::Open},
      {"empty size line ends the body", chunkedPost("\r\n\r\n"), echoed(""), After::Open},
      {"trailer fields", chunkedPost("5\r\nhello\r\n0\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n"), echoed("hello"),
       After::Open},
      {"size line of 4095 bytes", chunkedPost("5;" + std::string(4091, 'e') + "\r\nhello\r\n0\r\n\r\n"),
       echoed("hello"), After::Open},
      {"chunk larger than the read buffer", chunkedPost("1388\r\n" + kLongChunk + "\r\n3\r\nabc\r\n0\r\n\r\n"),
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
       "138b\r\n" + kLongChunk + "abc\r\n0\r\n\r\n",
       After::Open},
  });
}

// A broken body echoes what arrived before the break, and the connection is
// closed after the response because its framing can no longer be trusted.
TEST(BodyStream, BrokenChunkedBodies) {
  runRows({
      {"malformed second size line", chunkedPost("3\r\nabc\r\nzz\r\nde\r\n0\r\n\r\n"), echoed("abc", true),
       After::Closed},
      {"17 digits, all leading zeros", chunkedPost("00000000000000005\r\nhello\r\n0\r\n\r\n"), echoed("", true),
       After::Closed},
      {"space before the digits", chunkedPost(" 5\r\nhello\r\n0\r\n\r\n"), echoed("", true), After::Closed},
      {"no CRLF after the data", chunkedPost("3\r\nabcde\r\n0\r\n\r\n"), echoed("abc", true), After::Closed},
      {"size line of 4096 bytes", chunkedPost("5;" + std::string(4092, 'e') + "\r\nhello\r\n0\r\n\r\n"),
       echoed("", true), After::Closed},
      {"trailer line without a colon", chunkedPost("5\r\nhello\r\n0\r\nno colon\r\n\r\n"), echoed("hello", true),
       After::Closed},
      {"end of stream inside a chunk", chunkedPost("5\r\nhel"), echoed("hel", true), After::Closed, 1, true},
      {"end of stream inside the trailer", chunkedPost("5\r\nhello\r\n0\r\nX: 1\r\n"), echoed("hello", true),
       After::Closed, 1, true},
  });
}

// The stream ending early is not broken framing: the bytes that came are the
// echo, the response declares no close, and the server then finds the end.
TEST(BodyStream, DeclaredLengthCutShortByHalfClose) {
  runRows({
      {"10 declared, 4 sent", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabcd", echoed("abcd"),
       After::Closed, 1, true},
      {"10 declared, none sent", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n", echoed(""),
       After::Closed, 1, true},
  });
}

TEST(BodyStream, ChunkedBodyInManySmallWrites) {
  TestServer server;
  RawClient client = server.connect();
  ASSERT_TRUE(client.send(chunkedPost("")));
  const std::string body = "3\r\nabc\r\n1;x=y\r\nd\r\n10\r\n0123456789abcdef\r\n0\r\nX-T: 1\r\n\r\n";
  for (char c : body) ASSERT_TRUE(client.send(std::string_view(&c, 1)));
  EXPECT_EQ(maskDate(client.readResponse().bytes), echoed("abcd0123456789abcdef"));
  expectAfter(client, After::Open);
}

// The interim response is the server's first answer to a head that asks for
// it, before any body byte has been sent; the body then follows as usual.
TEST(BodyStream, ContinueComesBeforeTheBodyIsSent) {
  TestServer server;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    RawClient client = server.connect();
    ASSERT_TRUE(client.send(chunked ? chunkedPost("", "Expect: 100-continue\r\n")
                                    : "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n"));
    ReadResult interim = client.readExactly(kContinue.size(), 2s);
    EXPECT_EQ(interim.bytes, kContinue);
    ASSERT_FALSE(interim.timedOut) << "no interim response before the body";
    ASSERT_TRUE(client.send(chunked ? "5\r\nhello\r\n0\r\n\r\n" : "hello"));
    EXPECT_EQ(maskDate(client.readResponse().bytes), echoed("hello"));
    expectAfter(client, After::Open);
  }
}

TEST(BodyStream, ContinueWithTheBodyAlreadySent) {
  runRows({
      {"body with the head", "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       kContinue + echoed("hello"), After::Open, 2},
      {"token among others", "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: foo, 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       kContinue + echoed("hi"), After::Open, 2},
  });
}

// Nothing reads a GET body, so no interim response goes out, the answer does
// not wait for the body, and the connection closes because the client may
// still be about to send it.
TEST(BodyStream, GetWithContinueIsAnsweredWithoutItsBodyAndCloses) {
  TestServer server;
  RawClient client = server.connect();
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(maskDate(client.readResponse().bytes),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  client.send("hello");  // the server may already have closed; either way it must end the connection
  ReadResult rest = client.waitClosed(2s);
  EXPECT_FALSE(rest.timedOut) << "the connection stayed open";
  EXPECT_EQ(rest.bytes, "");
}

}  // namespace

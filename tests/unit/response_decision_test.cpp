// Tests of the response decision: request facts, handler fields, first block
// and unread body in; exact header bytes, framing and connection fate out.
#include "http_service/core/response_decision.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace http_service {
namespace {

// Each table row becomes one call to decideResponse, and the test compares the whole header text,
// the framing and the fate of the connection. Rows are built from two base requests, http11 and
// http10, with small changes laid on by with(). The date is passed in as a fixed value, so the
// expected bytes do not depend on the clock. Separate tests cover the question asked before the
// decision (mustSettleUnreadBody), the fate once the response has ended (fateAtEnd) and the fixed
// replies to request heads that are refused.
constexpr std::string_view kDate = "Tue, 15 Dec 2026 13:00:00 GMT";

// Relies on the defaults of RequestFacts: the rows built on it expect an HTTP/1.1 status line and,
// with nothing else changed, a connection that is reused.
RequestFacts http11() { return RequestFacts{}; }

// With keepAlive false the rows expect Close, and with true they expect Reuse as long as the end
// of the response can be told without closing.
RequestFacts http10(bool keepAlive = false) {
  RequestFacts facts;
  facts.version = Version{1, 0};
  facts.wants10KeepAlive = keepAlive;
  return facts;
}

// Takes the facts by value, so the base request is not changed and calls can nest:
// with(with(http11(), body), close) sets both flags. The plain function pointer accepts lambdas
// that capture nothing.
RequestFacts with(RequestFacts facts, void (*change)(RequestFacts&)) {
  change(facts);
  return facts;
}

// Rows fill this struct by position, so the order of members matters. The two neighbouring bools,
// continueBodyEnded and bodyTooLarge, would swap without a compile error.
struct Row {
  const char* name;
  RequestFacts request;
  // Added in this order, but expected sorted by name: the 404 row sets X-Content-Type-Options
  // first and expects Content-Type first. A field set here also replaces the automatic one of the
  // same name, as the row with its own Date and Content-Length shows.
  std::vector<std::pair<std::string, std::string>> fields;  // the handler's, as set
  int status = 200;
  // Decides whether the length is known. When true, the first block is the whole body and "hello"
  // gives Content-Length: 5. When false there is no length, so HTTP/1.1 goes chunked and HTTP/1.0
  // sends until close, even if keep-alive was asked for.
  bool handlerDone = true;
  // Source of both the automatic length and the sniffed type. Empty with a finished handler means
  // Content-Length: 0 and no Content-Type.
  std::string firstBlock;
  // What became of the request body the handler left unread. TooBig leads to CloseGracefully,
  // ClosedEarly and Failed to Close, but a request that closes anyway gets plain Close even with
  // TooBig.
  UnreadBody unread = UnreadBody::Settled;
  // Matters to the rows with continueLayer set: false closes the connection even though unread is
  // Settled, true lets it be reused.
  bool continueBodyEnded = false;
  // Turns the Close that a handler's own Connection: close would give into CloseGracefully; the
  // header bytes stay the same.
  bool bodyTooLarge = false;
  // Compared byte for byte, so it includes the order of fields and the blank line at the end.
  std::string header;  // "DATE" stands for kDate
  ResponseFraming framing;
  ConnectionFate fate;
};

// The search is case-sensitive, so in "Date: DATE" the field name stays and the value is replaced.
// Each pass searches from the start again, and the loop ends because kDate itself does not contain
// "DATE".
std::string expand(std::string text) {
  for (std::size_t at; (at = text.find("DATE")) != std::string::npos;) text.replace(at, 4, kDate);
  return text;
}

// First block for the rows where the handler is still running. Its size must not show up in the
// header, since more body may follow.
const std::string k2049(2049, 'a');

// Automatic fields are expected after the handler's, in the order Date, Content-Length,
// Content-Type, Connection, with Transfer-Encoding after the type when chunked. Neighbouring rows
// often differ in one input, so a failing pair points at the rule involved. In the CR and LF row
// each of the two bytes becomes its own space, hence two spaces in "one  two".
std::vector<Row> rows() {
  using F = ResponseFraming;
  using C = ConnectionFate;
  // A finished HEAD with nothing written gets neither length nor type, yet the connection can
  // stay, because the client expects no body to follow. This holds for HTTP/1.0 keep-alive too.
  auto head = [](RequestFacts& f) { f.headMethod = true; };
  // On HTTP/1.1 closing must be announced with Connection: close. Plain HTTP/1.0 closes by
  // default, so its rows expect no such line.
  auto close = [](RequestFacts& f) { f.wantsClose = true; };
  // Paired with the unread results that are not Settled, and with bodyTooLarge. Leftover body
  // bytes would otherwise be taken for the next request on the connection.
  auto body = [](RequestFacts& f) { f.bodyDeclared = true; };
  // Sets both flags, so the two rows using it differ in whether the body was read to its end.
  auto continued = [](RequestFacts& f) {
    f.bodyDeclared = true;
    f.continueLayer = true;
  };
  auto preface = [](RequestFacts& f) { f.isPreface = true; };
  return {
      {"small body: length and sniffed type", http11(), {}, 200, true, "hello", UnreadBody::Settled, false, false,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       F::Length, C::Reuse},
      {"empty body: length 0, no type", http11(), {}, 200, true, "", UnreadBody::Settled, false, false,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", F::Length, C::Reuse},
      {"HEAD: no length, no body", with(http11(), head), {}, 200, true, "", UnreadBody::Settled, false, false,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\n\r\n", F::NoBody, C::Reuse},
      {"handler still running: chunked", http11(), {}, 200, false, k2049, UnreadBody::Settled, false, false,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n",
       F::Chunked, C::Reuse},
      {"asks to close", with(http11(), close), {}, 200, true, "hello", UnreadBody::Settled, false, false,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n",
       F::Length, C::Close},
      {"asks to close, no body", with(http11(), close), {}, 200, true, "", UnreadBody::Settled, false, false,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", F::Length, C::Close},
      {"HTTP/1.0: closes without a Connection line", http10(), {}, 200, true, "hi", UnreadBody::Settled, false, false,
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       F::Length, C::Close},
      {"HTTP/1.0 without a body", http10(), {}, 200, true, "", UnreadBody::Settled, false, false,
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", F::Length, C::Close},
      {"HTTP/1.0 keep-alive with a length", http10(true), {}, 200, true, "hi", UnreadBody::Settled, false, false,
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\n",
       F::Length, C::Reuse},
      {"HTTP/1.0 keep-alive HEAD", with(http10(true), head), {}, 200, true, "", UnreadBody::Settled, false, false,
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nConnection: keep-alive\r\n\r\n", F::NoBody, C::Reuse},
      {"HTTP/1.0 keep-alive without a length: until close", http10(true), {}, 200, false, k2049,
       UnreadBody::Settled, false, false,
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", F::UntilClose, C::Close},
      {"unread body too big", with(http11(), body), {}, 200, true, "", UnreadBody::TooBig, false, false,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", F::Length,
       C::CloseGracefully},
      {"unread body too big on HTTP/1.0 keep-alive", with(http10(true), body), {}, 200, true, "",
       UnreadBody::TooBig, false, false,
       "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", F::Length,
       C::CloseGracefully},
      {"unread body closed early", with(http11(), body), {}, 200, true, "", UnreadBody::ClosedEarly, false, false,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", F::Length, C::Close},
      {"unread body failed", with(http11(), body), {}, 200, true, "", UnreadBody::Failed, false, false,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", F::Length, C::Close},
      {"unread body is not looked at when closing anyway", with(with(http11(), body), close), {}, 200, true, "",
       UnreadBody::TooBig, false, false,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", F::Length, C::Close},
      {"100-continue body not read to its end", with(http11(), continued), {}, 200, true, "", UnreadBody::Settled,
       false, false, "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", F::Length,
       C::Close},
      {"100-continue body read to its end", with(http11(), continued), {}, 200, true, "ok", UnreadBody::Settled,
       true, false,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       F::Length, C::Reuse},
      {"404: handler fields sorted, no sniffing", http11(),
       {{"X-Content-Type-Options", "nosniff"}, {"Content-Type", "text/plain; charset=utf-8"}}, 404, true,
       "404 page not found\n", UnreadBody::Settled, false, false,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Date: DATE\r\nContent-Length: 19\r\n\r\n",
       F::Length, C::Reuse},
      {"handler's Connection: close is the announcement", http11(), {{"Connection", "close"}}, 400, true, "",
       UnreadBody::Settled, false, false,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", F::Length,
       C::Close},
      {"handler's other Connection value is dropped when closing", with(http11(), close),
       {{"Connection", "keep-alive"}}, 200, true, "", UnreadBody::Settled, false, false,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", F::Length, C::Close},
      {"handler values: CR and LF become spaces, ends trimmed", http11(), {{"X-A", " \tone\r\ntwo \t"}}, 200, true,
       "", UnreadBody::Settled, false, false,
       "HTTP/1.1 200 OK\r\nX-A: one  two\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", F::Length, C::Reuse},
      {"handler's length and date replace the automatic ones", http11(),
       {{"Date", "then"}, {"Content-Length", "0"}}, 200, true, "", UnreadBody::Settled, false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: then\r\n\r\n", F::Length, C::Reuse},
      {"HTTP/2 preface: the reply closes", with(http11(), preface), {}, 200, true, "", UnreadBody::Settled, false,
       false, "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", F::Length,
       C::Close},
      {"handler gave the body up as too large", with(http11(), body), {{"Connection", "close"}}, 200, true, "",
       UnreadBody::Settled, false, true,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n", F::Length,
       C::CloseGracefully},
  };
}

TEST(ResponseDecision, HeaderFramingAndFate) {
  // The temporary vector lives until the loop ends, so row stays valid throughout. EXPECT checks
  // do not stop the loop, so one run reports all failing rows.
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // Fresh for each row, so fields of an earlier row cannot leak into this one.
    ResponseHeaders fields;
    for (const auto& [name, value] : row.fields) fields.add(name, value);
    ResponseInput in;
    in.request = row.request;
    in.status = row.status;
    // A pointer to the local above, which must stay alive until decideResponse has returned.
    in.fields = &fields;
    in.handlerDone = row.handlerDone;
    in.bodyTooLarge = row.bodyTooLarge;
    in.continueBodyEnded = row.continueBodyEnded;
    in.firstBlock = row.firstBlock;
    // Filled by decideResponse; a new buffer per row keeps the comparison to this row's bytes.
    ByteBuffer header;
    ResponseDecision decision = decideResponse(in, row.unread, kDate, header);
    EXPECT_EQ(header.view(), expand(row.header));
    EXPECT_EQ(decision.framing, row.framing);
    EXPECT_EQ(decision.fate, row.fate);
  }
}

// The same input is changed step by step, so each check depends on the assignments before it.
TEST(ResponseDecision, UnreadBodyIsSettledOnlyWhenTheConnectionWouldStay) {
  ResponseInput in;
  EXPECT_FALSE(mustSettleUnreadBody(in)) << "no body declared";
  in.request.bodyDeclared = true;
  EXPECT_TRUE(mustSettleUnreadBody(in));
  in.request.wantsClose = true;
  EXPECT_FALSE(mustSettleUnreadBody(in)) << "closing anyway";
  // Replaces the whole request, which also clears wantsClose and bodyDeclared; the body has to be
  // declared again.
  in.request = http10();
  in.request.bodyDeclared = true;
  EXPECT_FALSE(mustSettleUnreadBody(in)) << "HTTP/1.0 without keep-alive";
  in.request = http10(true);
  in.request.bodyDeclared = true;
  // A finished handler makes the length known, which HTTP/1.0 needs to keep the connection.
  // Without a length the response would run until close and there would be nothing to settle for.
  in.handlerDone = true;
  EXPECT_TRUE(mustSettleUnreadBody(in)) << "HTTP/1.0 keep-alive with a length";
}

// The fate only gets stricter here: the first flag turns Reuse into Close, the second turns Reuse
// or Close into CloseGracefully, and CloseGracefully is not weakened by the first flag.
TEST(ResponseDecision, FateAtTheEnd) {
  using C = ConnectionFate;
  EXPECT_EQ(fateAtEnd(C::Reuse, false, false), C::Reuse);
  EXPECT_EQ(fateAtEnd(C::Reuse, true, false), C::Close);
  EXPECT_EQ(fateAtEnd(C::Reuse, false, true), C::CloseGracefully);
  EXPECT_EQ(fateAtEnd(C::Close, false, true), C::CloseGracefully);
  EXPECT_EQ(fateAtEnd(C::CloseGracefully, true, false), C::CloseGracefully);
}

TEST(Refusals, FixedReplies) {
  // Shared by all the replies below, from the end of the status line to the blank line. It has no
  // Content-Length, so the body ends when the connection closes.
  const std::string block = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(block.size(), 64u);
  EXPECT_EQ(headErrorReply(HeadError::BadRequest), "HTTP/1.1 400 Bad Request" + block + "400 Bad Request");
  // Here the body is its own sentence and does not repeat the status, unlike the 400 and 431
  // replies.
  EXPECT_EQ(headErrorReply(HeadError::UnsupportedTransferEncoding),
            "HTTP/1.1 501 Not Implemented" + block + "Unsupported transfer encoding");

  struct Reasoned {
    HeadError error;
    std::string_view reason;
  };
  const Reasoned reasoned[] = {
      {HeadError::UnsupportedVersion, "unsupported protocol version"},
      {HeadError::MissingHost, "missing required Host header"},
      {HeadError::TooManyHosts, "too many Host headers"},
      {HeadError::MalformedHost, "malformed Host header"},
      {HeadError::InvalidHeaderName, "invalid header name"},
      {HeadError::InvalidHeaderValue, "invalid header value"},
  };
  for (const Reasoned& r : reasoned) {
    EXPECT_EQ(headErrorReason(r.error), r.reason);
    // The reason goes into the status line as well as the body, so one string serves for both. The
    // view is copied into a std::string because it cannot be joined to a literal directly.
    const std::string status = "400 Bad Request: " + std::string(r.reason);
    EXPECT_EQ(headErrorReply(r.error), "HTTP/1.1 " + status + block + status);
  }
  // These two errors have no extra reason, and their replies above carry no text after the status
  // phrase.
  EXPECT_EQ(headErrorReason(HeadError::BadRequest), "");
  EXPECT_EQ(headErrorReason(HeadError::UnsupportedTransferEncoding), "");

  // 9 bytes of "HTTP/1.1 ", 35 of status, the 64-byte block and 35 of body make 143.
  EXPECT_EQ(kHeadTooLargeReply.size(), 143u);
  EXPECT_EQ(kHeadTooLargeReply,
            "HTTP/1.1 431 Request Header Fields Too Large" + block + "431 Request Header Fields Too Large");
}

}  // namespace
}  // namespace http_service

// The response decision: from what the request asked, what the handler did
// and what became of the request body, the response's header bytes, how its
// body is framed and what happens to the connection afterwards. Pure: no
// I/O, no clock (the Date value is an input).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http_service/core/buffer.hpp"
#include "http_service/core/request_head.hpp"
#include "http_service/core/response_headers.hpp"

namespace http_service {

/// The most of an unread request body the service reads and drops so that
/// the connection can carry the next request; a larger rest is not read.
inline constexpr std::uint64_t kBodyDiscardLimit = 262144;

/// What the request's head says that shapes its response.
struct RequestFacts {
  Version version;
  bool headMethod = false;        // "HEAD": no body bytes ever go out
  bool wants10KeepAlive = false;  // HTTP/1.0 asking for keep-alive
  bool wantsClose = false;        // the request asks to close
  bool isPreface = false;         // the HTTP/2 preface: the connection ends after the reply
  bool bodyDeclared = false;      // a Content-Length other than 0, or chunked coding
  bool continueLayer = false;     // the body is sent after an interim "100 Continue"

  static RequestFacts of(const RequestHead& head);
};

/// Everything known when the header is due, apart from the unread body.
struct ResponseInput {
  RequestFacts request;
  int status = 200;
  /// The handler's fields as they stood when the status was fixed.
  const ResponseHeaders* fields = nullptr;
  /// The handler has returned: the first block is the whole body.
  bool handlerDone = false;
  /// The handler gave the request body up as too large to read.
  bool bodyTooLarge = false;
  /// A "100-continue" body was read to its end.
  bool continueBodyEnded = false;
  /// The body bytes that leave with the header (possibly none).
  std::string_view firstBlock;
};

/// What became of a declared request body that nobody read to its end, once
/// the service has dealt with it (see mustSettleUnreadBody).
enum class UnreadBody {
  Settled,      // nothing unread: none declared, read to its end, or read and dropped now
  ClosedEarly,  // the handler closed it before its end
  TooBig,       // more than the service reads to keep the connection
  Failed,       // reading on failed: broken framing, early end, connection error
};

/// How the response body is framed.
enum class ResponseFraming {
  NoBody,      // HEAD: no body bytes are sent
  Length,      // a declared Content-Length
  Chunked,     // chunked coding, ended by a zero-size chunk
  UntilClose,  // HTTP/1.0 without a length: the end of the connection ends it
};

/// What becomes of the connection after the response.
enum class ConnectionFate {
  Reuse,            // read the next request
  Close,            // close at once
  CloseGracefully,  // flush, half-close, wait, then close, so the client reads the response
};

struct ResponseDecision {
  ResponseFraming framing = ResponseFraming::Length;
  ConnectionFate fate = ConnectionFate::Reuse;
};

/// True when an unread request body must be dealt with before the header:
/// the request declared one and nothing else closes the connection, so the
/// body must be read and dropped (up to kBodyDiscardLimit + 1 bytes) for the
/// connection to carry another request.
bool mustSettleUnreadBody(const ResponseInput& in);

/// Decides the response and appends its header (status line to the empty
/// line) to `header`. `date` is the current IMF-fixdate; `unread` is what
/// became of the body when mustSettleUnreadBody() asked for it, Settled
/// otherwise.
ResponseDecision decideResponse(const ResponseInput& in, UnreadBody unread, std::string_view date,
                                ByteBuffer& header);

/// The connection's fate once the response has ended: a failed write or a
/// request body given up at its close ends the connection too.
ConnectionFate fateAtEnd(ConnectionFate decided, bool writeFailed, bool bodyAbandoned);

/// The reason phrase of the status codes the service produces.
std::string_view reasonPhrase(int status);

// Refusals: the fixed replies for a head that cannot be served, which close
// the connection and bypass the decision above.

/// The complete fixed reply bytes for `error` (the 400 family and the 501).
std::string headErrorReply(HeadError error);

/// The 143-byte reply for a head that exceeded its allowance.
extern const std::string_view kHeadTooLargeReply;

}  // namespace http_service

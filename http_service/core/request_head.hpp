// The request head parser: request line, header fields, body framing and the
// checks a head must pass before it is served. Pure: no I/O, no clocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http_service/core/headers.hpp"
#include "http_service/core/url.hpp"

namespace http_service {

struct Version {
  int major = 1;
  int minor = 1;
  /// Minor 1 and above counts as at least 1.1 for every rule.
  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
  bool is10() const { return major == 1 && minor == 0; }
};

enum class BodyFraming { Empty, Length, Chunked };

struct RequestHead {
  std::string_view method;     // exactly as sent
  std::string_view target;     // raw request target
  Url url;
  Version version;
  HeaderList fields;           // canonical names, received order; Transfer-Encoding removed,
                               // Content-Length merged or removed as framing decided
  std::string_view host;       // the URL's host if any, else the first Host field
  BodyFraming framing = BodyFraming::Empty;
  std::uint64_t contentLength = 0;  // for BodyFraming::Length, at least 1
  bool wantsClose = false;          // a "close" element in any Connection line, or the
                                    // token "close" in the first Connection value
  bool wants10KeepAlive = false;    // version exactly 1.0 and token "keep-alive" in the first Connection value
  bool expectContinue = false;      // send "100 Continue" on the body's first read
  bool expectFailed = false;        // answer 417 without calling the handler
  bool isPreface = false;           // "PRI * HTTP/2.0" with no header fields: close after the reply

  void clear();
};

enum class ParseStatus { Complete, NeedMore, Invalid };

enum class HeadError {
  None,
  BadRequest,                  // plain "400 Bad Request"
  UnsupportedVersion,          // 400 "unsupported protocol version"
  MissingHost,                 // 400 "missing required Host header"
  TooManyHosts,                // 400 "too many Host headers"
  MalformedHost,               // 400 "malformed Host header"
  InvalidHeaderName,           // 400 "invalid header name"
  InvalidHeaderValue,          // 400 "invalid header value"
  UnsupportedTransferEncoding  // 501
};

/// The reason text of a 400 error, empty for the plain 400 and for non-400 errors.
std::string_view headErrorReason(HeadError error);

struct ParseResult {
  ParseStatus status = ParseStatus::NeedMore;
  std::size_t consumed = 0;   // on Complete: bytes of the input that belong to this head
  HeadError error = HeadError::None;
};

/// Parses one request head. Resumable: each call passes every byte received
/// for this head so far (the same bytes as before plus any new ones, possibly
/// at a new address), and the parser examines each byte a bounded number of
/// times over all calls. Errors are reported as soon as the bytes that show
/// them have arrived: a bad request line when that line is complete, a field
/// line without a colon when that line is complete, a first field line
/// starting with a space or tab as soon as that byte is there. The checks and
/// framing decisions run once the head is complete. The parser may rewrite
/// bytes of `data` in place (canonical names, joined continuation lines).
/// On Complete, head() holds views into `data`, valid while those bytes stay
/// unchanged and in place; call reset() before the next head.
class RequestHeadParser {
 public:
  void reset();
  ParseResult parse(char* data, std::size_t size);
  RequestHead& head() { return head_; }
  const RequestHead& head() const { return head_; }
  /// True when a huge head left this parser holding much memory, so that a
  /// cache of parsers should let it go rather than keep it.
  bool holdsLargeBuffers() const;
  /// The memory the parser holds beside itself.
  std::size_t memoryHeld() const {
    return fields_.capacity() * sizeof(FieldSpan) + head_.fields.capacity() * sizeof(HeaderField);
  }
  /// The most memory the parser may hold once it has parsed the first
  /// `size` bytes of the head (see parse): it takes no more than this for
  /// them, whatever they hold, so that its memory can be had first.
  std::size_t memoryToParse(std::size_t size) const;

 private:
  // Offsets into the head's bytes: the buffer may move between calls, so
  // views are made only once the head is complete.
  struct Span {
    std::size_t begin = 0;
    std::size_t size = 0;
  };
  // The field names the checks and framing decisions read. Each field line
  // is classified once, as it is read.
  enum class Known : std::uint8_t { Other, Host, ContentLength, TransferEncoding, Trailer, Connection, Expect };
  static constexpr std::size_t kKnownCount = 7;
  struct FieldSpan {
    Span name;
    Span value;
    Known known = Known::Other;
    bool nameIsToken = true;
    bool valueIsText = true;  // no control byte but tab
    bool valueIsHost = false; // a Host line whose value holds only bytes a host may hold
    bool removed = false;     // dropped by the framing decisions
  };
  // How many lines a known name has, and the index of its first. A head
  // that fits in memory has far fewer than 2^32 lines.
  struct Seen {
    std::uint32_t count = 0;
    std::uint32_t first = 0;
  };

  static std::string_view view(const char* data, Span s) { return {data + s.begin, s.size}; }
  // An empty view may point anywhere, so its span is the empty one.
  static Span spanOf(const char* data, std::string_view v) {
    return v.empty() ? Span{} : Span{static_cast<std::size_t>(v.data() - data), v.size()};
  }

  bool parseRequestLine(char* data, std::size_t end);
  bool parseFieldLine(char* data, std::size_t begin, std::size_t end);
  ParseResult finish(char* data, std::size_t consumed);
  // The most field lines the first `size` bytes of the head may hold.
  std::size_t mostFields(std::size_t size) const;
  ParseResult fail(HeadError error);

  // The steps of finish(), in order. Those that may refuse the head return
  // the error, or HeadError::None. The two framing fields are read only
  // when the head has them.
  HeadError readContentLength(char* data, bool isHead, FieldSpan*& length, std::uint64_t& declared);
  HeadError readTransferCoding(char* data, bool& chunked);
  void frameBody(bool chunked, FieldSpan* length, std::uint64_t declared, bool isHead);
  HeadError checkTrailerAnnouncement(char* data) const;
  // Returns the first kept field's bad name or value, which is reported
  // after the version and Host checks.
  HeadError keepFields(char* data);
  HeadError checkVersionAndHost();
  void readConnection(char* data);
  void readExpectation(char* data);

  /// The known name a canonical field name is, if any.
  static Known knownName(std::string_view name);
  const Seen& seen(Known name) const { return seen_[static_cast<std::size_t>(name)]; }
  // The value of the first line named `name`, or an empty view.
  std::string_view firstValue(const char* data, Known name) const {
    const Seen& s = seen(name);
    return s.count == 0 ? std::string_view() : view(data, fields_[s.first].value);
  }

  RequestHead head_;
  std::size_t scanned_ = 0;       // bytes already examined for line ends
  std::size_t lineStart_ = 0;     // start of the first line not yet checked
  std::size_t lineIndex_ = 0;     // lines checked so far (0: the request line)
  ParseResult result_;            // kept once Complete or Invalid
  Span method_, target_, rawQuery_;
  std::vector<FieldSpan> fields_; // field lines in received order, without skipped empty names
  std::array<Seen, kKnownCount> seen_{};
  bool skipping_ = false;         // the last field line had an empty name: skip its continuations
};

}  // namespace http_service

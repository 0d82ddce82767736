// The request head parser: splits the head into lines as bytes arrive, checks
// the request line and each field line as soon as it is complete, then decides
// the body framing and runs the checks a head must pass before it is served.
#include "http_service/request_head.hpp"

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

#include "http_service/text.hpp"

namespace http_service {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kErrorBlock =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

constexpr int kMaxVersionNumber = 1'000'000;

// Bytes a Host field value may hold.
constexpr std::array<bool, 256> makeHostFieldTable() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 128; ++c) table[c] = isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c));
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> kHostFieldByte = makeHostFieldTable();

bool validHostField(std::string_view value) {
  for (char c : value)
    if (!kHostFieldByte[static_cast<unsigned char>(c)]) return false;
  return true;
}

bool validFieldValue(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

// A version number: an optional sign, then decimal digits, 0 to 1,000,000.
// Accumulation stops past the limit, so long digit runs cannot overflow.
bool parseVersionNumber(std::string_view s, int& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int value = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
    if (value > kMaxVersionNumber) return false;
  }
  if (negative && value != 0) return false;
  out = value;
  return true;
}

bool parseVersion(std::string_view text, Version& version) {
  if (text == "HTTP/1.1"sv) {
    version = {1, 1};
    return true;
  }
  if (text == "HTTP/1.0"sv) {
    version = {1, 0};
    return true;
  }
  if (!text.starts_with("HTTP/"sv)) return false;
  // "HTTP/" holds no dot, so the first dot of the text follows the prefix.
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  return parseVersionNumber(text.substr(5, dot - 5), version.major) &&
         parseVersionNumber(text.substr(dot + 1), version.minor);
}

// A declared body length: an optional sign, then decimal digits, fitting a
// signed 64-bit number and not negative.
bool parseContentLength(std::string_view s, std::uint64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // A wrapped length would frame the body wrongly: refuse before it overflows.
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (negative && value != 0) return false;
  out = value;
  return true;
}

}  // namespace

void RequestHead::clear() {
  method = {};
  target = {};
  // The URL's strings and the field list keep their capacity for the next head.
  url.clear();
  version = {};
  fields.clear();
  host = {};
  framing = BodyFraming::Empty;
  contentLength = 0;
  wantsClose = false;
  wants10KeepAlive = false;
  expectContinue = false;
  expectFailed = false;
  isPreface = false;
}

std::string_view headErrorReason(HeadError error) {
  switch (error) {
    case HeadError::UnsupportedVersion: return "unsupported protocol version";
    case HeadError::MissingHost: return "missing required Host header";
    case HeadError::TooManyHosts: return "too many Host headers";
    case HeadError::MalformedHost: return "malformed Host header";
    case HeadError::InvalidHeaderName: return "invalid header name";
    case HeadError::InvalidHeaderValue: return "invalid header value";
    case HeadError::None:
    case HeadError::BadRequest:
    case HeadError::UnsupportedTransferEncoding: break;
  }
  return {};
}

std::string headErrorReply(HeadError error) {
  std::string reply = "HTTP/1.1 ";
  if (error == HeadError::UnsupportedTransferEncoding) {
    reply += "501 Not Implemented";
    reply += kErrorBlock;
    reply += "Unsupported transfer encoding";
    return reply;
  }
  std::string status = "400 Bad Request";
  if (const std::string_view reason = headErrorReason(error); !reason.empty()) {
    status += ": ";
    status += reason;
  }
  reply += status;
  reply += kErrorBlock;
  reply += status;
  return reply;
}

const std::string_view kHeadTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "431 Request Header Fields Too Large";

void RequestHeadParser::reset() {
  head_.clear();
  scanned_ = 0;
  lineStart_ = 0;
  lineIndex_ = 0;
  result_ = {};
  method_ = target_ = rawQuery_ = {};
  fields_.clear();
  skipping_ = false;
}

ParseResult RequestHeadParser::fail(HeadError error) {
  result_ = {ParseStatus::Invalid, 0, error};
  return result_;
}

ParseResult RequestHeadParser::parse(char* data, std::size_t size) {
  if (result_.status != ParseStatus::NeedMore) return result_;
  for (;;) {
    // A first field line that starts with whitespace would continue the
    // request line: refuse it as soon as its first byte is here.
    if (lineIndex_ == 1 && lineStart_ < size && isSpaceOrTab(data[lineStart_]))
      return fail(HeadError::BadRequest);
    if (scanned_ >= size) return result_;
    const void* found = std::memchr(data + scanned_, '\n', size - scanned_);
    if (found == nullptr) {
      scanned_ = size;
      return result_;
    }
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    const std::size_t begin = lineStart_;
    std::size_t end = lf;
    if (end > begin && data[end - 1] == '\r') --end;
    scanned_ = lf + 1;
    lineStart_ = lf + 1;
    if (lineIndex_++ == 0) {
      if (!parseRequestLine(data, end)) return fail(HeadError::BadRequest);
    } else if (begin == end) {
      return finish(data, lf + 1);
    } else if (!parseFieldLine(data, begin, end)) {
      return fail(HeadError::BadRequest);
    }
  }
}

bool RequestHeadParser::parseRequestLine(char* data, std::size_t end) {
  const std::string_view line(data, end);
  const std::size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return false;
  const std::size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return false;

  const std::string_view method = line.substr(0, firstSpace);
  if (!isToken(method)) return false;
  if (!parseVersion(line.substr(secondSpace + 1), head_.version)) return false;
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  if (!parseTarget(method, target, head_.url)) return false;

  method_ = spanOf(data, method);
  target_ = spanOf(data, target);
  rawQuery_ = spanOf(data, head_.url.rawQuery);
  // The view just made points into this call's buffer; it is rebuilt from
  // its span once the head is complete.
  head_.url.rawQuery = {};
  return true;
}

bool RequestHeadParser::parseFieldLine(char* data, std::size_t begin, std::size_t end) {
  if (isSpaceOrTab(data[begin])) {
    // A continuation line: append " " and its trimmed text to the previous
    // value, in place. The value ends before this line's start, so the
    // move only goes left.
    if (skipping_) return true;
    assert(!fields_.empty());
    const std::string_view text = trimSpaceTab(std::string_view(data + begin, end - begin));
    Span& value = fields_.back().value;
    const std::size_t valueEnd = value.begin + value.size;
    data[valueEnd] = ' ';
    std::memmove(data + valueEnd + 1, text.data(), text.size());
    value.size += 1 + text.size();
    return true;
  }
  const void* found = std::memchr(data + begin, ':', end - begin);
  if (found == nullptr) return false;
  const std::size_t colon = static_cast<std::size_t>(static_cast<const char*>(found) - data);
  skipping_ = colon == begin;
  if (skipping_) return true;
  canonicalizeName(std::span<char>(data + begin, colon - begin));
  std::size_t valueBegin = colon + 1;
  std::size_t valueEnd = end;
  while (valueBegin < valueEnd && isSpaceOrTab(data[valueBegin])) ++valueBegin;
  while (valueEnd > valueBegin && isSpaceOrTab(data[valueEnd - 1])) --valueEnd;
  fields_.push_back({{begin, colon - begin}, {valueBegin, valueEnd - valueBegin}});
  return true;
}

ParseResult RequestHeadParser::finish(char* data, std::size_t consumed) {
  head_.method = view(data, method_);
  head_.target = view(data, target_);
  head_.url.rawQuery = view(data, rawQuery_);
  const bool isHead = head_.method == "HEAD"sv;

  // Content-Length first, whatever Transfer-Encoding says: a head whose
  // framing fields contradict each other is refused rather than guessed at.
  FieldSpan* length = nullptr;
  std::uint64_t declared = 0;
  bool chunked = false;
  HeadError error = readContentLength(data, isHead, length, declared);
  if (error == HeadError::None) error = readTransferCoding(data, chunked);
  if (error == HeadError::None) {
    frameBody(chunked, length, declared, isHead);
    if (chunked) error = checkTrailerAnnouncement(data);
  }
  if (error != HeadError::None) return fail(error);

  keepFields(data);
  error = checkVersionAndHost();
  if (error == HeadError::None) error = checkFieldBytes();
  if (error != HeadError::None) return fail(error);

  head_.host = head_.url.host.empty() ? head_.fields.first("Host"sv) : std::string_view(head_.url.host);
  readConnection();
  readExpectation();
  result_ = {ParseStatus::Complete, consumed, HeadError::None};
  return result_;
}

// Differing lengths would let two parsers frame the body differently: several
// lines must agree, and are then kept as one. An empty length is dropped.
HeadError RequestHeadParser::readContentLength(char* data, bool isHead, FieldSpan*& length,
                                               std::uint64_t& declared) {
  std::size_t lengthLines = 0;
  for (FieldSpan& field : fields_) {
    if (view(data, field.name) != "Content-Length"sv) continue;
    ++lengthLines;
    if (length == nullptr) {
      length = &field;
    } else {
      if (trimSpaceTab(view(data, field.value)) != trimSpaceTab(view(data, length->value)))
        return HeadError::BadRequest;
      field.removed = true;
    }
  }
  if (length == nullptr) return HeadError::None;
  if (lengthLines > 1) length->value = spanOf(data, trimSpaceTab(view(data, length->value)));
  // A HEAD request never has a body; a length other than 0 is refused
  // instead of being left to be read as the next request.
  if (isHead) return view(data, length->value) == "0"sv ? HeadError::None : HeadError::BadRequest;
  const std::string_view text = trimSpaceTab(view(data, length->value));
  length->value = spanOf(data, text);
  if (text.empty()) {
    length->removed = true;
  } else if (!parseContentLength(text, declared)) {
    return HeadError::BadRequest;
  }
  return HeadError::None;
}

// Transfer-Encoding: every line goes; only the first is looked at, and only
// from 1.1 on. Anything but chunked (up to an "identity") is refused, so a
// coding this service cannot undo never frames a body.
HeadError RequestHeadParser::readTransferCoding(char* data, bool& chunked) {
  const FieldSpan* firstCoding = nullptr;
  for (FieldSpan& field : fields_) {
    if (view(data, field.name) != "Transfer-Encoding"sv) continue;
    if (firstCoding == nullptr) firstCoding = &field;
    field.removed = true;
  }
  if (firstCoding == nullptr || !head_.version.atLeast11()) return HeadError::None;
  int recorded = 0;
  std::string_view rest = view(data, firstCoding->value);
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = trimAsciiSpace(rest.substr(0, comma));
    if (equalsIgnoreCase(element, "identity"sv)) break;
    if (!equalsIgnoreCase(element, "chunked"sv)) return HeadError::UnsupportedTransferEncoding;
    ++recorded;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (recorded > 1) return HeadError::BadRequest;
  chunked = recorded == 1;
  return HeadError::None;
}

// Chunked coding wins over a declared length, which is dropped; a HEAD
// request has no body either way.
void RequestHeadParser::frameBody(bool chunked, FieldSpan* length, std::uint64_t declared, bool isHead) {
  if (chunked) {
    if (length != nullptr) length->removed = true;
    head_.framing = isHead ? BodyFraming::Empty : BodyFraming::Chunked;
  } else if (declared > 0) {
    head_.framing = BodyFraming::Length;
    head_.contentLength = declared;
  }
}

// Fields that frame the message may not be announced as trailers.
HeadError RequestHeadParser::checkTrailerAnnouncement(char* data) const {
  for (const FieldSpan& field : fields_) {
    if (view(data, field.name) != "Trailer"sv) continue;
    std::string_view rest = view(data, field.value);
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = trimLineSpace(rest.substr(0, comma));
      if (equalsIgnoreCase(element, "Transfer-Encoding"sv) || equalsIgnoreCase(element, "Trailer"sv) ||
          equalsIgnoreCase(element, "Content-Length"sv))
        return HeadError::BadRequest;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return HeadError::None;
}

void RequestHeadParser::keepFields(char* data) {
  for (const FieldSpan& field : fields_)
    if (!field.removed) head_.fields.add(view(data, field.name), view(data, field.value));
}

// The version must be 1.x, or 2.0 for the preface "PRI *", and the head must
// name its host once, well formed; from 1.1 on it must name it at all.
HeadError RequestHeadParser::checkVersionAndHost() {
  const RequestHead& head = head_;
  const bool priStar = head.method == "PRI"sv && head.target == "*"sv && head.version.major == 2 &&
                       head.version.minor == 0;
  head_.isPreface = priStar && fields_.empty();
  if (head.version.major != 1 && !priStar) return HeadError::UnsupportedVersion;
  const std::size_t hosts = head.fields.count("Host"sv);
  if (head.version.atLeast11() && hosts == 0 && head.method != "CONNECT"sv && !head.isPreface)
    return HeadError::MissingHost;
  if (hosts > 1) return HeadError::TooManyHosts;
  if (hosts == 1 && !validHostField(head.fields.first("Host"sv))) return HeadError::MalformedHost;
  return HeadError::None;
}

// Every kept field, in order: a token for a name, no control byte in the value.
HeadError RequestHeadParser::checkFieldBytes() const {
  for (const HeaderField& field : head_.fields.all()) {
    if (!isToken(field.name)) return HeadError::InvalidHeaderName;
    if (!validFieldValue(field.value)) return HeadError::InvalidHeaderValue;
  }
  return HeadError::None;
}

// The request asks to close whatever its version: "close" as an element of
// any Connection line, or as a token of the first. (An HTTP/1.0 request
// without keep-alive closes too, but because of its version, not because it
// asked.)
void RequestHeadParser::readConnection() {
  bool closeElement = false;
  head_.fields.forEachValue("Connection"sv, [&](std::string_view value) {
    closeElement = closeElement || hasElement(value, "close"sv);
  });
  const std::string_view connection = head_.fields.first("Connection"sv);
  head_.wantsClose = closeElement || hasToken(connection, "close"sv);
  head_.wants10KeepAlive = head_.version.is10() && hasToken(connection, "keep-alive"sv);
}

// "100-continue" in the first Expect line asks for the interim response
// when there is a body to send; any other expectation fails.
void RequestHeadParser::readExpectation() {
  const std::string_view expect = head_.fields.first("Expect"sv);
  if (hasToken(expect, "100-continue"sv)) {
    head_.expectContinue = head_.version.atLeast11() && head_.framing != BodyFraming::Empty;
  } else if (!expect.empty()) {
    head_.expectFailed = true;
  }
}

bool RequestHeadParser::holdsLargeBuffers() const {
  constexpr std::size_t kManyFields = 256;
  return fields_.capacity() > kManyFields || head_.fields.capacity() > kManyFields;
}

}  // namespace http_service

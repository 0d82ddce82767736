// The request head parser: splits the head into lines as bytes arrive, checks
// the request line and each field line as soon as it is complete, then decides
// the body framing and runs the checks a head must pass before it is served.
#include "http_service/core/request_head.hpp"

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

#include "http_service/core/text.hpp"

namespace http_service {
namespace {

using namespace std::string_view_literals;

constexpr int kMaxVersionNumber = 1'000'000;

// What a byte of a field value may be: text (anything but a control byte,
// tab excepted), and a byte a Host value may hold.
constexpr unsigned char kText = 1;
constexpr unsigned char kHostByte = 2;
constexpr std::array<unsigned char, 256> makeValueByteTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c)
    if ((c >= 0x20 && c != 0x7f) || c == '\t') table[c] = kText;
  for (int c = 0; c < 128; ++c)
    if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) table[c] |= kHostByte;
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) table[static_cast<unsigned char>(c)] |= kHostByte;
  return table;
}
constexpr std::array<unsigned char, 256> kValueByte = makeValueByteTable();

// The classes every byte of `value` belongs to.
unsigned char valueClasses(std::string_view value) {
  unsigned char all = kText | kHostByte;
  for (char c : value) all &= kValueByte[static_cast<unsigned char>(c)];
  return all;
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
    if (value > kMax / 10 || (value == kMax / 10 && digit > kMax % 10)) return false;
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

void RequestHeadParser::reset() {
  head_.clear();
  scanned_ = 0;
  lineStart_ = 0;
  lineIndex_ = 0;
  result_ = {};
  method_ = target_ = rawQuery_ = {};
  fields_.clear();
  seen_ = {};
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
  // The method is a token, ended by the first space.
  const std::size_t firstSpace = tokenPrefix(line);
  if (firstSpace == 0 || firstSpace == line.size() || line[firstSpace] != ' ') return false;
  const std::size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return false;

  const std::string_view method = line.substr(0, firstSpace);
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

// A name is canonical once a field line is read, so each known name has
// one exact form; the length picks the one it may be.
RequestHeadParser::Known RequestHeadParser::knownName(std::string_view name) {
  const auto is = [name](std::string_view known, Known which) { return name == known ? which : Known::Other; };
  switch (name.size()) {
    case 4: return is("Host"sv, Known::Host);
    case 6: return is("Expect"sv, Known::Expect);
    case 7: return is("Trailer"sv, Known::Trailer);
    case 10: return is("Connection"sv, Known::Connection);
    case 14: return is("Content-Length"sv, Known::ContentLength);
    case 17: return is("Transfer-Encoding"sv, Known::TransferEncoding);
    default: return Known::Other;
  }
}

bool RequestHeadParser::parseFieldLine(char* data, std::size_t begin, std::size_t end) {
  if (isSpaceOrTab(data[begin])) {
    // A continuation line: append " " and its trimmed text to the previous
    // value, in place. The value ends before this line's start, so the
    // move only goes left.
    if (skipping_) return true;
    assert(!fields_.empty());
    const std::string_view text = trimSpaceTab(std::string_view(data + begin, end - begin));
    FieldSpan& field = fields_.back();
    // The text is read before the move, which may overwrite its first bytes.
    field.valueIsText = field.valueIsText && (valueClasses(text) & kText) != 0;
    field.valueIsHost = false;  // the joining space is no host byte
    const std::size_t valueEnd = field.value.begin + field.value.size;
    data[valueEnd] = ' ';
    std::memmove(data + valueEnd + 1, text.data(), text.size());
    field.value.size += 1 + text.size();
    return true;
  }
  bool nameIsToken = false;
  const std::size_t nameSize = canonicalizeFieldName(std::span<char>(data + begin, end - begin), nameIsToken);
  if (nameSize == std::string_view::npos) return false;
  skipping_ = nameSize == 0;
  if (skipping_) return true;
  std::size_t valueBegin = begin + nameSize + 1;
  std::size_t valueEnd = end;
  while (valueBegin < valueEnd && isSpaceOrTab(data[valueBegin])) ++valueBegin;
  while (valueEnd > valueBegin && isSpaceOrTab(data[valueEnd - 1])) --valueEnd;
  const std::string_view value(data + valueBegin, valueEnd - valueBegin);
  // Only a token can be one of the known names.
  const Known known = nameIsToken ? knownName(std::string_view(data + begin, nameSize)) : Known::Other;
  if (known != Known::Other) {
    Seen& s = seen_[static_cast<std::size_t>(known)];
    if (s.count++ == 0) s.first = static_cast<std::uint32_t>(fields_.size());
  }
  const unsigned char classes = valueClasses(value);
  fields_.push_back({{begin, nameSize}, {valueBegin, value.size()}, known, nameIsToken, (classes & kText) != 0,
                     known == Known::Host && (classes & kHostByte) != 0});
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
  // Most heads have neither field, and skip both steps.
  HeadError error = HeadError::None;
  if (seen(Known::ContentLength).count > 0) error = readContentLength(data, isHead, length, declared);
  if (error == HeadError::None && seen(Known::TransferEncoding).count > 0) error = readTransferCoding(data, chunked);
  if (error == HeadError::None) {
    frameBody(chunked, length, declared, isHead);
    if (chunked) error = checkTrailerAnnouncement(data);
  }
  if (error != HeadError::None) return fail(error);

  // A bad name or value is reported only after the version and Host checks.
  const HeadError fieldError = keepFields(data);
  error = checkVersionAndHost();
  if (error == HeadError::None) error = fieldError;
  if (error != HeadError::None) return fail(error);

  head_.host = head_.url.host.empty() ? firstValue(data, Known::Host) : std::string_view(head_.url.host);
  readConnection(data);
  readExpectation(data);
  result_ = {ParseStatus::Complete, consumed, HeadError::None};
  return result_;
}

// Differing lengths would let two parsers frame the body differently: several
// lines must agree, and are then kept as one. An empty length is dropped.
HeadError RequestHeadParser::readContentLength(char* data, bool isHead, FieldSpan*& length,
                                               std::uint64_t& declared) {
  const Seen& lengths = seen(Known::ContentLength);
  length = &fields_[lengths.first];
  if (lengths.count > 1) {
    const std::string_view first = trimSpaceTab(view(data, length->value));
    for (std::size_t i = lengths.first + 1; i < fields_.size(); ++i) {
      FieldSpan& field = fields_[i];
      if (field.known != Known::ContentLength) continue;
      if (trimSpaceTab(view(data, field.value)) != first) return HeadError::BadRequest;
      field.removed = true;
    }
    length->value = spanOf(data, first);
  }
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
  const Seen& codings = seen(Known::TransferEncoding);
  for (std::size_t i = codings.first; i < fields_.size(); ++i)
    if (fields_[i].known == Known::TransferEncoding) fields_[i].removed = true;
  if (!head_.version.atLeast11()) return HeadError::None;
  int recorded = 0;
  std::string_view rest = view(data, fields_[codings.first].value);
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = trimSpaceTab(rest.substr(0, comma));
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
  const Seen& trailers = seen(Known::Trailer);
  for (std::size_t i = trailers.first; trailers.count > 0 && i < fields_.size(); ++i) {
    if (fields_[i].known != Known::Trailer) continue;
    std::string_view rest = view(data, fields_[i].value);
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = trimSpaceTab(rest.substr(0, comma));
      if (equalsIgnoreCase(element, "Transfer-Encoding"sv) || equalsIgnoreCase(element, "Trailer"sv) ||
          equalsIgnoreCase(element, "Content-Length"sv))
        return HeadError::BadRequest;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return HeadError::None;
}

// Copies the fields the framing kept to the head, and returns the first of
// them with a name that is not a token or a value with a control byte.
HeadError RequestHeadParser::keepFields(char* data) {
  HeadError error = HeadError::None;
  for (const FieldSpan& field : fields_) {
    if (field.removed) continue;
    head_.fields.add(view(data, field.name), view(data, field.value));
    if (error != HeadError::None) continue;
    if (!field.nameIsToken) {
      error = HeadError::InvalidHeaderName;
    } else if (!field.valueIsText) {
      error = HeadError::InvalidHeaderValue;
    }
  }
  return error;
}

// The version must be 1.x, or 2.0 for the preface "PRI *", and the head must
// name its host once, well formed; from 1.1 on it must name it at all.
HeadError RequestHeadParser::checkVersionAndHost() {
  const Version version = head_.version;
  const bool priStar = version.major == 2 && version.minor == 0 && head_.method == "PRI"sv && head_.target == "*"sv;
  head_.isPreface = priStar && fields_.empty();
  if (version.major != 1 && !priStar) return HeadError::UnsupportedVersion;
  const std::size_t hosts = seen(Known::Host).count;
  if (version.atLeast11() && hosts == 0 && head_.method != "CONNECT"sv && !head_.isPreface)
    return HeadError::MissingHost;
  if (hosts > 1) return HeadError::TooManyHosts;
  if (hosts == 1 && !fields_[seen(Known::Host).first].valueIsHost) return HeadError::MalformedHost;
  return HeadError::None;
}

// The request asks to close whatever its version: "close" as a token of the
// first Connection line, or as an element of any. (An HTTP/1.0 request
// without keep-alive closes too, but because of its version, not because it
// asked.)
void RequestHeadParser::readConnection(char* data) {
  const Seen& lines = seen(Known::Connection);
  if (lines.count == 0) return;
  const std::string_view first = view(data, fields_[lines.first].value);
  bool close = hasToken(first, "close"sv);
  for (std::size_t i = lines.first; !close && i < fields_.size(); ++i)
    close = fields_[i].known == Known::Connection && hasElement(view(data, fields_[i].value), "close"sv);
  head_.wantsClose = close;
  head_.wants10KeepAlive = head_.version.is10() && hasToken(first, "keep-alive"sv);
}

// "100-continue" in the first Expect line asks for the interim response
// when there is a body to send; any other expectation fails.
void RequestHeadParser::readExpectation(char* data) {
  const std::string_view expect = firstValue(data, Known::Expect);
  if (expect.empty()) return;
  if (hasToken(expect, "100-continue"sv)) {
    head_.expectContinue = head_.version.atLeast11() && head_.framing != BodyFraming::Empty;
  } else {
    head_.expectFailed = true;
  }
}

std::size_t RequestHeadParser::mostFields(std::size_t size) const {
  // A field line takes three bytes at least ("a:" and its line end); the
  // first line the new bytes end may have begun before them.
  return fields_.size() + (size > scanned_ ? (size - scanned_) / 3 : 0) + 1;
}

std::size_t RequestHeadParser::memoryToParse(std::size_t size) const {
  // Each list doubles when it is full: it never grows to twice what it holds.
  const std::size_t most = mostFields(size);
  const std::size_t spans = most > fields_.capacity() ? 2 * most : fields_.capacity();
  // The head's own list of fields is made when the head is complete.
  const std::size_t kept = most > head_.fields.capacity() ? 2 * most : head_.fields.capacity();
  return spans * sizeof(FieldSpan) + kept * sizeof(HeaderField);
}

bool RequestHeadParser::holdsLargeBuffers() const {
  constexpr std::size_t kManyFields = 256;
  return fields_.capacity() > kManyFields || head_.fields.capacity() > kManyFields;
}

}  // namespace http_service

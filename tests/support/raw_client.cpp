// RawClient: connection set-up, deadline-bounded reads, HTTP/1.x response framing, Date masking.
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so a wait never ends just short of it.
int msLeft(Clock::time_point deadline) {
  // Plain truncation would turn 0.4 ms into 0 and make waitFor spin through polls that return at
  // once; rounding up gives 1.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Keeps the value within the int that poll takes. A wait cut short by this cap is no timeout,
  // since waitFor checks the clock and polls again.
  return left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
}

// Polls `fd` for `events` until `deadline`; false when the deadline passed first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // Each pass recomputes the time left, so interruptions by signals don't extend the deadline. An
  // error or hang-up on the socket also makes poll return a positive count, and the caller's next
  // recv, send or getsockopt then finds out what happened.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the following call report the error
    if (n == 0 && Clock::now() >= deadline) return false;
  }
}

// ASCII only and independent of the locale, which suits header names, coding names and hex digits
// alike.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns a view into the caller's text, so it is valid only as long as that text is.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---- Response framing -------------------------------------------------------------------------

enum class Framing { None, Length, Chunked, UntilClose };

// The defaults describe a reply that runs until the connection closes, which is what parseHead
// returns when it gives up early.
struct Head {
  std::size_t size = 0;  // bytes of the head, through the empty line
  Framing framing = Framing::UntilClose;
  std::size_t length = 0;  // for Framing::Length
};

// A decimal Content-Length; nullopt when it is not one. Capped far below overflow: no test
// response is anywhere near that large.
std::optional<std::size_t> parseLength(std::string_view s) {
  // At most 15 digits. An empty value, a sign or a list such as "5, 5" is refused too, and
  // parseHead then treats the length as bad.
  if (s.empty() || s.size() > 15) return std::nullopt;
  std::size_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// Parses the status line "HTTP/x.y NNN ..." and returns the code, or nullopt.
std::optional<int> parseStatus(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return std::nullopt;
  const std::size_t space = line.find(' ');
  // For "HTTP/1.1 200 OK" the space is at 8, so the code occupies 9 to 11 and the line needs at
  // least 12 characters. The reason phrase may be missing altogether, but "2000" is refused
  // because a fourth digit follows.
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > space + 4 && line[space + 4] != ' ') return std::nullopt;
  return code;
}

// Parses a complete head from the start of `in`; nullopt while the empty line has not arrived.
// A head it cannot make sense of is framed as running until the connection closes.
std::optional<Head> parseHead(std::string_view in, bool headRequest) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Head head;
  head.size = end + 4;
  // Keeping the last line's CRLF means that each find below succeeds, so eol is never npos and the
  // loop ends exactly when rest is empty.
  std::string_view rest = in.substr(0, end + 2);  // every line keeps its CRLF
  const std::size_t statusEnd = rest.find("\r\n");
  const std::optional<int> status = parseStatus(rest.substr(0, statusEnd));
  if (!status) return head;
  rest.remove_prefix(statusEnd + 2);

  bool anyTransferEncoding = false;
  bool chunked = false;
  std::optional<std::size_t> length;
  bool badLength = false;
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      anyTransferEncoding = true;
      // Only a final "chunked" coding frames the body; any other last coding runs to close.
      const std::size_t comma = value.rfind(',');
      const std::string_view last = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
      // Overwritten by each further Transfer-Encoding field, so the last coding of the last field
      // decides: "gzip, chunked" is chunked, "chunked, gzip" is not.
      chunked = equalsIgnoreCase(last, "chunked");
    } else if (equalsIgnoreCase(name, "Content-Length")) {
      const std::optional<std::size_t> v = parseLength(value);
      // Repeated fields with the same value are accepted; 5 followed by 6 is not. The flag stays
      // set, so a good value after a bad one doesn't restore the length.
      if (!v || (length && *length != *v)) badLength = true;
      length = v;
    }
  }

  // The order of these tests matters. A reply to HEAD, or a 304, may declare a length without
  // sending a body, so waiting for one would run into the timeout. Transfer-Encoding is tested
  // before Content-Length because it overrides it when both are present. With neither, the default
  // of running to close stands.
  if (headRequest || (*status >= 100 && *status < 200) || *status == 204 || *status == 304) {
    head.framing = Framing::None;
  } else if (anyTransferEncoding) {
    head.framing = chunked ? Framing::Chunked : Framing::UntilClose;
  } else if (length && !badLength) {
    head.framing = Framing::Length;
    head.length = *length;
  }
  return head;
}

// NeedMore makes readResponse receive more and scan again; Malformed makes it give up on framing
// and read until close.
enum class ChunkStatus { Complete, NeedMore, Malformed };

// Walks a chunked body starting at `pos`; on Complete, `end` is just past the last trailer's
// empty line. Walks from the start each time: test bodies are small.
ChunkStatus scanChunked(std::string_view in, std::size_t pos, std::size_t& end) {
  // For "3\r\nabc\r\n0\r\n\r\n" scanned from 0, the size line ends at 1 and data starts at 3. The
  // chunk needs 3 + 3 + 2 = 8 bytes, which puts the next size line at 8. Its size of 0 leaves the
  // loop with pos at 11, where an empty line sets end to 13.
  for (;;) {
    const std::size_t eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) return ChunkStatus::NeedMore;
    const std::string_view line = in.substr(pos, eol - pos);
    std::size_t size = 0;
    std::size_t digits = 0;
    for (; digits < line.size(); ++digits) {
      const char c = lower(line[digits]);
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (v < 0) break;
      // A size this long is malformed for a test client, and would overflow below.
      if (digits == 15) return ChunkStatus::Malformed;
      size = size * 16 + static_cast<std::size_t>(v);
    }
    if (digits == 0) return ChunkStatus::Malformed;
    // After the hex digits only an extension or blank padding may follow; "3x" is malformed, while
    // "3;a=b" counts as 3.
    if (digits < line.size() && line[digits] != ';' && line[digits] != ' ' && line[digits] != '\t') {
      return ChunkStatus::Malformed;
    }
    pos = eol + 2;
    if (size == 0) break;
    // The two extra bytes are the CRLF behind the data. Waiting for them too means that the
    // comparison below never mistakes a partly received CRLF for a wrong one.
    if (in.size() < pos + size + 2) return ChunkStatus::NeedMore;
    if (in.substr(pos + size, 2) != "\r\n") return ChunkStatus::Malformed;
    pos += size + 2;
  }
  // Trailer fields, then the empty line.
  for (;;) {
    // Trailer fields are skipped without being parsed. With no trailers, the first line found here
    // is already the empty one.
    const std::size_t eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) return ChunkStatus::NeedMore;
    const bool empty = eol == pos;
    pos = eol + 2;
    if (empty) {
      end = pos;
      return ChunkStatus::Complete;
    }
  }
}

// ---- Dates ------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads `count` decimal digits at `pos`; -1 if any is not a digit.
int digitsAt(std::string_view s, std::size_t pos, std::size_t count) {
  // Does no bounds check: the caller must have checked the length of s. The -1 for a non-digit
  // falls outside each range that isImfFixdate tests afterwards.
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
long daysFromCivil(int y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end of the year and month lengths
  // follow one formula. 1970-01-01 becomes year 1969, with era 4, yoe 369, doy 306 and doe 135080;
  // 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "Tue, 15 Dec 2026 07:10:28 GMT": exact form, a real calendar date, and its true weekday.
bool isImfFixdate(std::string_view s) {
  // Must come first, because the fixed positions read below all rely on there being 29 characters.
  if (s.size() != 29) return false;
  if (s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return false;
  }
  int weekday = -1;
  for (std::size_t i = 0; i < kWeekdays.size(); ++i) {
    if (s.substr(0, 3) == kWeekdays[i]) weekday = static_cast<int>(i);
  }
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  const int day = digitsAt(s, 5, 2);
  const int year = digitsAt(s, 12, 4);
  const int hour = digitsAt(s, 17, 2);
  const int minute = digitsAt(s, 20, 2);
  const int second = digitsAt(s, 23, 2);
  // Second 60 is let through for a leap second. An unknown month name has left month at 0 and is
  // rejected here, before month - 1 is used as an array index.
  if (weekday < 0 || month == 0 || day < 1 || year < 0 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr std::array<int, 12> kDaysIn = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int monthDays = kDaysIn[static_cast<std::size_t>(month - 1)] + (month == 2 && leap ? 1 : 0);
  if (day > monthDays) return false;
  // 1970-01-01 was a Thursday.
  const long days = daysFromCivil(year, month, day);
  // Sunday is 0, so day 0 must give 4. The added 7 keeps the sum positive for dates before 1970:
  // day -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
  const long computed = ((days % 7) + 7 + 4) % 7;
  return computed == weekday;
}

}  // namespace

// ---- RawClient --------------------------------------------------------------------------------

RawClient::RawClient(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
    : ioTimeout_(timeout) {
  std::string name = host;
  // Takes the brackets off an IPv6 literal as written in a URL: "[::1]" is looked up as "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list); rc != 0) {
    throw std::runtime_error("resolve " + host + ": " + ::gai_strerror(rc));
  }
  // One deadline covers the attempts on all addresses together, so a host with several addresses
  // doesn't multiply the timeout. Name resolution above isn't counted in it.
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string lastError = "no address";
  for (addrinfo* a = list; a != nullptr && fd_ < 0; a = a->ai_next) {
    // Non-blocking, so that connect, send and recv return at once and the waiting is done in
    // waitFor, where the deadline applies.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (!waitFor(fd, POLLOUT, deadline)) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof err;
          // A writable socket only means that the attempt has finished, not that it succeeded;
          // SO_ERROR holds the outcome, with 0 for a connection.
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err != 0) {
      lastError = std::strerror(err);
      ::close(fd);
      continue;
    }
    fd_ = fd;
  }
  ::freeaddrinfo(list);
  if (fd_ < 0) throw std::runtime_error("connect " + host + ":" + service + ": " + lastError);
  // Each send leaves at once, so a test that splits a request controls the segments.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() { close(); }

// Bytes already received move along with the descriptor, since they can't be read from the socket
// again. The source is left with -1, so its destructor closes nothing.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ioTimeout_(other.ioTimeout_),
      buffer_(std::move(other.buffer_)),
      eof_(other.eof_),
      reset_(other.reset_) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  // Without this test, assigning a client to itself would close its own connection.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    ioTimeout_ = other.ioTimeout_;
    buffer_ = std::move(other.buffer_);
    eof_ = other.eof_;
    reset_ = other.reset_;
  }
  return *this;
}

bool RawClient::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  Clock::time_point deadline = Clock::now() + ioTimeout_;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, and so into false, instead
    // of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      deadline = Clock::now() + ioTimeout_;  // the limit is on a stall, not on the whole write
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd_, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void RawClient::shutdownWrite() {
  // Closes only the sending side: the server sees the end of the request stream, while its reply
  // can still be read here.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, such as the destructor's after an explicit call, when the
  // number may already belong to another descriptor. Later reads report Reset.
  fd_ = -1;
}

void RawClient::setReceiveBuffer(int bytes) {
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Makes one successful receive at most per call, and appends it to buffer_. End of stream and
// reset are remembered, so later calls repeat them without touching the socket. recv is tried
// before any wait, so data that has already arrived is returned even if the deadline has passed.
RawClient::Progress RawClient::receiveMore(Clock::time_point deadline) {
  if (reset_ || fd_ < 0) return Progress::Reset;
  if (eof_) return Progress::Eof;
  for (;;) {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return Progress::Data;
    }
    if (n == 0) {
      eof_ = true;
      return Progress::Eof;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      reset_ = true;
      return Progress::Reset;
    }
    if (!waitFor(fd_, POLLIN, deadline)) return Progress::TimedOut;
  }
}

std::string RawClient::take(std::size_t n) {
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

// Hands over everything buffered, including bytes left by earlier reads, with one flag telling why
// reading stopped.
ReadResult RawClient::readToClose(Clock::time_point deadline) {
  ReadResult result;
  for (;;) {
    const Progress p = receiveMore(deadline);
    if (p == Progress::Data) continue;
    result.eof = p == Progress::Eof;
    result.reset = p == Progress::Reset;
    result.timedOut = p == Progress::TimedOut;
    result.bytes = take(buffer_.size());
    return result;
  }
}

// Parses the buffer before receiving, because an earlier read may already have brought in a whole
// pipelined reply. Bytes beyond the reply stay in buffer_ for the next call. An interim reply such
// as 100 has no body and is returned by itself, so the final one takes another call.
ReadResult RawClient::readResponse(std::chrono::milliseconds timeout, bool headRequest) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (const std::optional<Head> head = parseHead(buffer_, headRequest)) {
      std::optional<std::size_t> end;
      switch (head->framing) {
        case Framing::None:
          end = head->size;
          break;
        case Framing::Length:
          if (buffer_.size() >= head->size + head->length) end = head->size + head->length;
          break;
        case Framing::Chunked: {
          std::size_t chunkedEnd = 0;
          const ChunkStatus s = scanChunked(buffer_, head->size, chunkedEnd);
          // The end of a broken chunked body can't be found, so the rest is collected until close
          // and the test gets to see the raw bytes.
          if (s == ChunkStatus::Malformed) return readToClose(deadline);
          if (s == ChunkStatus::Complete) end = chunkedEnd;
          break;
        }
        case Framing::UntilClose:
          return readToClose(deadline);
      }
      if (end) return ReadResult{take(*end), false, false, false};
    }
    const Progress p = receiveMore(deadline);
    if (p != Progress::Data) {
      // What arrived of an incomplete reply is handed over with the reason, so a failed comparison
      // can show it.
      return ReadResult{take(buffer_.size()), p == Progress::Eof, p == Progress::Reset,
                        p == Progress::TimedOut};
    }
  }
}

// If enough bytes are buffered already, returns without touching the socket; surplus bytes stay
// buffered.
ReadResult RawClient::readExactly(std::size_t n, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (buffer_.size() < n) {
    const Progress p = receiveMore(deadline);
    if (p != Progress::Data) {
      return ReadResult{take(buffer_.size()), p == Progress::Eof, p == Progress::Reset,
                        p == Progress::TimedOut};
    }
  }
  return ReadResult{take(n), false, false, false};
}

ReadResult RawClient::readUntilEof(std::chrono::milliseconds timeout) {
  return readToClose(Clock::now() + timeout);
}

ReadResult RawClient::waitClosed(std::chrono::milliseconds timeout) {
  return readToClose(Clock::now() + timeout);
}

ReadResult RawClient::readFor(std::chrono::milliseconds window) {
  // When the connection stays open and quiet, timedOut is the normal result here, and empty bytes
  // mean that nothing arrived within the window.
  return readToClose(Clock::now() + window);
}

// ---- Free helpers -----------------------------------------------------------------------------

std::string roundTrip(const std::string& host, std::uint16_t port, std::string_view request,
                      bool headRequest) {
  RawClient client(host, port);
  client.send(request);  // a refused write still leaves whatever the server answered to read
  return client.readResponse(5s, headRequest).bytes;
}

// Looks only at lines before the first empty one, so a body that contains "Date: " is left alone.
// The field name must match exactly, including case and the single space.
std::string maskDate(std::string response) {
  constexpr std::string_view kPrefix = "Date: ";
  std::size_t pos = 0;
  while (pos < response.size()) {
    std::size_t eol = response.find('\n', pos);
    if (eol == std::string::npos) eol = response.size();
    std::size_t valueEnd = eol;
    if (valueEnd > pos && response[valueEnd - 1] == '\r') --valueEnd;
    if (valueEnd == pos) break;  // the empty line ends the header block
    const std::string_view line(response.data() + pos, valueEnd - pos);
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      const std::size_t valueStart = pos + kPrefix.size();
      const std::string_view value = line.substr(kPrefix.size());
      // A wrong date gets its own mark, so a comparison against DATE also checks the form, the
      // calendar date and the weekday.
      const std::string_view mask = isImfFixdate(value) ? "DATE" : "BAD-DATE";
      response.replace(valueStart, value.size(), mask);
      // The line has changed length, so its end must move too. For a first line "Date: " with 29
      // characters of value, the newline was at 36 and is now at 36 - 29 + 4 = 11; the old index
      // would skip over following headers.
      eol = eol - value.size() + mask.size();
    }
    pos = eol + 1;
  }
  return response;
}

}  // namespace test_support

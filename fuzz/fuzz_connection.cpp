// Fuzzes a whole connection: the input goes, as the bytes a client sends, to
// a loop of the service over a socket pair, with the echo handler registered
// for "/" as in the service, once served at once and once with every step
// waiting for the end of a batch; both must send back the same bytes. The client then half-closes and reads until the
// service closes. Every byte that comes back must be a well-formed sequence
// of responses: valid status lines and header blocks, bodies exactly as
// framed (declared length, chunked, or to the end for HTTP/1.0), the fixed
// error replies only as the last thing sent, and nothing after a response
// that closed the connection. The service must close within the deadline.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "http_service/core/headers.hpp"
#include "http_service/core/request_head.hpp"
#include "http_service/core/response_decision.hpp"
#include "http_service/shell/router.hpp"
#include "http_service/shell/service.hpp"
#include "http_service/shell/service_loop.hpp"
#include "serv/echo.hpp"

namespace {

using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxInput = 64 * 1024;
// Bytes sent in small pieces before the rest goes in one write.
constexpr std::size_t kPiecewisePrefix = 4096;
// How long the service may take to close after the client half-closed.
constexpr auto kDeadline = std::chrono::seconds(5);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

const http_service::Router& echoRouter() {
  static const http_service::Router* router = [] {
    auto* r = new http_service::Router;
    r->handle("/", httpHandler, httpHandlerReadsBody);
    return r;
  }();
  return *router;
}

// The fixed replies for heads that cannot be served.
const std::vector<std::string>& fixedReplies() {
  static const std::vector<std::string> replies = [] {
    using http_service::HeadError;
    std::vector<std::string> all{std::string(http_service::kHeadTooLargeReply)};
    for (HeadError e : {HeadError::BadRequest, HeadError::UnsupportedVersion, HeadError::MissingHost,
                        HeadError::TooManyHosts, HeadError::MalformedHost, HeadError::InvalidHeaderName,
                        HeadError::InvalidHeaderValue, HeadError::UnsupportedTransferEncoding})
      all.push_back(http_service::headErrorReply(e));
    return all;
  }();
  return replies;
}

// Splitmix64 over a hash of the input: the same input always gets the same
// write schedule, so a finding replays.
struct Schedule {
  std::uint64_t state;
  explicit Schedule(std::string_view bytes) : state(1469598103934665603ull) {
    for (char c : bytes) state = (state ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

// The client's side of the connection, driven on the fuzzer's thread
// between turns of the service's loop.
struct Client {
  int fd;
  std::string received;
  bool ended = false;  // the service closed: the end of the stream, or a reset

  // Reads what has come; a reset from a close with unread bytes ends the
  // stream too, and every byte the service sent before it has been read.
  void readAvailable() {
    char buffer[65536];
    while (!ended) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
      } else {
        ended = true;
      }
    }
  }
  // Sends what the socket takes now: how many bytes, or nothing once the
  // service takes no more (it has closed: no finding).
  std::optional<std::size_t> sendSome(std::string_view bytes) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EINTR) return 0;
    return std::nullopt;
  }
};

// --- Checking the bytes that came back -------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool wellFormedDate(std::string_view d) {
  if (d.size() != 29) return false;
  const std::string_view pattern = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  for (std::size_t i = 0; i < d.size(); ++i) {
    const char p = pattern[i], c = d[i];
    if (p == 'A' ? !(c >= 'A' && c <= 'Z') : p == 'a' ? !(c >= 'a' && c <= 'z') : p == '0' ? !isDigit(c) : c != p)
      return false;
  }
  return true;
}

std::string_view reasonFor(std::string_view code) {
  if (code == "200") return "OK";
  if (code == "301") return "Moved Permanently";
  if (code == "400") return "Bad Request";
  if (code == "404") return "Not Found";
  if (code == "417") return "Expectation Failed";
  return {};
}

// A decimal number without leading zeros, as the service writes lengths.
bool parseDecimal(std::string_view s, std::uint64_t& n) {
  if (s.empty() || s.size() > 19 || !allOf(s, isDigit) || (s.size() > 1 && s[0] == '0')) return false;
  n = 0;
  for (char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return true;
}

bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// Consumes a chunked body from the front of `out`.
void takeChunked(std::string_view& out, std::size_t index) {
  for (;;) {
    const std::size_t eol = out.find("\r\n");
    FUZZ_CHECK(eol != std::string_view::npos, "response %zu: chunk size line cut short", index);
    const std::string_view size = out.substr(0, eol);
    FUZZ_CHECK(!size.empty() && size.size() <= 16 && allOf(size, isLowerHex) && (size.size() == 1 || size[0] != '0'),
               "response %zu: chunk size line %.*s", index, static_cast<int>(std::min<std::size_t>(size.size(), 40)),
               size.data());
    out.remove_prefix(eol + 2);
    std::uint64_t n = 0;
    for (char c : size) n = n * 16 + static_cast<std::uint64_t>(isDigit(c) ? c - '0' : c - 'a' + 10);
    if (n == 0) {
      FUZZ_CHECK(out.starts_with("\r\n"), "response %zu: last chunk not followed by CRLF", index);
      out.remove_prefix(2);
      return;
    }
    FUZZ_CHECK(out.size() >= n + 2, "response %zu: chunk of %llu bytes cut short", index,
               static_cast<unsigned long long>(n));
    FUZZ_CHECK(out.substr(n, 2) == "\r\n", "response %zu: chunk data not followed by CRLF", index);
    out.remove_prefix(n + 2);
  }
}

void checkResponses(std::string_view out) {
  bool closed = false;
  for (std::size_t index = 0; !out.empty(); ++index) {
    FUZZ_CHECK(!closed, "%zu bytes after response %zu, which closed the connection", out.size(), index - 1);
    if (out.starts_with(kContinue)) {
      out.remove_prefix(kContinue.size());
      continue;
    }
    const std::size_t headEnd = out.find("\r\n\r\n");
    FUZZ_CHECK(headEnd != std::string_view::npos, "response %zu: no complete head in %zu bytes", index, out.size());
    std::string_view head = out.substr(0, headEnd + 2);

    // The status line.
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view status = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    FUZZ_CHECK((status.starts_with("HTTP/1.1 ") || status.starts_with("HTTP/1.0 ")) && status.size() > 13 &&
                   allOf(status.substr(9, 3), isDigit) && status[12] == ' ',
               "response %zu: status line %.*s", index, static_cast<int>(std::min<std::size_t>(status.size(), 60)),
               status.data());
    const bool version10 = status[7] == '0';

    // The header block.
    std::size_t dates = 0, lengths = 0, codings = 0;
    std::string_view date, length, coding;
    bool closeAnnounced = false, keepAlive = false;
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      const std::size_t colon = line.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos, "response %zu: header line without \": \"", index);
      const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
      FUZZ_CHECK(http_service::isToken(name), "response %zu: header name %.*s", index, static_cast<int>(name.size()),
                 name.data());
      FUZZ_CHECK(value.find_first_of("\r\n") == std::string_view::npos, "response %zu: CR or LF in %.*s", index,
                 static_cast<int>(name.size()), name.data());
      if (name == "Date") ++dates, date = value;
      if (name == "Content-Length") ++lengths, length = value;
      if (name == "Transfer-Encoding") ++codings, coding = value;
      if (name == "Connection") {
        closeAnnounced = closeAnnounced || http_service::hasToken(value, "close");
        keepAlive = keepAlive || http_service::hasToken(value, "keep-alive");
      }
    }

    // Refusals of unreadable heads carry no Date, and are the last bytes sent.
    if (dates == 0) {
      bool fixed = false;
      for (const std::string& reply : fixedReplies()) fixed = fixed || out == reply;
      FUZZ_CHECK(fixed, "response %zu: no Date, and not exactly a fixed error reply (%zu bytes left)", index,
                 out.size());
      return;
    }
    FUZZ_CHECK(dates == 1 && wellFormedDate(date), "response %zu: Date", index);
    FUZZ_CHECK(reasonFor(status.substr(9, 3)) == status.substr(13), "response %zu: status line %.*s", index,
               static_cast<int>(status.size()), status.data());
    FUZZ_CHECK(lengths <= 1 && codings <= 1 && lengths + codings <= 1,
               "response %zu: %zu Content-Length and %zu Transfer-Encoding lines", index, lengths, codings);
    out.remove_prefix(headEnd + 4);

    // The body, as the header frames it.
    if (codings == 1) {
      FUZZ_CHECK(coding == "chunked" && !version10, "response %zu: Transfer-Encoding %.*s on HTTP/1.%c", index,
                 static_cast<int>(coding.size()), coding.data(), status[7]);
      takeChunked(out, index);
    } else if (lengths == 1) {
      std::uint64_t n = 0;
      FUZZ_CHECK(parseDecimal(length, n), "response %zu: Content-Length %.*s", index,
                 static_cast<int>(length.size()), length.data());
      FUZZ_CHECK(out.size() >= n, "response %zu: Content-Length %llu but %zu bytes follow", index,
                 static_cast<unsigned long long>(n), out.size());
      out.remove_prefix(n);
    } else if (version10 && !keepAlive) {
      out = {};  // the end of the connection ends the body
    }
    // Otherwise there is no body: a HEAD response.
    closed = closeAnnounced || (version10 && !keepAlive);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The echo handler logs every POST body on standard output.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);
  }
  // A write to a peer that has gone away fails; it must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  echoRouter();
  fixedReplies();
  return 0;
}

namespace {

// Serves `input` on a fresh connection, on a loop of the fuzzer's thread,
// and returns every byte that came back. Half the inputs arrive in one
// write; for the others the first 4 KiB come in pieces of 1 to 64 bytes with
// the service given a turn between them, so heads and bodies also arrive cut
// at every kind of place. Then the client half-closes and reads until the
// service closes.
std::string serveOnce(std::string_view input, const http_service::Service& service) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0, "socketpair failed");
  http_service::ServiceLoop loop(service);
  loop.adopt(fds[0]);
  Client client{fds[1], {}, false};
  const Clock::time_point deadline = Clock::now() + kDeadline;
  auto turn = [&](int timeoutMs) {
    loop.loop().runOnce(timeoutMs);
    client.readAvailable();
    FUZZ_CHECK(Clock::now() < deadline, "still open after %lld s (%zu bytes back)",
               static_cast<long long>(kDeadline.count()), client.received.size());
  };
  Schedule schedule(input);
  bool refused = false;
  auto send = [&](std::string_view bytes) {
    std::optional<std::size_t> n = client.sendSome(bytes);
    if (!n) refused = true;
    turn(n == 0u ? 1 : 0);
    return n.value_or(0);
  };
  if (schedule.next() & 1) {
    std::string_view prefix = input.substr(0, kPiecewisePrefix);
    input.remove_prefix(prefix.size());
    while (!prefix.empty() && !refused) prefix.remove_prefix(send(prefix.substr(0, 1 + schedule.next() % 64)));
  }
  while (!input.empty() && !refused && !client.ended) input.remove_prefix(send(input));
  ::shutdown(client.fd, SHUT_WR);
  // A service closing gracefully waits 500 ms after its half-close; the
  // client has read everything by then, so the wait is cut short here.
  while (!client.ended) turn(10);
  ::close(client.fd);
  return client.received;
}

// The reply with every Date value blanked: two runs may straddle a second.
std::string withoutDates(std::string reply) {
  constexpr std::string_view kDate = "\r\nDate: ";
  for (std::size_t at = reply.find(kDate); at != std::string::npos; at = reply.find(kDate, at + 1))
    for (std::size_t i = at + kDate.size(); i < std::min(reply.size(), at + kDate.size() + 29); ++i) reply[i] = 'D';
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The same bytes, served at once where they are on hand and with every
  // step waiting for the end of a batch, must get the same replies.
  static const http_service::Service atOnce{echoRouter(), http_service::TurnPath::Chosen, nullptr};
  static const http_service::Service waiting{echoRouter(), http_service::TurnPath::Waiting, nullptr};
  const std::string first = serveOnce(input, atOnce);
  checkResponses(first);
  const std::string a = withoutDates(first);
  const std::string b = withoutDates(serveOnce(input, waiting));
  if (a != b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    FUZZ_CHECK(false, "the waiting path differs at byte %zu (%zu and %zu bytes back)", at, a.size(), b.size());
  }
  return 0;
}

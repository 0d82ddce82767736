// Fuzzes RequestHeadParser: the head fed whole, in pieces whose boundaries
// come from the input's first bytes (each piece moved to a fresh buffer, as a
// growing read buffer moves), and one byte at a time must give the same
// result; a complete head must be consistent and point only into its bytes.
// The same bytes, as what follows a POST, go through the rule for stray line
// ends, and the pieces through the head's allowance.
//
// Input: byte 0 holds the number of cuts in its low three bits; that many
// bytes follow, each the distance (1 to 256) from the previous cut; the rest
// is the wire.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "http_service/core/headers.hpp"
#include "http_service/core/intake.hpp"
#include "http_service/core/request_head.hpp"

namespace {

using namespace http_service;
using namespace std::string_view_literals;

// Heads fed one byte at a time are capped so one input stays fast.
constexpr std::size_t kByteFeedLimit = 4096;

// Everything a parse produced, as text, so the ways of feeding can be compared.
std::string describe(const ParseResult& r, const RequestHead& h) {
  std::ostringstream out;
  out << "status=" << static_cast<int>(r.status) << " error=" << static_cast<int>(r.error)
      << " consumed=" << r.consumed;
  if (r.status != ParseStatus::Complete) return out.str();
  const Url& u = h.url;
  out << "\nmethod=" << h.method << " target=" << h.target << " version=" << h.version.major << "."
      << h.version.minor << "\nscheme=" << u.scheme << " host=" << u.host << "/" << u.hasAuthority
      << " path=" << u.path << " query=" << u.rawQuery << "/" << u.forceQuery << "\nhost=" << h.host
      << " framing=" << static_cast<int>(h.framing) << " length=" << h.contentLength
      << " flags=" << h.wantsClose << h.wants10KeepAlive << h.expectContinue
      << h.expectFailed << h.isPreface;
  for (const HeaderField& f : h.fields.all()) out << "\n" << f.name << ": " << f.value;
  return out.str();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a target path that the parser accepted (escapes are well formed).
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Values are trimmed as read, but a continuation of an empty value starts
// with the joining space, and a blank continuation ends with it.
bool validValue(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

// A declared length as the head states it: optional sign, decimal digits.
bool lengthValue(std::string_view v, std::uint64_t& n) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
  // At most 19 digits, below 2^63.
  if (v.size() > 19 || (v.size() == 19 && v > "9223372036854775807"sv)) return false;
  n = 0;
  for (char c : v) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return !negative || n == 0;
}

void checkComplete(const ParseResult& r, const RequestHead& h, const char* data, std::size_t size) {
  FUZZ_CHECK(r.error == HeadError::None, "error %d on Complete", static_cast<int>(r.error));
  FUZZ_CHECK(r.consumed >= 1 && r.consumed <= size, "consumed %zu of %zu", r.consumed, size);
  FUZZ_CHECK(data[r.consumed - 1] == '\n', "the head does not end with LF");

  const auto inside = [&](std::string_view v) {
    return v.empty() || (v.data() >= data && v.data() + v.size() <= data + r.consumed);
  };
  FUZZ_CHECK(inside(h.method) && inside(h.target), "method or target outside the head");
  FUZZ_CHECK(inside(h.url.rawQuery), "URL view outside the head");
  FUZZ_CHECK(h.url.host.empty() ? inside(h.host) : h.host == h.url.host, "host neither the URL's nor a field");

  FUZZ_CHECK(isToken(h.method), "method is not a token");
  FUZZ_CHECK(!h.target.empty(), "empty target");
  const bool priStar = h.method == "PRI"sv && h.target == "*"sv && h.version.major == 2 && h.version.minor == 0;
  FUZZ_CHECK(h.version.major == 1 || priStar, "version %d.%d served", h.version.major, h.version.minor);
  for (char c : h.url.scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "scheme not lower-cased");

  // The URL against the raw target.
  if (h.target == "*"sv) FUZZ_CHECK(h.url.path == "*", "path of * is %s", h.url.path.c_str());
  if (h.target.front() == '/') {
    const std::string_view pathPart = h.target.substr(0, h.target.find('?'));
    FUZZ_CHECK(h.url.path == percentDecode(pathPart), "path %s is not the decoded target", h.url.path.c_str());
  }
  // After a scheme, "//" starts the authority; without it, the rest up to the
  // query is the path, whether it starts with "/" or not.
  if (!h.url.scheme.empty()) {
    const std::string_view rest = h.target.substr(h.url.scheme.size() + 1);
    FUZZ_CHECK(h.url.hasAuthority == rest.starts_with("//"), "authority and \"//\" disagree");
    if (!h.url.hasAuthority) {
      FUZZ_CHECK(h.url.path == percentDecode(rest.substr(0, rest.find('?'))), "path %s is not the decoded rest",
                 h.url.path.c_str());
    }
  }
  if (h.target != "*"sv) {
    const std::size_t q = h.target.find('?');
    if (q == std::string_view::npos)
      FUZZ_CHECK(h.url.rawQuery.empty() && !h.url.forceQuery, "query without a ?");
    else if (q + 1 == h.target.size())
      FUZZ_CHECK(h.url.rawQuery.empty() && h.url.forceQuery, "lone ? not kept");
    else
      FUZZ_CHECK(h.url.rawQuery == h.target.substr(q + 1) && !h.url.forceQuery, "query is not the target's");
  }

  // Fields.
  std::size_t hosts = 0, lengths = 0;
  std::string_view lengthText;
  for (const HeaderField& f : h.fields.all()) {
    FUZZ_CHECK(inside(f.name) && inside(f.value), "field view outside the head");
    FUZZ_CHECK(isToken(f.name), "field name is not a token");
    FUZZ_CHECK(canonicalName(f.name) == f.name, "field name not canonical");
    FUZZ_CHECK(validValue(f.value), "field value with a control byte");
    FUZZ_CHECK(f.name != "Transfer-Encoding"sv, "Transfer-Encoding kept");
    if (f.name == "Host"sv) ++hosts;
    if (f.name == "Content-Length"sv) {
      ++lengths;
      lengthText = f.value;
    }
  }
  FUZZ_CHECK(hosts <= 1, "%zu Host fields", hosts);
  if (h.version.atLeast11() && h.method != "CONNECT"sv && !h.isPreface)
    FUZZ_CHECK(hosts == 1, "served without Host");
  FUZZ_CHECK(lengths <= 1, "%zu Content-Length fields", lengths);

  // Framing.
  FUZZ_CHECK((h.framing == BodyFraming::Length) == (h.contentLength != 0), "framing %d with length %llu",
             static_cast<int>(h.framing), static_cast<unsigned long long>(h.contentLength));
  if (h.method == "HEAD"sv) FUZZ_CHECK(h.framing == BodyFraming::Empty, "HEAD with a body");
  if (h.framing == BodyFraming::Chunked) {
    FUZZ_CHECK(h.version.atLeast11(), "chunked below 1.1");
    FUZZ_CHECK(lengths == 0, "Content-Length kept beside chunked");
  }
  if (lengths == 1) {
    std::uint64_t n = 0;
    FUZZ_CHECK(lengthValue(lengthText, n), "Content-Length %.*s kept", static_cast<int>(lengthText.size()),
               lengthText.data());
    FUZZ_CHECK(n == h.contentLength, "Content-Length %llu framed as %llu", static_cast<unsigned long long>(n),
               static_cast<unsigned long long>(h.contentLength));
  }

  // Flags.
  FUZZ_CHECK(!h.wants10KeepAlive || h.version.is10(), "1.0 keep-alive on another version");
  FUZZ_CHECK(!h.expectContinue || (h.version.atLeast11() && h.framing != BodyFraming::Empty),
             "100-continue without a body or below 1.1");
  FUZZ_CHECK(!(h.expectContinue && h.expectFailed), "both 100-continue and 417");
  FUZZ_CHECK(!h.isPreface || (priStar && h.fields.empty()), "preface mark on another request");
}

// Feeds `wire` in pieces ending at `ends` and returns the description. With
// `move`, each call gets a fresh copy of the bytes so far (as the parser left
// them); otherwise the bytes grow in place.
std::string feed(RequestHeadParser& parser, std::string_view wire, const std::vector<std::size_t>& ends,
                 bool move) {
  std::vector<char> buffer;
  if (!move) buffer.reserve(wire.size());
  ParseResult r;
  std::size_t have = 0;
  for (std::size_t end : ends) {
    if (move) {
      std::vector<char> moved;
      moved.reserve(end);
      moved.assign(buffer.begin(), buffer.end());
      buffer = std::move(moved);
    }
    buffer.insert(buffer.end(), wire.begin() + have, wire.begin() + end);
    have = end;
    r = parser.parse(buffer.data(), buffer.size());
    if (r.status != ParseStatus::NeedMore) break;
    FUZZ_CHECK(r.error == HeadError::None && r.consumed == 0, "NeedMore with error or consumption");
  }
  if (r.status == ParseStatus::Complete) checkComplete(r, parser.head(), buffer.data(), buffer.size());
  return describe(r, parser.head());
}

}  // namespace

// After a POST: a leading run of at most four CR and LF bytes is skipped,
// decided once four bytes are on hand (or no more will come), and the same
// for every longer prefix.
void checkStrayLineEnds(std::string_view wire) {
  const std::optional<std::size_t> ended = strayLineEnds(wire, true);
  FUZZ_CHECK(ended && *ended <= 4 && *ended <= wire.size(), "stray line ends: no decision at the end");
  for (std::size_t i = 0; i < *ended; ++i) FUZZ_CHECK(wire[i] == '\r' || wire[i] == '\n', "skips a byte of the head");
  FUZZ_CHECK(*ended == 4 || *ended == wire.size() || (wire[*ended] != '\r' && wire[*ended] != '\n'),
             "stops inside the run of line ends");
  for (std::size_t n = 0; n <= std::min<std::size_t>(wire.size(), 8); ++n) {
    const std::optional<std::size_t> open = strayLineEnds(wire.substr(0, n), false);
    FUZZ_CHECK(n < 4 ? !open : open == strayLineEnds(wire.substr(0, 4), true), "decided at %zu bytes", n);
  }
}

// The allowance takes what each piece took from the socket, never more than
// is left, and is used up exactly when the pieces reach it.
void checkAllowance(const std::vector<std::size_t>& ends, std::size_t onHand) {
  HeadAllowance allowance;
  allowance.start(onHand);
  std::size_t taken = onHand, at = 0;
  for (std::size_t end : ends) {
    // Each cut stands for a read of up to 64 KiB, so that the allowance runs out.
    std::size_t n = (end - at) << 8;
    at = end;
    std::size_t before = allowance.left();
    allowance.took(n);
    taken += n;
    FUZZ_CHECK(allowance.left() == (n < before ? before - n : 0), "took %zu of %zu", n, before);
    FUZZ_CHECK(allowance.usedUp() == (taken >= kHeadAllowance), "used up at %zu", taken);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cutCount = data[0] & 7;
  if (size < 1 + cutCount) return 0;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1 + cutCount, size - 1 - cutCount);
  if (wire.empty()) return 0;

  // Whole.
  std::vector<char> whole(wire.begin(), wire.end());
  RequestHeadParser parser;
  const ParseResult r = parser.parse(whole.data(), whole.size());
  FUZZ_CHECK(r.consumed <= whole.size(), "consumed %zu of %zu", r.consumed, whole.size());
  if (r.status == ParseStatus::Complete) checkComplete(r, parser.head(), whole.data(), whole.size());
  if (r.status == ParseStatus::Invalid) FUZZ_CHECK(r.error != HeadError::None, "Invalid without an error");
  if (r.status == ParseStatus::NeedMore) FUZZ_CHECK(r.error == HeadError::None, "NeedMore with an error");
  // Asking again without new bytes changes nothing.
  const std::string want = describe(r, parser.head());
  FUZZ_CHECK(describe(parser.parse(whole.data(), whole.size()), parser.head()) == want, "second call differs");

  // In pieces chosen by the input; the parser is reused after reset(), as the
  // connection's parser cache does.
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  for (std::size_t i = 0; i < cutCount; ++i) {
    at += static_cast<std::size_t>(data[1 + i]) + 1;
    if (at >= wire.size()) break;
    ends.push_back(at);
  }
  ends.push_back(wire.size());
  checkStrayLineEnds(wire);
  checkAllowance(ends, static_cast<std::size_t>(data[0] >> 3) << 16);
  parser.reset();
  const std::string split = feed(parser, wire, ends, /*move=*/true);
  FUZZ_CHECK(split == want, "split feed differs:\n%s\nwhole:\n%s", split.c_str(), want.c_str());

  // One byte at a time.
  if (wire.size() <= kByteFeedLimit) {
    ends.clear();
    for (std::size_t end = 1; end <= wire.size(); ++end) ends.push_back(end);
    RequestHeadParser fresh;
    const std::string bytes = feed(fresh, wire, ends, /*move=*/false);
    FUZZ_CHECK(bytes == want, "byte feed differs:\n%s\nwhole:\n%s", bytes.c_str(), want.c_str());
  }
  return 0;
}

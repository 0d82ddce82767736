// Tests of the request head parser: every row is fed whole, split in two at
// every offset, and one byte at a time, and must give the same result.
#include "http_service/core/request_head.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace http_service {
namespace {

using namespace std::string_view_literals;

// A parser fed with growing prefixes of a wire. Before each call the bytes so
// far move to a fresh buffer, as when the connection's buffer grows, so a view
// kept across calls reads freed memory (which the sanitizer reports).
struct Fed {
  // The head is read through the parser after feeding has ended, and its text may be views into
  // the buffer below. Keeping both in one object makes the head readable for as long as the Fed
  // lives.
  RequestHeadParser parser;
  std::vector<char> buffer;
  ParseResult result;
};

// The values in `ends` are prefix lengths in rising order, not piece sizes. With {4, 10} the first
// call sees bytes 0 to 3 and the second sees bytes 0 to 9, because the parser is handed everything
// so far on each call and must remember by itself how far it got.
std::unique_ptr<Fed> feed(std::string_view wire, const std::vector<std::size_t>& ends) {
  auto fed = std::make_unique<Fed>();
  std::size_t have = 0;
  for (std::size_t end : ends) {
    // Copying from the last buffer rather than from the wire matters: the parser may have
    // rewritten bytes in place, such as the case of a field name, and taking them from the wire
    // again would undo that between calls.
    std::vector<char> moved(fed->buffer);  // the bytes as the parser left them
    // Only the bytes between the previous end and this one are new, so `have` must be moved
    // forward after each step or bytes would be appended twice.
    moved.insert(moved.end(), wire.begin() + have, wire.begin() + end);
    fed->buffer = std::move(moved);
    have = end;
    fed->result = fed->parser.parse(fed->buffer.data(), fed->buffer.size());
    // Complete and Invalid are final, so feeding stops at the first of them and the rest of the
    // wire is not offered. A head followed by another request therefore ends on the same byte
    // count whether it arrives whole or in pieces.
    if (fed->result.status != ParseStatus::NeedMore) break;
  }
  return fed;
}

// Everything a parse produced, as text, so that the feeding ways can be compared.
std::string describe(const Fed& fed) {
  // Status, error and consumed are written for every outcome. They are compared between the
  // feeding ways too, so even an unfinished or refused head must report the same consumed count
  // however it was cut.
  std::ostringstream out;
  out << "status=" << static_cast<int>(fed.result.status) << " error=" << static_cast<int>(fed.result.error)
      << " consumed=" << fed.result.consumed;
  // The head is described only once it is complete. For the other two outcomes the text ends here,
  // and what the parser has gathered so far is not compared.
  if (fed.result.status != ParseStatus::Complete) return out.str();
  const RequestHead& h = fed.parser.head();
  const Url& u = h.url;
  // Enums are cast to int because scoped enums have no stream output of their own. The booleans
  // print as 0 or 1 in a fixed order, so an HTTP/1.0 request that asks for keep-alive and nothing
  // else shows "flags=01000".
  out << "\nmethod=" << h.method << " target=" << h.target << " version=" << h.version.major << "."
      << h.version.minor << "\nscheme=" << u.scheme << " host=" << u.host << "/" << u.hasAuthority
      << " path=" << u.path << " query=" << u.rawQuery << "/" << u.forceQuery << "\nhost=" << h.host
      << " framing=" << static_cast<int>(h.framing) << " length=" << h.contentLength
      << " flags=" << h.wantsClose << h.wants10KeepAlive << h.expectContinue
      << h.expectFailed << h.isPreface;
  for (const HeaderField& f : h.fields.all()) out << "\n" << f.name << ": " << f.value;
  return out.str();
}

// Parses `wire` whole, then split in two at every offset and one byte at a
// time; every way must describe the same result. Returns the whole parse.
std::unique_ptr<Fed> parseEveryWay(std::string_view wire) {
  // The whole parse is the reference for the others. For a wire of n bytes there follow n - 1
  // parses in two pieces and one in n pieces, so the cost grows faster than the length; long wires
  // belong in a test of their own.
  auto whole = feed(wire, {wire.size()});
  const std::string want = describe(*whole);
  // Cuts run from 1 to size - 1, which keeps both pieces non-empty. Among them are the cuts
  // between CR and LF, inside a name, and just before a continuation line, where a parser has to
  // wait for the next byte to decide.
  for (std::size_t cut = 1; cut < wire.size(); ++cut)
    EXPECT_EQ(describe(*feed(wire, {cut, wire.size()})), want) << "split at " << cut;
  std::vector<std::size_t> bytes;
  // The ends are 1, 2, 3 and so on up to the full size, so each call adds a single byte and the
  // parser can stop and resume at every position within one parse.
  for (std::size_t end = 1; end <= wire.size(); ++end) bytes.push_back(end);
  EXPECT_EQ(describe(*feed(wire, bytes)), want) << "one byte at a time";
  return whole;
}

// Joins the fields in list order into one string, such as "Host: h|A: 1", which lets a table row
// state names, values, order and count at once.
std::string fieldsText(const RequestHead& head) {
  std::string text;
  for (const HeaderField& f : head.fields.all()) {
    // Empty text marks the first field. This holds even for an empty name and value, since every
    // field adds at least ": ".
    if (!text.empty()) text += "|";
    text.append(f.name).append(": ").append(f.value);
  }
  return text;
}

constexpr auto kComplete = ParseStatus::Complete;
constexpr auto kInvalid = ParseStatus::Invalid;
constexpr auto kNeedMore = ParseStatus::NeedMore;

// ---------------------------------------------------------------------------
// The request line: method, version, and how it is split.

struct LineCase {
  const char* name;
  std::string_view line;
  // The two refusals differ in kind. A version that cannot be read as numbers within range is a
  // BadRequest, while one that reads well but has an unserved major, such as 2.0 or -0.9, is an
  // UnsupportedVersion.
  HeadError error;  // None: the head is complete
  // Compared only for rows that complete, so refused rows leave the defaults in place.
  int major = 1, minor = 1;
};

// The version numbers may carry one sign and leading zeros: "01" reads as 1 and "-0" as 0, but
// "-1" is refused. The minor number may reach 1000000 and no further, and a digit run too long for
// an integer is refused, not wrapped. The line is split at single spaces, so a doubled space
// leaves an empty target and a trailing one becomes part of the version.
const LineCase kLineCases[] = {
    // Versions
    {"1.1", "GET / HTTP/1.1", HeadError::None, 1, 1},
    {"1.0", "GET / HTTP/1.0", HeadError::None, 1, 0},
    {"leading zero", "GET / HTTP/01.1", HeadError::None, 1, 1},
    {"plus sign", "GET / HTTP/+1.1", HeadError::None, 1, 1},
    {"minus zero", "GET / HTTP/1.-0", HeadError::None, 1, 0},
    {"largest minor", "GET / HTTP/1.1000000", HeadError::None, 1, 1000000},
    {"minor 2 is served", "GET / HTTP/1.2", HeadError::None, 1, 2},
    {"minor too large", "GET / HTTP/1.1000001", HeadError::BadRequest},
    {"huge digit run", "GET / HTTP/1.99999999999999999999999999", HeadError::BadRequest},
    {"negative minor", "GET / HTTP/1.-1", HeadError::BadRequest},
    {"minus zero major parses, then is refused", "GET / HTTP/-0.9", HeadError::UnsupportedVersion},
    {"2.0 parses, then is refused", "GET / HTTP/2.0", HeadError::UnsupportedVersion},
    {"lower-case prefix", "GET / http/1.1", HeadError::BadRequest},
    {"missing dot", "GET / HTTP/11", HeadError::BadRequest},
    {"empty minor", "GET / HTTP/1.", HeadError::BadRequest},
    {"empty major", "GET / HTTP/.1", HeadError::BadRequest},
    {"sign alone", "GET / HTTP/+.1", HeadError::BadRequest},
    {"two signs", "GET / HTTP/+-1.1", HeadError::BadRequest},
    {"second dot", "GET / HTTP/1.1.1", HeadError::BadRequest},
    {"space in version", "GET / HTTP/1.1 x", HeadError::BadRequest},
    {"trailing space", "GET / HTTP/1.1 ", HeadError::BadRequest},
    {"second CR is kept", "GET / HTTP/1.1\r", HeadError::BadRequest},
    {"no version", "GET /", HeadError::BadRequest},
    {"no space at all", "GET", HeadError::BadRequest},
    {"empty line", "", HeadError::BadRequest},
    // Methods: any token, case kept
    {"lower-case method", "get / HTTP/1.1", HeadError::None},
    {"odd token method", "M-SEARCH! / HTTP/1.1", HeadError::None},
    {"empty method", " / HTTP/1.1", HeadError::BadRequest},
    {"non-token method", "GE(T / HTTP/1.1", HeadError::BadRequest},
    {"two spaces: empty target", "GET  / HTTP/1.1", HeadError::BadRequest},
};

TEST(RequestHeadParser, RequestLines) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.name);
    // A valid Host line is added so that a refusal can come only from the request line. For the
    // row that ends in CR the wire holds two of them before the LF; one is dropped as part of the
    // line end and the other stays in the version.
    const std::string wire = std::string(c.line) + "\r\nHost: h\r\n\r\n";
    const auto fed = parseEveryWay(wire);
    if (c.error == HeadError::None) {
      // An assertion rather than an expectation, as the checks below read a head that exists only
      // after a complete parse.
      ASSERT_EQ(fed->result.status, kComplete);
      EXPECT_EQ(fed->parser.head().version.major, c.major);
      EXPECT_EQ(fed->parser.head().version.minor, c.minor);
      // The wanted method is cut from the row itself, up to the first space. This also shows that
      // its case is kept: "get" must not come back as "GET".
      EXPECT_EQ(fed->parser.head().method, c.line.substr(0, c.line.find(' ')));
    } else {
      EXPECT_EQ(fed->result.status, kInvalid);
      EXPECT_EQ(fed->result.error, c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// The request target (its grammar is tested with the URL's own tests) and
// the host the request is for.

TEST(RequestHeadParser, TargetBecomesTheUrl) {
  // The parts are treated differently: the scheme is lowered to "http", the path is decoded from
  // "/a%20b" to "/a b", and the query stays raw. The target keeps the text as it was sent, so it
  // can still be shown or logged unchanged.
  const auto fed = parseEveryWay("GET HTTP://u.example/a%20b?q=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(fed->result.status, kComplete) << describe(*fed);
  const RequestHead& head = fed->parser.head();
  EXPECT_EQ(head.target, "HTTP://u.example/a%20b?q=1");
  EXPECT_EQ(head.url.scheme, "http");
  EXPECT_EQ(head.url.host, "u.example");
  EXPECT_TRUE(head.url.hasAuthority);
  EXPECT_EQ(head.url.path, "/a b");
  EXPECT_EQ(head.url.rawQuery, "q=1");

  // An escape with digits that are not hexadecimal makes the whole head a BadRequest, even though
  // the line splits properly and a Host is present.
  const auto refused = parseEveryWay("GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(refused->result.status, kInvalid);
  EXPECT_EQ(refused->result.error, HeadError::BadRequest);
}

TEST(RequestHeadParser, HostComesFromTheUrlFirst) {
  // A host named in the target wins over the Host field, yet the field must still be sent on
  // HTTP/1.1, as a row of the head table shows.
  const auto absolute = parseEveryWay("GET http://u.example/ HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(absolute->parser.head().host, "u.example");
  const auto origin = parseEveryWay("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(origin->parser.head().host, "h");
  const auto emptyAuthority = parseEveryWay("GET http:///x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(emptyAuthority->parser.head().host, "h");
  // HTTP/1.0 may leave Host out, and the host is then empty. Code that picks a site by host has to
  // expect this.
  const auto none = parseEveryWay("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(none->parser.head().host, "");
}

// ---------------------------------------------------------------------------
// Lines, field lines, the checks, and the body framing.

struct HeadCase {
  const char* name;
  // Each row is a full wire that also goes through every split, so its result may not depend on
  // bytes that come later. A bad line is refused as soon as it is complete, which is why some
  // refused rows stop before the head ends.
  std::string_view wire;
  ParseStatus status;
  // When a head has several faults, the order of the checks picks the error. Line syntax comes
  // first, then Content-Length, the transfer coding, the version and Host. Names and values are
  // checked last, in field order. "HTTP/2.0" with "Transfer-Encoding: gzip" and no Host thus
  // reports the coding, not the version or the missing Host.
  HeadError error = HeadError::None;
  // Continuation lines are trimmed and joined to the value with one space: "x ", "  y  " and "\tz"
  // give "x y z". The space is added even next to nothing, so an empty value continued by "y"
  // becomes " y", and a blank continuation after "x" leaves "x ".
  std::string_view fields = "";  // for Complete: name ": " value, joined by "|"
  // What the body reader will follow. Chunked removes both Transfer-Encoding and Content-Length
  // from the fields, so that no later reader can see two framings. A length of 0 is Empty, and so
  // is a chunked HEAD request, since it has no body to read.
  BodyFraming framing = BodyFraming::Empty;
  // Lengths go up to 9223372036854775807, the largest signed 64-bit value. The row with
  // 18446744073709551621 is 2^64 + 5, which unchecked 64-bit arithmetic would turn into 5 and so
  // frame the body wrongly; it has to be refused.
  std::uint64_t length = 0;
  // Subtracted from the wire's size to get the wanted consumed count. In the row with a second
  // request, "GET /2 HTTP/1.1" and its line end are 17 bytes, and these must be left for the next
  // parse.
  std::size_t trailing = 0;  // bytes after the head, not consumed
};

// Repeated fields follow rules of their own. Equal Content-Length values merge into one and
// differing ones are refused, even beside chunked. Only the first Transfer-Encoding line counts,
// and "identity" ends the reading of its list. A second Host is refused even when equal to the
// first. HEAD is stricter: a length of "0" passes, while "00" and an empty value do not.
const HeadCase kHeadCases[] = {
    // Lines
    {"simple", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", kComplete, HeadError::None, "Host: h"},
    {"bare LF", "GET / HTTP/1.1\nHost: h\n\n", kComplete, HeadError::None, "Host: h"},
    {"mixed line ends", "GET / HTTP/1.1\nHost: h\r\n\n", kComplete, HeadError::None, "Host: h"},
    {"next request left", "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\n", kComplete, HeadError::None,
     "Host: h", BodyFraming::Empty, 0, 17},
    {"no fields on 1.0", "GET / HTTP/1.0\r\n\r\n", kComplete, HeadError::None, ""},
    {"head not ended", "GET / HTTP/1.1\r\nHost: h\r\n", kNeedMore},
    {"line not ended", "GET / HTTP/1.1\r\nHost: h\r", kNeedMore},
    {"request line not ended", "GET / HTTP/1.1", kNeedMore},
    {"stray empty line first", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", kInvalid, HeadError::BadRequest},
    {"bad request line before the head ends", "GET /\r\nHost", kInvalid, HeadError::BadRequest},

    // Field lines
    {"canonical names", "GET / HTTP/1.1\r\nhOST: h\r\ncontent-type: t\r\nx-a-B: v\r\n\r\n", kComplete,
     HeadError::None, "Host: h|Content-Type: t|X-A-B: v"},
    {"value trimmed", "GET / HTTP/1.1\r\nHost: h\r\nA: \t v  w \t\r\n\r\n", kComplete, HeadError::None,
     "Host: h|A: v  w"},
    {"empty values", "GET / HTTP/1.1\r\nHost: h\r\nA:\r\nB: \t\r\n\r\n", kComplete, HeadError::None,
     "Host: h|A: |B: "},
    {"colon in value", "GET / HTTP/1.1\r\nHost: h\r\nA: b:c\r\n\r\n", kComplete, HeadError::None, "Host: h|A: b:c"},
    {"repeats keep their order", "GET / HTTP/1.1\r\nA: 1\r\nHost: h\r\nB: 2\r\na: 3\r\n\r\n", kComplete,
     HeadError::None, "A: 1|Host: h|B: 2|A: 3"},
    {"continuation lines", "GET / HTTP/1.1\r\nHost: h\r\nA: x \r\n  y  \r\n\tz\r\nB: b\r\n\r\n", kComplete,
     HeadError::None, "Host: h|A: x y z|B: b"},
    {"continuation of an empty value", "GET / HTTP/1.1\r\nHost: h\r\nA:\r\n y\n\r\n", kComplete,
     HeadError::None, "Host: h|A:  y"},
    {"blank continuation is not the end", "GET / HTTP/1.1\r\nHost: h\r\nA: x\r\n \t\r\nB: b\r\n\r\n", kComplete,
     HeadError::None, "Host: h|A: x |B: b"},
    {"empty name skipped with its continuation",
     "GET / HTTP/1.1\r\n: first\r\nHost: h\r\n: skipped\r\n more\r\nB: b\r\n\r\n", kComplete, HeadError::None,
     "Host: h|B: b"},
    {"first field line continues the request line", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", kInvalid,
     HeadError::BadRequest},
    {"leading tab refused at once", "GET / HTTP/1.1\r\n\t", kInvalid, HeadError::BadRequest},
    {"line without colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", kInvalid, HeadError::BadRequest},
    {"line without colon refused at once", "GET / HTTP/1.1\r\nNoColon\r\n", kInvalid, HeadError::BadRequest},
    {"space before colon", "GET / HTTP/1.1\r\nHost: h\r\nA : b\r\n\r\n", kInvalid, HeadError::InvalidHeaderName},
    {"non-token name", "GET / HTTP/1.1\r\nHost: h\r\nA(b): c\r\n\r\n", kInvalid, HeadError::InvalidHeaderName},
    {"control byte in value", "GET / HTTP/1.1\r\nHost: h\r\nA: b\x01" "c\r\n\r\n", kInvalid,
     HeadError::InvalidHeaderValue},
    {"control byte in a continuation", "GET / HTTP/1.1\r\nHost: h\r\nA: x\r\n \x01yyyy\r\n\r\n", kInvalid,
     HeadError::InvalidHeaderValue},
    {"DEL in value", "GET / HTTP/1.1\r\nHost: h\r\nA: b\x7f\r\n\r\n", kInvalid, HeadError::InvalidHeaderValue},
    {"CR inside a line", "GET / HTTP/1.1\r\nHost: h\r\nA: x\ry\r\n\r\n", kInvalid, HeadError::InvalidHeaderValue},
    {"only one CR dropped", "GET / HTTP/1.1\r\nHost: h\r\nA: x\r\r\n\r\n", kInvalid, HeadError::InvalidHeaderValue},
    {"tab and high bytes in value", "GET / HTTP/1.1\r\nHost: h\r\nA: b\tc\xC3\xA9\r\n\r\n", kComplete,
     HeadError::None, "Host: h|A: b\tc\xC3\xA9"},

    // Checks, in their order
    {"missing Host", "GET / HTTP/1.1\r\n\r\n", kInvalid, HeadError::MissingHost},
    {"missing Host on 1.2", "GET / HTTP/1.2\r\nA: b\r\n\r\n", kInvalid, HeadError::MissingHost},
    {"absolute target still needs Host", "GET http://h/ HTTP/1.1\r\n\r\n", kInvalid, HeadError::MissingHost},
    {"CONNECT needs no Host", "CONNECT h:443 HTTP/1.1\r\n\r\n", kComplete, HeadError::None, ""},
    {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", kInvalid, HeadError::TooManyHosts},
    {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", kComplete, HeadError::None, "Host: "},
    {"bracketed Host", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", kComplete, HeadError::None, "Host: [::1]:80"},
    {"Host with space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", kInvalid, HeadError::MalformedHost},
    {"Host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", kInvalid, HeadError::MalformedHost},
    {"version before Host", "GET / HTTP/2.0\r\n\r\n", kInvalid, HeadError::UnsupportedVersion},
    {"0.9 refused", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", kInvalid, HeadError::UnsupportedVersion},
    {"missing Host before names", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", kInvalid, HeadError::MissingHost},
    {"two Hosts before names", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nBad Name: x\r\n\r\n", kInvalid,
     HeadError::TooManyHosts},
    {"value before a later name", "GET / HTTP/1.1\r\nHost: h\r\nA: \x01\r\nB c: d\r\n\r\n", kInvalid,
     HeadError::InvalidHeaderValue},
    {"name before a later value", "GET / HTTP/1.1\r\nHost: h\r\nB c: d\r\nA: \x01\r\n\r\n", kInvalid,
     HeadError::InvalidHeaderName},
    {"framing before the checks", "GET / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n", kInvalid,
     HeadError::UnsupportedTransferEncoding},
    {"length before the checks", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", kInvalid, HeadError::BadRequest},
    {"removed fields are not checked", "GET / HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: \x01\r\n\r\n", kComplete,
     HeadError::None, "Host: h"},

    // Content-Length
    {"length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", kComplete, HeadError::None,
     "Host: h|Content-Length: 5", BodyFraming::Length, 5},
    {"length 0 kept", "POST / HTTP/1.1\r\nHost: h\r\ncontent-length: 0\r\n\r\n", kComplete, HeadError::None,
     "Host: h|Content-Length: 0"},
    {"empty length dropped", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: \r\n\r\n", kComplete,
     HeadError::None, "Host: h"},
    {"equal lengths merged", "POST / HTTP/1.1\r\nContent-Length: 5\r\nHost: h\r\nContent-Length: 5 \r\n \r\n\r\n",
     kComplete, HeadError::None, "Content-Length: 5|Host: h", BodyFraming::Length, 5},
    {"differing lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     kInvalid, HeadError::BadRequest},
    {"length and empty length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length:\r\n\r\n",
     kInvalid, HeadError::BadRequest},
    {"plus sign", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", kComplete, HeadError::None,
     "Host: h|Content-Length: +5", BodyFraming::Length, 5},
    {"leading zeros", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 007\r\n\r\n", kComplete, HeadError::None,
     "Host: h|Content-Length: 007", BodyFraming::Length, 7},
    {"minus zero", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -0\r\n\r\n", kComplete, HeadError::None,
     "Host: h|Content-Length: -0"},
    {"largest length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n", kComplete,
     HeadError::None, "Host: h|Content-Length: 9223372036854775807", BodyFraming::Length,
     9223372036854775807ull},
    {"negative", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", kInvalid, HeadError::BadRequest},
    {"beyond 63 bits", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n", kInvalid,
     HeadError::BadRequest},
    {"beyond 64 bits", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551621\r\n\r\n", kInvalid,
     HeadError::BadRequest},
    {"sign alone", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +\r\n\r\n", kInvalid, HeadError::BadRequest},
    {"two numbers", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5 5\r\n\r\n", kInvalid, HeadError::BadRequest},
    {"hex", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x5\r\n\r\n", kInvalid, HeadError::BadRequest},

    // Transfer-Encoding
    {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", kComplete, HeadError::None,
     "Host: h", BodyFraming::Chunked},
    {"chunked in any case, spaces and tabs around it",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \tCHUNKED \t, identity\r\n\r\n", kComplete, HeadError::None,
     "Host: h", BodyFraming::Chunked},
    // Only spaces and tabs surround an element: any other byte makes it an
    // unknown coding, never chunked.
    {"chunked and a vertical tab", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\x0b\r\n\r\n", kInvalid,
     HeadError::UnsupportedTransferEncoding},
    {"a form feed and chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \x0c" "chunked\r\n\r\n", kInvalid,
     HeadError::UnsupportedTransferEncoding},
    {"chunked and a CR", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\r\n\r\n", kInvalid,
     HeadError::UnsupportedTransferEncoding},
    {"gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", kInvalid,
     HeadError::UnsupportedTransferEncoding},
    {"gzip, chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", kInvalid,
     HeadError::UnsupportedTransferEncoding},
    {"chunked, gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", kInvalid,
     HeadError::UnsupportedTransferEncoding},
    {"trailing comma", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked,\r\n\r\n", kInvalid,
     HeadError::UnsupportedTransferEncoding},
    {"empty coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n", kInvalid,
     HeadError::UnsupportedTransferEncoding},
    {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", kInvalid,
     HeadError::BadRequest},
    {"unknown coding after chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked,chunked,x\r\n\r\n",
     kInvalid, HeadError::UnsupportedTransferEncoding},
    {"identity stops", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity, gzip\r\n\r\n",
     kComplete, HeadError::None, "Host: h", BodyFraming::Chunked},
    {"identity alone frames by length",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity, gzip\r\nContent-Length: 3\r\n\r\n", kComplete,
     HeadError::None, "Host: h|Content-Length: 3", BodyFraming::Length, 3},
    {"only the first line counts",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", kComplete,
     HeadError::None, "Host: h", BodyFraming::Chunked},
    {"first line identity",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n", kComplete,
     HeadError::None, "Host: h"},
    {"ignored on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n", kComplete,
     HeadError::None, "Content-Length: 2", BodyFraming::Length, 2},

    // Content-Length beside chunked: its rules hold first, then chunked drops it.
    {"one length beside chunked dropped",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n", kComplete,
     HeadError::None, "Host: h", BodyFraming::Chunked},
    {"equal lengths beside chunked dropped",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
     kComplete, HeadError::None, "Host: h", BodyFraming::Chunked},
    {"empty length beside chunked",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\nTransfer-Encoding: chunked\r\n\r\n", kComplete,
     HeadError::None, "Host: h", BodyFraming::Chunked},
    {"differing lengths beside chunked",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n",
     kInvalid, HeadError::BadRequest},
    {"malformed length beside chunked",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n", kInvalid,
     HeadError::BadRequest},
    {"lengths refused before the coding",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\nTransfer-Encoding: gzip\r\n\r\n",
     kInvalid, HeadError::BadRequest},

    // HEAD
    {"HEAD with length 3", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n", kInvalid,
     HeadError::BadRequest},
    {"HEAD with length 0 twice", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
     kComplete, HeadError::None, "Host: h|Content-Length: 0"},
    {"HEAD with length 00", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 00\r\n\r\n", kInvalid,
     HeadError::BadRequest},
    {"HEAD with empty length", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", kInvalid,
     HeadError::BadRequest},
    {"HEAD chunked has no body", "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", kComplete,
     HeadError::None, "Host: h"},
    {"HEAD chunked with length 3",
     "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", kInvalid,
     HeadError::BadRequest},
    {"HEAD chunked with length 0",
     "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", kComplete,
     HeadError::None, "Host: h"},

    // Trailer
    {"trailer names a length",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-A, content-length\r\n\r\n", kInvalid,
     HeadError::BadRequest},
    {"trailer names the coding",
     "POST / HTTP/1.1\r\nHost: h\r\nTrailer: X-A\r\nTrailer: \tTRANSFER-encoding\r\nTransfer-Encoding: chunked\r\n\r\n",
     kInvalid, HeadError::BadRequest},
    {"a trailer name and a vertical tab is another name",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\x0b\r\n\r\n", kInvalid,
     HeadError::InvalidHeaderValue},
    {"trailer names itself", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: a,trailer\r\n\r\n",
     kInvalid, HeadError::BadRequest},
    {"HEAD chunked trailer checked",
     "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n", kInvalid,
     HeadError::BadRequest},
    {"plain trailer kept", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-A, X-B\r\n\r\n",
     kComplete, HeadError::None, "Host: h|Trailer: X-A, X-B", BodyFraming::Chunked},
    {"trailer unchecked without chunked",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTrailer: Content-Length\r\n\r\n", kComplete,
     HeadError::None, "Host: h|Content-Length: 1|Trailer: Content-Length", BodyFraming::Length, 1},

    // The HTTP/2 preface
    {"bare preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", kComplete, HeadError::None, "", BodyFraming::Empty, 0, 6},
    {"preface with a field needs Host", "PRI * HTTP/2.0\r\nA: b\r\n\r\n", kInvalid, HeadError::MissingHost},
    {"preface with Host", "PRI * HTTP/2.0\r\nHost: h\r\n\r\n", kComplete, HeadError::None, "Host: h"},
    {"PRI with a path", "PRI / HTTP/2.0\r\n\r\n", kInvalid, HeadError::UnsupportedVersion},
    {"pri in lower case", "pri * HTTP/2.0\r\n\r\n", kInvalid, HeadError::UnsupportedVersion},
    {"PRI on 2.1", "PRI * HTTP/2.1\r\n\r\n", kInvalid, HeadError::UnsupportedVersion},
};

TEST(RequestHeadParser, HeadsInEverySplit) {
  for (const HeadCase& c : kHeadCases) {
    SCOPED_TRACE(c.name);
    const auto fed = parseEveryWay(c.wire);
    // Status and error are checked for all rows, with the full description in the message, and a
    // mismatch does not stop the table.
    EXPECT_EQ(fed->result.status, c.status) << describe(*fed);
    EXPECT_EQ(fed->result.error, c.error);
    // Both sides are tested because the expectations above do not end the loop. A row that
    // completes against its expectation has no wanted fields to compare, and one that fails to
    // complete has no head to read.
    if (fed->result.status != kComplete || c.status != kComplete) continue;
    const RequestHead& head = fed->parser.head();
    // The count includes the empty line that ends the head, so the body or the next request starts
    // exactly there.
    EXPECT_EQ(fed->result.consumed, c.wire.size() - c.trailing);
    EXPECT_EQ(fieldsText(head), c.fields);
    EXPECT_EQ(head.framing, c.framing);
    EXPECT_EQ(head.contentLength, c.length);
  }
}

// ---------------------------------------------------------------------------
// Close wishes, Expect, and the preface mark.

struct FlagCase {
  const char* name;
  std::string_view wire;
  // The order of these five matters, since the rows fill them by position and a swapped pair would
  // still compile.
  bool wantsClose, wants10KeepAlive, expectContinue, expectFailed, isPreface;
};

// "close" counts as a comma-separated element in any Connection line, but as a space-separated
// token only in the first: "a close" there asks to close, "b close" in a second line does not.
// expectContinue needs HTTP/1.1 and a body to wait for. expectFailed needs a first Expect value
// that is not empty and does not hold 100-continue; a 100-continue that is merely not needed sets
// neither flag.
const FlagCase kFlagCases[] = {
    // Connection
    {"1.1 plain", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, false, false, false, false},
    {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", true, false, false, false, false},
    {"1.1 close element in a list", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n", true,
     false, false, false, false},
    {"1.1 close in a later line", "GET / HTTP/1.1\r\nHost: h\r\nConnection: a\r\nConnection: close\r\n\r\n", true,
     false, false, false, false},
    {"1.1 close token, not element", "GET / HTTP/1.1\r\nHost: h\r\nConnection: a close\r\n\r\n", true,
     false, false, false, false},
    {"1.1 token only in a later line", "GET / HTTP/1.1\r\nHost: h\r\nConnection: a\r\nConnection: b close\r\n\r\n",
     false, false, false, false, false},
    // HTTP/1.0 closes by its version; it asks to close only as 1.1 does.
    {"1.0 plain", "GET / HTTP/1.0\r\n\r\n", false, false, false, false, false},
    {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, true, false, false, false},
    {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true, true, false,
     false, false},
    {"1.0 keep-alive token only", "GET / HTTP/1.0\r\nConnection: x keep-alive\r\n\r\n", false, true, false,
     false, false},
    {"1.2 keep-alive", "GET / HTTP/1.2\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", false, false, false,
     false, false},
    // Expect
    {"continue with a length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
     false, false, true, false, false},
    {"continue with chunked",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: foo, 100-Continue\r\n\r\n", false,
     false, true, false, false},
    {"continue without a body", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", false, false,
     false, false, false},
    {"continue with length 0", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n",
     false, false, false, false, false},
    {"continue on 1.0", "POST / HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false, false,
     false, false, false},
    {"continue on HEAD chunked",
     "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n", false, false,
     false, false, false},
    {"other expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continued\r\n\r\n", false, false, false,
     true, false},
    {"empty expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect:\r\n\r\n", false, false, false, false, false},
    {"only the first Expect counts", "GET / HTTP/1.1\r\nHost: h\r\nExpect:\r\nExpect: foo\r\n\r\n", false,
     false, false, false, false},
    // Preface
    {"bare preface", "PRI * HTTP/2.0\r\n\r\n", false, false, false, false, true},
    {"preface with only an empty name", "PRI * HTTP/2.0\r\n: x\r\n\r\n", false, false, false, false, true},
    {"preface with Host is not bare", "PRI * HTTP/2.0\r\nHost: h\r\n\r\n", false, false, false, false, false},
};

TEST(RequestHeadParser, CloseWishExpectAndPreface) {
  for (const FlagCase& c : kFlagCases) {
    SCOPED_TRACE(c.name);
    const auto fed = parseEveryWay(c.wire);
    // Unlike in the head table, every row here must complete, so a row that does not ends the
    // whole test.
    ASSERT_EQ(fed->result.status, kComplete) << describe(*fed);
    const RequestHead& head = fed->parser.head();
    EXPECT_EQ(head.wantsClose, c.wantsClose);
    EXPECT_EQ(head.wants10KeepAlive, c.wants10KeepAlive);
    EXPECT_EQ(head.expectContinue, c.expectContinue);
    EXPECT_EQ(head.expectFailed, c.expectFailed);
    EXPECT_EQ(head.isPreface, c.isPreface);
  }
}

// ---------------------------------------------------------------------------
// Reuse, large heads, and the fixed replies.

TEST(RequestHeadParser, ResetParsesPipelinedHeadsWithoutLeftovers) {
  // The first request is chosen to fill much of the head: an absolute target with a query, a
  // length and a keep-alive wish. No body follows it, although it announces two bytes, so the
  // second request begins right where the first head ends.
  std::string wire =
      "POST http://a/x?q HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"
      "GET /y HTTP/1.1\r\nHost: b\r\n\r\n";
  RequestHeadParser parser;
  // The full wire is passed, and the parser must stop at the first head's empty line by itself.
  const ParseResult first = parser.parse(wire.data(), wire.size());
  ASSERT_EQ(first.status, kComplete);
  EXPECT_EQ(parser.head().framing, BodyFraming::Length);
  EXPECT_EQ(parser.head().url.rawQuery, "q");

  // Without this call the parser would keep its first result, and the second request would not be
  // parsed.
  parser.reset();
  // The second parse gets a pointer moved past the first head. Its consumed count is relative to
  // that pointer, not to the start of the wire.
  const ParseResult second = parser.parse(wire.data() + first.consumed, wire.size() - first.consumed);
  ASSERT_EQ(second.status, kComplete);
  EXPECT_EQ(second.consumed, wire.size() - first.consumed);
  const RequestHead& head = parser.head();
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.url.path, "/y");
  // The first head set the scheme, the URL's host and the authority mark, and an origin-form
  // target sets none of them. A value left over here would send the second request to host "a"
  // instead of "b".
  EXPECT_EQ(head.url.scheme, "");
  EXPECT_EQ(head.url.host, "");
  EXPECT_FALSE(head.url.hasAuthority);
  EXPECT_EQ(head.url.rawQuery, "");
  EXPECT_EQ(head.host, "b");
  // A framing or length kept from the first request would make the connection take the start of a
  // following request for a body.
  EXPECT_EQ(head.framing, BodyFraming::Empty);
  EXPECT_EQ(head.contentLength, 0u);
  EXPECT_FALSE(head.wantsClose);
  EXPECT_FALSE(head.wants10KeepAlive);
  EXPECT_FALSE(head.expectContinue);
  EXPECT_EQ(fieldsText(head), "Host: b");
}

TEST(RequestHeadParser, ResultStaysUntilReset) {
  // The line without a colon settles the result before the head has ended.
  std::string wire = "GET / HTTP/1.1\r\nNoColon\r\n";
  RequestHeadParser parser;
  EXPECT_EQ(parser.parse(wire.data(), wire.size()).status, kInvalid);
  // Appending may move the string, so its data pointer is taken again for the next call. The
  // parser is given the longer input from its start, as in any later call for the same head.
  wire += "Host: h\r\n\r\n";
  EXPECT_EQ(parser.parse(wire.data(), wire.size()).status, kInvalid);
  // Reset makes the parser usable again after a refusal, and the next call starts on unrelated
  // bytes with nothing carried over.
  parser.reset();
  std::string good = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_EQ(parser.parse(good.data(), good.size()).status, kComplete);
}

TEST(RequestHeadParser, MegabyteHeadInFourKibSteps) {
  std::string wire = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Host is the field at index 0, so counting from 1 makes "x-field-N" the field at index N. After
  // the loop the counter is one past the last number, which equals the number of fields.
  std::size_t fields = 1;
  // The size is checked before each field, so the wire ends a little beyond 1 MiB: the last field
  // is number 38066, and with the closing empty line there are 1048603 bytes.
  while (wire.size() < (1u << 20)) {
    wire += "x-field-" + std::to_string(fields) + ": value " + std::to_string(fields) + "\r\n";
    // Every hundredth value is continued on a second line, so joining is tried at many places
    // relative to the 4096-byte steps.
    if (fields % 100 == 0) wire += "\t continued\r\n";
    ++fields;
  }
  wire += "\r\n";

  // The buffer grows as a connection's would, moving when it reallocates.
  std::string buffer;
  RequestHeadParser parser;
  // Declared outside the loop because the last step's result is checked after it.
  ParseResult result;
  for (std::size_t at = 0; at < wire.size(); at += 4096) {
    // The append stops at the wire's end, so the last step may be short; here it is the 257th and
    // adds 27 bytes.
    buffer.append(wire, at, 4096);
    result = parser.parse(buffer.data(), buffer.size());
    // The head ends with the wire's very last byte, so each earlier step must ask for more. A
    // result other than NeedMore here means the parser mistook a step's edge for the end or
    // refused a cut line.
    if (at + 4096 < wire.size()) {
      ASSERT_EQ(result.status, kNeedMore) << "at " << at;
    }
  }
  ASSERT_EQ(result.status, kComplete);
  EXPECT_EQ(result.consumed, wire.size());
  const auto all = parser.head().fields.all();
  // This compares the count with Host included, and it is asserted because the next lines index
  // into the list.
  ASSERT_EQ(all.size(), fields);
  EXPECT_EQ(all[100].name, "X-Field-100");
  // The tab and space before "continued" are trimmed and one space joins the two lines.
  EXPECT_EQ(all[100].value, "value 100 continued");
  EXPECT_EQ(all.back().name, "X-Field-" + std::to_string(fields - 1));
  // The last number, 38066, is not a multiple of 100, so its value has no continuation. Changing
  // the line format or the size limit could alter that, and this expectation with it.
  EXPECT_EQ(all.back().value, "value " + std::to_string(fields - 1));
}

}  // namespace
}  // namespace http_service

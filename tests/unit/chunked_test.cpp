// Tests for ChunkedDecoder: a table of chunked bodies, each fed the way the
// connection feeds it (whole, split at every offset, a byte at a time, into a
// tiny output, and with chunk data read around the decoder), all of which
// must agree; plus the per-call contract the body stream relies on.
#include "http_service/core/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace http_service {
namespace {

// How a body stands once all its bytes were offered.
enum class Ends { End, Failed, Waiting };

const char* endsName(Ends e) {
  switch (e) {
    case Ends::End: return "End";
    case Ends::Failed: return "Failed";
    case Ends::Waiting: return "Waiting";
  }
  return "?";
}

struct Outcome {
  std::string data;   // decoded bytes, in order
  Ends ends = Ends::Waiting;
  std::string left;   // wire bytes never consumed
};

struct Feed {
  const char* name;
  std::vector<std::size_t> cuts;   // piece boundaries inside the wire
  std::size_t outSize;
  bool bypass;                     // read chunk data around the decoder when it can
};

// Plays the connection's part: keeps the unconsumed bytes, appends each piece
// as a socket read would, calls decode until it needs more, and at the end
// (when `eof`) calls once more with atEof.
Outcome decodeFed(std::string_view wire, const Feed& feed, bool eof) {
  ChunkedDecoder decoder;
  Outcome result;
  std::string pending;
  std::size_t offered = 0;   // wire bytes handed to the caller so far
  std::vector<char> out(std::max<std::size_t>(feed.outSize, 1));
  bool over = false;

  const auto pump = [&](bool atEof) {
    for (int guard = 0; guard < 100000; ++guard) {
      const DecodeStep step = decoder.decode(pending, out.data(), feed.outSize, atEof);
      EXPECT_LE(step.consumed, pending.size());
      EXPECT_LE(step.produced, feed.outSize);
      result.data.append(out.data(), step.produced);
      pending.erase(0, step.consumed);
      if (step.status != ChunkedStatus::Ok) {
        result.ends = step.status == ChunkedStatus::End ? Ends::End : Ends::Failed;
        EXPECT_EQ(decoder.ended(), step.status == ChunkedStatus::End);
        EXPECT_EQ(decoder.failed(), step.status == ChunkedStatus::Failed);
        over = true;
        return;
      }
      if (step.needMore) {
        EXPECT_FALSE(atEof) << "needMore at end of stream";
        return;
      }
      // Ok without needMore means `out` filled up: there must be progress.
      EXPECT_EQ(step.produced, feed.outSize);
    }
    ADD_FAILURE() << "decode made no progress";
    over = true;
  };

  std::vector<std::size_t> bounds = feed.cuts;
  bounds.push_back(wire.size());
  for (std::size_t bound : bounds) {
    bound = std::min(bound, wire.size());
    if (over || bound < offered) continue;
    if (feed.bypass && pending.empty() && decoder.dataRemaining() > 0) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(decoder.dataRemaining(), bound - offered));
      result.data.append(wire.substr(offered, n));
      decoder.dataRead(n);
      offered += n;
    }
    pending.append(wire.substr(offered, bound - offered));
    offered = bound;
    pump(false);
  }
  if (!over && eof) pump(true);

  if (over) {
    // Sticky: a finished decoder consumes and produces nothing more.
    const DecodeStep again = decoder.decode(pending, out.data(), feed.outSize, false);
    EXPECT_EQ(again.consumed, 0u);
    EXPECT_EQ(again.produced, 0u);
    EXPECT_EQ(again.status, result.ends == Ends::End ? ChunkedStatus::End : ChunkedStatus::Failed);
  }
  result.left = std::string(wire.substr(offered - pending.size()));
  return result;
}

std::vector<Feed> feedsFor(std::size_t size) {
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < size; ++i) everyByte.push_back(i);
  std::vector<Feed> feeds = {
      {"whole", {}, 4096, false},
      {"byte at a time", everyByte, 4096, false},
      {"byte at a time, bypass", everyByte, 4096, true},
      {"whole, out 1", {}, 1, false},
      {"whole, out 3", {}, 3, false},
      {"byte at a time, out 3", everyByte, 3, false},
  };
  for (std::size_t i = 0; i <= size; ++i) {
    feeds.push_back({"split", {i}, 4096, false});
    feeds.push_back({"split, bypass", {i}, 4096, true});
  }
  return feeds;
}

struct Case {
  std::string name;
  std::string wire;
  std::string data;   // decoded bytes
  Ends ends;
  std::string left;   // bytes left unconsumed
  bool eof;           // the stream ends after the wire
};

std::string pad(std::size_t n, char c = 'x') { return std::string(n, c); }

std::vector<Case> cases() {
  return {
      // Framing that decodes.
      {"3 and 2 then 0", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", Ends::End, "", false},
      {"lower and upper hex", "a\r\n0123456789\r\nB\r\nhello world\r\n0\r\n\r\n",
       "0123456789hello world", Ends::End, "", false},
      {"mixed case two digits", "1f\r\n" + pad(31) + "\r\n1F\r\n" + pad(31, 'y') + "\r\n0\r\n\r\n",
       pad(31) + pad(31, 'y'), Ends::End, "", false},
      {"extension", "5;name=value\r\nhello\r\n0;x=\"a b\"\r\n\r\n", "hello", Ends::End, "", false},
      {"trailing whitespace", "5 \t \r\nhello\r\n0\t\r\r\n\r\n", "hello", Ends::End, "", false},
      {"whitespace after extension", "5;x \r\nhello\r\n0\r\n\r\n", "hello", Ends::End, "", false},
      {"bare LF size lines", "5\nhello\r\n0\n\r\n", "hello", Ends::End, "", false},
      {"empty size line is 0", "\r\n\r\n", "", Ends::End, "", false},
      {"only an extension is 0", ";x\r\n\r\n", "", Ends::End, "", false},
      {"16 digits with leading zeros", "0000000000000005\r\nhello\r\n0\r\n\r\n", "hello",
       Ends::End, "", false},
      {"pipelined bytes stay", "3\r\nabc\r\n0\r\n\r\nPOST / HTTP/1.1\r\n", "abc", Ends::End,
       "POST / HTTP/1.1\r\n", false},

      // Size lines that fail.
      {"space before digits", " 5\r\nhello\r\n0\r\n\r\n", "", Ends::Failed,
       " 5\r\nhello\r\n0\r\n\r\n", false},
      {"space before extension", "5 ;x\r\nhello\r\n", "", Ends::Failed, "5 ;x\r\nhello\r\n",
       false},
      {"17 digits", "0000000000000000a\r\n0123456789\r\n0\r\n\r\n", "", Ends::Failed,
       "0000000000000000a\r\n0123456789\r\n0\r\n\r\n", false},
      {"non-hex byte", "5g\r\nhello\r\n", "", Ends::Failed, "5g\r\nhello\r\n", false},
      {"0x prefix", "0x5\r\nhello\r\n", "", Ends::Failed, "0x5\r\nhello\r\n", false},
      {"bad second size keeps first data", "3\r\nabc\r\n-2\r\nde\r\n", "abc", Ends::Failed,
       "-2\r\nde\r\n", false},

      // The largest size is valid; its data simply never comes.
      {"16 digits, data pending", "ffffffffffffffff\r\nabc", "abc", Ends::Waiting, "", false},
      {"16 digits, data cut by eof", "FFFFFFFFFFFFFFFF\r\nabc", "abc", Ends::Failed, "", true},

      // Size line length: 4095 bytes with the LF pass, 4096 fail.
      {"size line of 4095", "5;" + pad(4091) + "\r\nhello\r\n0\r\n\r\n", "hello", Ends::End, "",
       false},
      {"size line of 4096", "5;" + pad(4092) + "\r\nhello\r\n0\r\n\r\n", "", Ends::Failed,
       "5;" + pad(4092) + "\r\nhello\r\n0\r\n\r\n", false},
      {"size line of 4096 after data", "1\r\nz\r\n5;" + pad(4092) + "\r\nhello\r\n", "z",
       Ends::Failed, "5;" + pad(4092) + "\r\nhello\r\n", false},
      {"4096 bytes without LF", "5;" + pad(4094), "", Ends::Failed, "5;" + pad(4094), false},
      {"4095 bytes without LF", "5;" + pad(4093), "", Ends::Waiting, "5;" + pad(4093), false},

      // The CRLF after chunk data.
      {"no CRLF after data", "3\r\nabcX\r\n0\r\n\r\n", "abc", Ends::Failed, "X\r\n0\r\n\r\n",
       false},
      {"bare LF after data", "3\r\nabc\n0\r\n\r\n", "abc", Ends::Failed, "\n0\r\n\r\n", false},
      {"other then LF after data", "3\r\nabcx\n0\r\n\r\n", "abc", Ends::Failed, "x\n0\r\n\r\n",
       false},
      {"CR then other after data", "3\r\nabc\rx", "abc", Ends::Failed, "\rx", false},
      {"one byte of CRLF", "3\r\nabcX", "abc", Ends::Waiting, "X", false},

      // Trailers.
      {"trailer", "0\r\nX: y\r\n\r\n", "", Ends::End, "", false},
      {"trailer with continuation", "0\r\nX: y\r\n\tz\r\nEmpty:\r\n\r\nGET", "", Ends::End, "GET",
       false},
      {"trailer ends at first empty line", "0\r\nX: y\n\nZ\r\n\r\n", "", Ends::End, "Z\r\n\r\n",
       false},
      {"trailer line without colon", "0\r\nX: y\r\nbad\r\n\r\n", "", Ends::Failed,
       "X: y\r\nbad\r\n\r\n", false},
      {"trailer starting with continuation", "0\r\n X: y\r\n\r\n", "", Ends::Failed,
       " X: y\r\n\r\n", false},
      {"trailer ending at byte 4096", "0\r\nX: " + pad(4089) + "\r\n\r\nGET", "", Ends::End,
       "GET", false},
      {"trailer ending at byte 4097", "0\r\nX: " + pad(4090) + "\r\n\r\n", "", Ends::Failed,
       "X: " + pad(4090) + "\r\n\r\n", false},
      {"trailer never ending", "3\r\nabc\r\n0\r\nX: " + pad(5000), "abc", Ends::Failed,
       "X: " + pad(5000), false},
      {"trailer not ended yet", "0\r\nX: y\r\n", "", Ends::Waiting, "X: y\r\n", false},
      {"trailer needs two bytes first", "0\r\nX", "", Ends::Waiting, "X", false},

      // The stream ends in each state.
      {"eof before anything", "", "", Ends::Failed, "", true},
      {"eof in size line", "3\r", "", Ends::Failed, "3\r", true},
      {"eof in data", "3\r\nab", "ab", Ends::Failed, "", true},
      {"eof before CRLF", "3\r\nabc\r", "abc", Ends::Failed, "\r", true},
      {"eof after size 0", "0\r\n", "", Ends::Failed, "", true},
      {"eof after size 0 and CR", "0\r\n\r", "", Ends::Failed, "\r", true},
      {"eof in trailer", "0\r\nX: y\r\n", "", Ends::Failed, "X: y\r\n", true},
      {"eof after end is harmless", "1\r\nq\r\n0\r\n\r\n", "q", Ends::End, "", true},
  };
}

TEST(ChunkedDecoder, EveryRowAgreesInEveryFeed) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (const Feed& feed : feedsFor(c.wire.size())) {
      const std::string where = feed.cuts.size() == 1 ? " at " + std::to_string(feed.cuts[0]) : "";
      SCOPED_TRACE(feed.name + where);
      const Outcome got = decodeFed(c.wire, feed, c.eof);
      EXPECT_EQ(got.data, c.data);
      EXPECT_STREQ(endsName(got.ends), endsName(c.ends));
      EXPECT_EQ(got.left, c.left);
      if (::testing::Test::HasFailure()) return;   // one broken row, not thousands of lines
    }
  }
}

// The body stream relies on what one call does, not only on the sum of calls.
TEST(ChunkedDecoder, OneCallCarriesDataWithTheEnd) {
  ChunkedDecoder d;
  char out[16];
  const std::string_view wire = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nNEXT";
  const DecodeStep s = d.decode(wire, out, sizeof out, false);
  EXPECT_EQ(s.status, ChunkedStatus::End);
  EXPECT_EQ(std::string_view(out, s.produced), "abcde");
  EXPECT_EQ(s.consumed, wire.size() - 4);
}

TEST(ChunkedDecoder, StopsAtPartialSizeLineWithDataInHand) {
  ChunkedDecoder d;
  char out[16];
  const DecodeStep s = d.decode("3\r\nabc\r\n2\r", out, sizeof out, false);
  EXPECT_EQ(s.status, ChunkedStatus::Ok);
  EXPECT_TRUE(s.needMore);
  EXPECT_EQ(s.produced, 3u);
  EXPECT_EQ(s.consumed, 8u);   // the partial line stays with the caller
}

TEST(ChunkedDecoder, FailureReportsTheDataCopiedBeforeIt) {
  ChunkedDecoder d;
  char out[16];
  const DecodeStep s = d.decode("3\r\nabcX\r\n", out, sizeof out, false);
  EXPECT_EQ(s.status, ChunkedStatus::Failed);
  EXPECT_EQ(std::string_view(out, s.produced), "abc");
  EXPECT_TRUE(d.failed());
}

TEST(ChunkedDecoder, FullOutputIsNotNeedMore) {
  ChunkedDecoder d;
  char out[2];
  DecodeStep s = d.decode("5\r\nhello\r\n0\r\n\r\n", out, sizeof out, false);
  EXPECT_EQ(s.status, ChunkedStatus::Ok);
  EXPECT_FALSE(s.needMore);
  EXPECT_EQ(s.produced, 2u);
  EXPECT_EQ(s.consumed, 5u);
  EXPECT_EQ(d.dataRemaining(), 3u);
}

// The caller reads a chunk's middle straight from the socket, then hands the
// decoder the rest of the framing.
TEST(ChunkedDecoder, DataReadBypassesTheDecoder) {
  ChunkedDecoder d;
  char out[16];
  DecodeStep s = d.decode("a\r\n", out, sizeof out, false);
  EXPECT_TRUE(s.needMore);
  EXPECT_EQ(s.consumed, 3u);
  EXPECT_EQ(d.dataRemaining(), 10u);
  d.dataRead(4);
  EXPECT_EQ(d.dataRemaining(), 6u);
  s = d.decode("efgh", out, sizeof out, false);
  EXPECT_EQ(std::string_view(out, s.produced), "efgh");
  EXPECT_EQ(d.dataRemaining(), 2u);
  d.dataRead(2);
  EXPECT_EQ(d.dataRemaining(), 0u);   // the CRLF is due now, not data
  s = d.decode("\r\n0\r\n\r\n", out, sizeof out, false);
  EXPECT_EQ(s.status, ChunkedStatus::End);
  EXPECT_EQ(s.consumed, 7u);
  EXPECT_EQ(s.produced, 0u);
}

// An idle connection holds no read buffer, so the body stream may hand over an
// empty view whose data pointer is null; searching it is undefined behaviour.
TEST(ChunkedDecoder, EmptyInputWithoutABuffer) {
  char out[16];
  ChunkedDecoder atStart;
  DecodeStep s = atStart.decode(std::string_view(), out, sizeof out, false);
  EXPECT_EQ(s.status, ChunkedStatus::Ok);
  EXPECT_TRUE(s.needMore);
  EXPECT_EQ(atStart.decode(std::string_view(), out, sizeof out, true).status, ChunkedStatus::Failed);

  ChunkedDecoder afterData;
  s = afterData.decode("3\r\nabc\r\n", out, sizeof out, false);
  EXPECT_EQ(s.produced, 3u);
  s = afterData.decode(std::string_view(), out, sizeof out, false);
  EXPECT_TRUE(s.needMore);
  EXPECT_EQ(s.consumed, 0u);
}

}  // namespace
}  // namespace http_service

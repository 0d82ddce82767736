// Fuzzes ChunkedDecoder: a body fed whole, one byte at a time, in small
// pieces, into tiny outputs, and with chunk data read around the decoder (as
// the body stream does for large reads) must decode to the same bytes, end
// the same way and leave the same bytes unconsumed. Every call must stay
// within its input and its output and make progress.
//
// Input: byte 0 picks the tiny output size (1 to 4, low two bits) and the
// piece size (1 to 64, the other bits); the rest is the chunked body, after
// which the stream ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "http_service/core/chunked.hpp"

namespace {

using namespace http_service;

struct Feed {
  std::size_t piece;    // bytes offered per step; 0: all at once
  std::size_t outSize;  // room given to each decode call
  bool bypass;          // copy chunk data around the decoder when nothing is buffered
};

struct Outcome {
  std::string data;
  ChunkedStatus status = ChunkedStatus::Ok;
  std::size_t consumed = 0;  // wire bytes used up, through the end or the failure
};

Outcome decodeFed(std::string_view wire, const Feed& feed) {
  ChunkedDecoder decoder;
  Outcome result;
  std::string pending;        // offered and not yet consumed, as a read buffer holds it
  std::size_t offered = 0;
  std::vector<char> out(feed.outSize);
  bool over = false;

  const auto pump = [&](bool atEof) {
    for (;;) {
      // With nothing buffered the connection has no read buffer: its view is null.
      const std::string_view in = pending.empty() ? std::string_view() : std::string_view(pending);
      const DecodeStep step = decoder.decode(in, out.data(), feed.outSize, atEof);
      FUZZ_CHECK(step.consumed <= pending.size(), "consumed %zu of %zu", step.consumed, pending.size());
      FUZZ_CHECK(step.produced <= feed.outSize, "produced %zu into %zu", step.produced, feed.outSize);
      result.data.append(out.data(), step.produced);
      pending.erase(0, step.consumed);
      result.consumed += step.consumed;
      if (step.status != ChunkedStatus::Ok) {
        FUZZ_CHECK(decoder.ended() == (step.status == ChunkedStatus::End), "ended() disagrees");
        FUZZ_CHECK(decoder.failed() == (step.status == ChunkedStatus::Failed), "failed() disagrees");
        result.status = step.status;
        over = true;
        return;
      }
      if (step.needMore) {
        FUZZ_CHECK(!atEof, "needMore at the end of the stream");
        return;
      }
      // Ok without needMore: the output is full, and filling it is progress.
      FUZZ_CHECK(step.produced == feed.outSize, "no progress: Ok with %zu of %zu produced", step.produced,
                 feed.outSize);
    }
  };

  while (!over && offered < wire.size()) {
    const std::size_t bound = feed.piece == 0 ? wire.size() : std::min(wire.size(), offered + feed.piece);
    if (feed.bypass && pending.empty() && decoder.dataRemaining() > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(decoder.dataRemaining(), bound - offered));
      result.data.append(wire.substr(offered, n));
      decoder.dataRead(n);
      offered += n;
      result.consumed += n;
    }
    pending.append(wire.substr(offered, bound - offered));
    offered = bound;
    pump(false);
  }
  if (!over) pump(true);
  FUZZ_CHECK(over, "the stream ended without End or Failed");

  // Sticky: a finished decoder takes and gives nothing more.
  const DecodeStep again = decoder.decode(wire, out.data(), feed.outSize, false);
  FUZZ_CHECK(again.status == result.status && again.consumed == 0 && again.produced == 0,
             "decoder not sticky after %d", static_cast<int>(result.status));
  FUZZ_CHECK(result.data.size() <= result.consumed, "%zu bytes decoded from %zu", result.data.size(),
             result.consumed);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t tiny = (data[0] & 3) + 1;
  const std::size_t piece = (data[0] >> 2) + 1;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t big = std::max<std::size_t>(wire.size(), 1);

  const Feed feeds[] = {
      {0, big, false},     // whole
      {1, big, false},     // one byte at a time
      {1, big, true},      // one byte at a time, data around the decoder
      {0, tiny, false},    // whole, tiny output
      {1, tiny, false},    // one byte at a time, tiny output
      {piece, big, true},  // small pieces, data around the decoder
      {piece, tiny, true},
  };
  const Outcome want = decodeFed(wire, feeds[0]);
  for (std::size_t i = 1; i < std::size(feeds); ++i) {
    const Outcome got = decodeFed(wire, feeds[i]);
    FUZZ_CHECK(got.status == want.status, "feed %zu: status %d, whole %d", i, static_cast<int>(got.status),
               static_cast<int>(want.status));
    FUZZ_CHECK(got.data == want.data, "feed %zu: decoded %zu bytes, whole %zu", i, got.data.size(),
               want.data.size());
    FUZZ_CHECK(got.consumed == want.consumed, "feed %zu: consumed %zu, whole %zu", i, got.consumed,
               want.consumed);
  }
  return 0;
}

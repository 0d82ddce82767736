// The chunked transfer-coding decoder: a resumable state machine over the
// caller's buffered bytes that never allocates and never reads past `in`.
#include "http_service/core/chunked.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "http_service/core/text.hpp"

namespace http_service {
namespace {

// 16 hex digits fill a 64-bit size exactly, so accumulating them cannot wrap.
constexpr std::size_t kMaxSizeDigits = 16;

// Parses a size line (its LF included). Trailing whitespace goes first, then
// the extension after the first ";" is dropped unread; what is left must be
// bare hex digits, so a space before the digits or before the ";" fails.
bool parseSizeLine(std::string_view line, std::uint64_t& size) {
  std::size_t end = line.size();
  while (end > 0) {
    const char c = line[end - 1];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    --end;
  }
  line = line.substr(0, end);
  if (const std::size_t semi = line.find(';'); semi != std::string_view::npos) {
    line = line.substr(0, semi);
  }
  if (line.size() > kMaxSizeDigits) return false;
  std::uint64_t value = 0;
  for (const char c : line) {
    const int digit = hexValue(c);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  size = value;
  return true;
}

// Finds the end (one past the LF) of the first "\r\n\r\n" in `window`, or 0.
std::size_t findBlankLineEnd(std::string_view window) {
  const char* const begin = window.data();
  const char* const end = begin + window.size();
  // A match ends with its LF at index 3 or later.
  const char* from = begin + std::min<std::size_t>(3, window.size());
  while (from < end) {
    const auto* lf = static_cast<const char*>(std::memchr(from, '\n', end - from));
    if (lf == nullptr) return 0;
    if (lf[-1] == '\r' && lf[-2] == '\n' && lf[-3] == '\r') return lf - begin + 1;
    from = lf + 1;
  }
  return 0;
}

// Checks trailer field lines up to the first empty line (LF or CRLF) and
// returns the length through that line's LF, or 0 when a line is malformed.
// `fields` must contain an empty line, which "\r\n\r\n" guarantees.
std::size_t checkTrailerFields(std::string_view fields) {
  const char* const begin = fields.data();
  const char* const end = begin + fields.size();
  const char* line = begin;
  for (bool first = true;; first = false) {
    const auto* lf = static_cast<const char*>(std::memchr(line, '\n', end - line));
    assert(lf != nullptr);
    std::size_t length = lf - line;
    if (length > 0 && line[length - 1] == '\r') --length;
    if (length == 0) return lf - begin + 1;
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation needs a field before it to continue.
      if (first) return 0;
    } else if (std::memchr(line, ':', length) == nullptr) {
      return 0;
    }
    line = lf + 1;
  }
}

}  // namespace

DecodeStep ChunkedDecoder::decode(std::string_view in, char* out, std::size_t outSize,
                                  bool atEof) {
  DecodeStep step;
  if (state_ == State::Failed) {
    step.status = ChunkedStatus::Failed;
    return step;
  }
  if (state_ == State::Done) {
    step.status = ChunkedStatus::End;
    return step;
  }

  std::size_t pos = 0;
  const auto finish = [&](ChunkedStatus status) {
    if (status == ChunkedStatus::Failed) state_ = State::Failed;
    step.status = status;
    step.consumed = pos;
    return step;
  };
  // The current element is cut short: wait for more, unless no more will come.
  const auto needMore = [&]() {
    if (atEof) return finish(ChunkedStatus::Failed);
    step.needMore = true;
    return finish(ChunkedStatus::Ok);
  };

  for (;;) {
    const std::string_view rest = in.substr(pos);
    switch (state_) {
      case State::Size: {
        // An empty view may carry a null pointer, which memchr must not get.
        if (rest.empty()) return needMore();
        // The line with its LF must fit below the window, so the search never
        // looks further than that however much is buffered.
        const std::size_t window = std::min(rest.size(), kChunkedWindow - 1);
        const auto* lf = static_cast<const char*>(std::memchr(rest.data(), '\n', window));
        if (lf == nullptr) {
          if (rest.size() >= kChunkedWindow) return finish(ChunkedStatus::Failed);
          return needMore();
        }
        const std::size_t lineLength = lf - rest.data() + 1;
        if (!parseSizeLine(rest.substr(0, lineLength), bytesLeft_)) {
          return finish(ChunkedStatus::Failed);
        }
        pos += lineLength;
        state_ = bytesLeft_ == 0 ? State::TrailerStart : State::Data;
        break;
      }
      case State::Data: {
        // A full `out` stops only the data; framing that needs no room is
        // still decoded so the last bytes can come back with the end.
        if (step.produced == outSize) return finish(ChunkedStatus::Ok);
        if (rest.empty()) return needMore();
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytesLeft_, std::min(rest.size(), outSize - step.produced)));
        std::memcpy(out + step.produced, rest.data(), n);
        step.produced += n;
        pos += n;
        bytesLeft_ -= n;
        if (bytesLeft_ == 0) state_ = State::DataCrLf;
        break;
      }
      case State::DataCrLf:
        if (rest.size() < 2) return needMore();
        if (rest[0] != '\r' || rest[1] != '\n') return finish(ChunkedStatus::Failed);
        pos += 2;
        state_ = State::Size;
        break;
      case State::TrailerStart:
        if (rest.size() < 2) return needMore();
        if (rest[0] == '\r' && rest[1] == '\n') {
          pos += 2;
          state_ = State::Done;
          return finish(ChunkedStatus::End);
        }
        state_ = State::Trailer;
        break;
      case State::Trailer: {
        // Nothing of the trailer is consumed before it is whole, so `rest`
        // starts at the trailer's first byte.
        const std::size_t fieldsEnd = findBlankLineEnd(rest.substr(0, kChunkedWindow));
        if (fieldsEnd == 0) {
          if (rest.size() >= kChunkedWindow) return finish(ChunkedStatus::Failed);
          return needMore();
        }
        const std::size_t length = checkTrailerFields(rest.substr(0, fieldsEnd));
        if (length == 0) return finish(ChunkedStatus::Failed);
        pos += length;
        state_ = State::Done;
        return finish(ChunkedStatus::End);
      }
      case State::Done:
      case State::Failed:
        // Both are answered before the loop.
        assert(false);
        return finish(ChunkedStatus::Failed);
    }
  }
}

std::uint64_t ChunkedDecoder::dataRemaining() const {
  return state_ == State::Data ? bytesLeft_ : 0;
}

void ChunkedDecoder::dataRead(std::size_t n) {
  assert(n <= dataRemaining());
  if (n == 0) return;
  bytesLeft_ -= n;
  if (bytesLeft_ == 0) state_ = State::DataCrLf;
}

bool ChunkedDecoder::failed() const { return state_ == State::Failed; }

bool ChunkedDecoder::ended() const { return state_ == State::Done; }

}  // namespace http_service

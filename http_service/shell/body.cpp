// The request body stream.
#include "http_service/shell/body.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "http_service/shell/connection.hpp"
#include "http_service/core/response_decision.hpp"

namespace http_service {

namespace {
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The most memory reserved up front for a declared length, so a client that
// announces a huge body and sends little costs little.
constexpr std::uint64_t kMaxUpfrontReserve = 16u << 20;

// A scratch block for dropping body bytes, given back when the scope ends.
struct Scratch {
  char* data = acquireBlock();
  ~Scratch() { releaseBlock(data); }
};
}  // namespace

RequestBody::RequestBody(Connection& conn, const RequestHead& head)
    : conn_(conn),
      framing_(head.framing),
      wantsClose_(head.wantsClose),
      remaining_(head.framing == BodyFraming::Length ? head.contentLength : 0),
      expectContinue_(head.expectContinue) {}

asio::awaitable<BodyRead> RequestBody::read(char* dest, std::size_t size) {
  if (!expectContinue_) co_return co_await readInner(dest, size);
  if (outerClosed_) co_return BodyRead{0, BodyStatus::ReadAfterClose};
  if (!continueSent_) {
    // The client waits for this before it sends the body; a failure to send
    // it shows up on the next read or write anyway.
    continueSent_ = true;
    co_await conn_.write(kContinue);
    co_await conn_.flush();
  }
  BodyRead r = co_await readInner(dest, size);
  if (r.status == BodyStatus::End) outerSawEnd_ = true;
  co_return r;
}

asio::awaitable<BodyRead> RequestBody::readInner(char* dest, std::size_t size) {
  if (closed_) co_return BodyRead{0, BodyStatus::ReadAfterClose};
  if (sawEnd_) co_return BodyRead{0, BodyStatus::End};
  if (failed_) co_return BodyRead{0, BodyStatus::Failed};
  switch (framing_) {
    case BodyFraming::Empty:
      sawEnd_ = true;
      co_return BodyRead{0, BodyStatus::End};
    case BodyFraming::Length:
      co_return co_await readLength(dest, size);
    case BodyFraming::Chunked:
      co_return co_await readChunked(dest, size);
  }
  co_return BodyRead{0, BodyStatus::Failed};
}

asio::awaitable<BodyRead> RequestBody::readLength(char* dest, std::size_t size) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
  if (want == 0) co_return BodyRead{0, BodyStatus::Ok};
  std::size_t got = 0;
  if (conn_.buffered().empty()) {
    // A large read goes straight into the reader's memory; a small one fills
    // the read buffer, which may take bytes of the next request along.
    ReadOutcome outcome = want >= kReadBufferSize ? co_await conn_.readDirect(dest, want)
                                                  : co_await conn_.fill();
    if (outcome.bytes == 0) {
      if (outcome.eof) {
        // The stream ended early: the end is seen, and this read fails.
        sawEnd_ = true;
      } else {
        failed_ = true;
      }
      co_return BodyRead{0, BodyStatus::Failed};
    }
    if (want >= kReadBufferSize) got = outcome.bytes;
  }
  if (got == 0) {
    std::string_view buffered = conn_.buffered();
    got = std::min(want, buffered.size());
    std::memcpy(dest, buffered.data(), got);
    conn_.consume(got);
  }
  remaining_ -= got;
  if (remaining_ == 0) {
    sawEnd_ = true;
    co_return BodyRead{got, BodyStatus::End};
  }
  co_return BodyRead{got, BodyStatus::Ok};
}

asio::awaitable<BodyRead> RequestBody::readChunked(char* dest, std::size_t size) {
  std::size_t produced = 0;
  for (;;) {
    std::uint64_t dataDue = decoder_.dataRemaining();
    if (dataDue > 0 && conn_.buffered().empty() && size - produced >= kReadBufferSize && !atEof_) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(dataDue, size - produced));
      ReadOutcome outcome = co_await conn_.readDirect(dest + produced, want);
      if (outcome.bytes > 0) {
        decoder_.dataRead(outcome.bytes);
        produced += outcome.bytes;
      } else if (outcome.eof) {
        atEof_ = true;
      } else {
        failed_ = true;
        co_return BodyRead{produced, BodyStatus::Failed};
      }
    }
    DecodeStep step = decoder_.decode(conn_.buffered(), dest + produced, size - produced, atEof_);
    conn_.consume(step.consumed);
    produced += step.produced;
    if (step.status == ChunkedStatus::Failed) {
      failed_ = true;
      co_return BodyRead{produced, BodyStatus::Failed};
    }
    if (step.status == ChunkedStatus::End) {
      sawEnd_ = true;
      co_return BodyRead{produced, BodyStatus::End};
    }
    if (produced == size) co_return BodyRead{produced, BodyStatus::Ok};
    if (!step.needMore) continue;
    // With bytes on hand, hand them over rather than wait for more.
    if (produced > 0) co_return BodyRead{produced, BodyStatus::Ok};
    if (atEof_) {
      failed_ = true;
      co_return BodyRead{0, BodyStatus::Failed};
    }
    ReadOutcome outcome = co_await conn_.fill();
    if (outcome.bytes > 0) continue;
    if (outcome.eof) {
      atEof_ = true;
      continue;
    }
    // A read error, or no room left: the decoder's window rules make the
    // latter impossible, but never spin on it.
    failed_ = true;
    co_return BodyRead{0, BodyStatus::Failed};
  }
}

asio::awaitable<BodyStatus> RequestBody::readAll(ByteBuffer& out) {
  // The usual small body arrived with its head: take it without the read chain.
  if (!expectContinue_ && !closed_ && !failed_ && !sawEnd_ && framing_ == BodyFraming::Length &&
      conn_.buffered().size() >= remaining_) {
    std::size_t n = static_cast<std::size_t>(remaining_);
    out.append(conn_.buffered().substr(0, n));
    conn_.consume(n);
    remaining_ = 0;
    sawEnd_ = true;
    co_return BodyStatus::End;
  }
  for (;;) {
    // One spare byte lets a caller append a terminator (the log line's line
    // feed) without moving a large body.
    if (framing_ == BodyFraming::Length && remaining_ > 0)
      out.reserveExtra(static_cast<std::size_t>(std::min(remaining_, kMaxUpfrontReserve)) + 1);
    else
      out.reserveExtra(std::max<std::size_t>(kReadBufferSize, out.size() / 2));
    BodyRead r = co_await read(out.end(), out.spare());
    out.commit(r.bytes);
    if (r.status != BodyStatus::Ok) co_return r.status;
  }
}

BodyRead RequestBody::discardNow(std::uint64_t limit) {
  if (closed_) return BodyRead{0, BodyStatus::ReadAfterClose};
  if (failed_) return BodyRead{0, BodyStatus::Failed};
  if (framing_ == BodyFraming::Length && remaining_ > 0) {
    std::size_t n = static_cast<std::size_t>(std::min(limit, remaining_));
    conn_.consume(n);
    remaining_ -= n;
    if (remaining_ > 0) return BodyRead{n, BodyStatus::Ok};
    sawEnd_ = true;
    return BodyRead{n, BodyStatus::End};
  }
  sawEnd_ = true;
  return BodyRead{0, BodyStatus::End};
}

std::string_view RequestBody::readAllNow() {
  std::size_t n = framing_ == BodyFraming::Length && !closed_ && !failed_ ? static_cast<std::size_t>(remaining_) : 0;
  std::string_view bytes = conn_.buffered().substr(0, n);
  discardNow(n);
  return bytes;
}

void RequestBody::closeNow() {
  if (closeAction() == CloseAction::Drain) discardNow(kBodyDiscardLimit);
  if (expectContinue_) outerClosed_ = true;
  closed_ = true;
}

asio::awaitable<BodyRead> RequestBody::discard(std::uint64_t limit) {
  Scratch scratch;
  BodyRead total;
  while (total.bytes < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, limit - total.bytes));
    BodyRead r = co_await read(scratch.data, want);
    total.bytes += r.bytes;
    if (r.status != BodyStatus::Ok) {
      total.status = r.status;
      co_return total;
    }
  }
  total.status = BodyStatus::Ok;
  co_return total;
}

asio::awaitable<BodyRead> RequestBody::discardInner(std::uint64_t limit) {
  Scratch scratch;
  BodyRead total;
  while (total.bytes < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, limit - total.bytes));
    BodyRead r = co_await readInner(scratch.data, want);
    total.bytes += r.bytes;
    if (r.status != BodyStatus::Ok) {
      total.status = r.status;
      co_return total;
    }
  }
  total.status = BodyStatus::Ok;
  co_return total;
}

asio::awaitable<bool> RequestBody::close() {
  if (expectContinue_) outerClosed_ = true;
  co_return co_await closeInner();
}

RequestBody::CloseAction RequestBody::closeAction() const {
  if (closed_ || sawEnd_ || framing_ == BodyFraming::Empty) return CloseAction::Done;
  // The connection closes after this request: no point reading on.
  if (framing_ != BodyFraming::Chunked && wantsClose_) return CloseAction::Done;
  // Too much left to read just to reuse the connection.
  if (framing_ == BodyFraming::Length && remaining_ > kBodyDiscardLimit) return CloseAction::Abandon;
  return CloseAction::Drain;
}

bool RequestBody::closeWithoutReading() {
  CloseAction action = closeAction();
  if (action == CloseAction::Drain) return false;
  if (expectContinue_) outerClosed_ = true;
  if (action == CloseAction::Abandon) abandoned_ = true;
  closed_ = true;
  return true;
}

asio::awaitable<bool> RequestBody::closeInner() {
  CloseAction action = closeAction();
  if (action != CloseAction::Drain) {
    if (action == CloseAction::Abandon) abandoned_ = true;
    closed_ = true;
    co_return true;
  }
  bool ok = true;
  BodyRead r = co_await discardInner(kBodyDiscardLimit);
  if (r.status == BodyStatus::Ok) abandoned_ = true;  // the limit came before the end
  if (r.status == BodyStatus::Failed || r.status == BodyStatus::ReadAfterClose) ok = false;
  closed_ = true;
  co_return ok;
}

}  // namespace http_service

// The request body stream.
#include "http_service/shell/body.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "http_service/shell/connection.hpp"

namespace http_service {

namespace {
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads through `readFn` into a scratch block and drops what it read, until
// `dropped` reaches `limit` or a read stops short.
template <class ReadFn>
BodyRead drop(std::uint64_t& dropped, std::uint64_t limit, ReadFn&& readFn) {
  Block scratch = Block::pooled();
  while (dropped < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, limit - dropped));
    BodyRead r = readFn(scratch.data(), want);
    dropped += r.bytes;
    if (r.status != BodyStatus::Ok) return BodyRead{static_cast<std::size_t>(dropped), r.status};
  }
  return BodyRead{static_cast<std::size_t>(dropped), BodyStatus::Ok};
}
}  // namespace

RequestBody::RequestBody(const RequestHead& head)
    : framing_(head.framing),
      wantsClose_(head.wantsClose),
      remaining_(head.framing == BodyFraming::Length ? head.contentLength : 0),
      expectContinue_(head.expectContinue) {}

BodyRead RequestBody::read(Connection& conn, char* dest, std::size_t size) {
  if (!expectContinue_) return readInner(conn, dest, size);
  if (outerClosed_) return BodyRead{0, BodyStatus::ReadAfterClose};
  if (!continueSent_) {
    // The client waits for this before it sends the body: it leaves before
    // the turn waits for the body. A failure to send it shows up on the next
    // read or write anyway.
    continueSent_ = true;
    conn.queue(kContinue);
  }
  BodyRead r = readInner(conn, dest, size);
  if (r.status == BodyStatus::End) outerSawEnd_ = true;
  return r;
}

BodyRead RequestBody::readInner(Connection& conn, char* dest, std::size_t size) {
  if (closed_) return BodyRead{0, BodyStatus::ReadAfterClose};
  if (sawEnd_) return BodyRead{0, BodyStatus::End};
  if (failed_) return BodyRead{0, BodyStatus::Failed};
  switch (framing_) {
    case BodyFraming::Empty:
      sawEnd_ = true;
      return BodyRead{0, BodyStatus::End};
    case BodyFraming::Length:
      return readLength(conn, dest, size);
    case BodyFraming::Chunked:
      return readChunked(conn, dest, size);
  }
  return BodyRead{0, BodyStatus::Failed};
}

BodyRead RequestBody::readLength(Connection& conn, char* dest, std::size_t size) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
  if (want == 0) return BodyRead{0, BodyStatus::Ok};
  std::string_view buffered = conn.buffered();
  if (buffered.empty()) {
    if (!conn.readEnded()) return BodyRead{0, BodyStatus::NeedInput};
    // The stream ended early: the end is seen, and this read fails. A
    // connection error fails it for good.
    if (conn.readFailed())
      failed_ = true;
    else
      sawEnd_ = true;
    return BodyRead{0, BodyStatus::Failed};
  }
  std::size_t got = std::min(want, buffered.size());
  std::memcpy(dest, buffered.data(), got);
  conn.consume(got);
  remaining_ -= got;
  if (remaining_ == 0) {
    sawEnd_ = true;
    return BodyRead{got, BodyStatus::End};
  }
  return BodyRead{got, BodyStatus::Ok};
}

BodyRead RequestBody::readChunked(Connection& conn, char* dest, std::size_t size) {
  std::size_t produced = 0;
  for (;;) {
    DecodeStep step = decoder_.decode(conn.buffered(), dest + produced, size - produced, conn.readEnded());
    conn.consume(step.consumed);
    produced += step.produced;
    if (step.status == ChunkedStatus::Failed) {
      failed_ = true;
      return BodyRead{produced, BodyStatus::Failed};
    }
    if (step.status == ChunkedStatus::End) {
      sawEnd_ = true;
      return BodyRead{produced, BodyStatus::End};
    }
    if (produced == size) return BodyRead{produced, BodyStatus::Ok};
    if (!step.needMore) continue;
    // With bytes on hand, hand them over rather than wait for more.
    if (produced > 0) return BodyRead{produced, BodyStatus::Ok};
    if (conn.readEnded()) {
      failed_ = true;
      return BodyRead{0, BodyStatus::Failed};
    }
    return BodyRead{0, BodyStatus::NeedInput};
  }
}

BodyStatus RequestBody::readInto(Connection& conn, BodyMemory& out, std::uint64_t limit, bool leader) {
  for (;;) {
    if (out.size() >= limit) return BodyStatus::Ok;
    // Room for what may come next; a body at its end (or failed) needs none
    // to say so. A declared length bounds the room: never more than the body.
    if (!sawEnd_ && !failed_ && !closed_ && out.spare() == 0) {
      std::uint64_t left = limit - out.size();
      if (framing_ == BodyFraming::Length) left = std::min(left, remaining_);
      std::size_t most = left < SIZE_MAX - out.size() ? out.size() + static_cast<std::size_t>(left) : SIZE_MAX;
      if (!out.reserveExtra(static_cast<std::size_t>(std::min<std::uint64_t>(left, kBodyReadAhead)), most, leader))
        return BodyStatus::NeedMemory;
    }
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(out.spare(), limit - out.size()));
    BodyRead r = read(conn, out.end(), room);
    out.commit(r.bytes);
    if (r.status != BodyStatus::Ok) return r.status;
  }
}

std::optional<std::string_view> RequestBody::takeOnHand(Connection& conn) {
  if (expectContinue_ || closed_ || failed_ || sawEnd_) return std::nullopt;
  if (framing_ == BodyFraming::Empty) {
    sawEnd_ = true;
    return std::string_view();
  }
  if (framing_ != BodyFraming::Length || conn.buffered().size() < remaining_) return std::nullopt;
  std::string_view bytes = conn.buffered().substr(0, static_cast<std::size_t>(remaining_));
  conn.consume(bytes.size());
  remaining_ = 0;
  sawEnd_ = true;
  return bytes;
}

std::size_t RequestBody::directRoom(const Connection& conn, std::size_t room) const {
  if (!conn.buffered().empty() || conn.readEnded() || closed_ || failed_ || sawEnd_) return 0;
  if (expectContinue_ && (!continueSent_ || outerClosed_)) return 0;
  std::uint64_t due = framing_ == BodyFraming::Length    ? remaining_
                      : framing_ == BodyFraming::Chunked ? decoder_.dataRemaining()
                                                         : 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(due, room));
  // A small read fills the read buffer instead, which may take bytes of the
  // next request along.
  return want >= kReadBufferSize ? want : 0;
}

void RequestBody::tookDirect(const ReadOutcome& outcome) {
  if (outcome.bytes == 0) return;  // the connection keeps the end or the failure
  if (framing_ == BodyFraming::Length) {
    remaining_ -= outcome.bytes;
    if (remaining_ == 0) sawEnd_ = true;
  } else {
    decoder_.dataRead(outcome.bytes);
  }
}

BodyRead RequestBody::discard(Connection& conn, std::uint64_t& dropped, std::uint64_t limit) {
  return drop(dropped, limit, [&](char* dest, std::size_t size) { return read(conn, dest, size); });
}

std::optional<UnreadBody> RequestBody::unreadWithoutReading() const {
  if (sawEnd_ || framing_ == BodyFraming::Empty) return UnreadBody::Settled;
  // A "100-continue" body whose interim response never went out was never
  // sent: there is nothing to read.
  if (expectContinue_) return continueSent_ ? std::nullopt : std::optional(UnreadBody::Settled);
  if (closed_) return sawEnd_ ? UnreadBody::Settled : UnreadBody::ClosedEarly;
  if (unreadDeclared() >= static_cast<std::int64_t>(kBodyDiscardLimit)) return UnreadBody::TooBig;
  return std::nullopt;
}

UnreadBody RequestBody::unreadAfterDiscard(BodyStatus status) {
  switch (status) {
    case BodyStatus::Ok:  // the limit came first
      return UnreadBody::TooBig;
    case BodyStatus::ReadAfterClose:
      return UnreadBody::Settled;
    case BodyStatus::End:
      // At its end a body closes without reading.
      if (expectContinue_) outerClosed_ = true;
      closed_ = true;
      return UnreadBody::Settled;
    case BodyStatus::Failed:
    case BodyStatus::NeedInput:
    case BodyStatus::NeedMemory:
      break;
  }
  return UnreadBody::Failed;
}

RequestBody::CloseAction RequestBody::closeAction() const {
  if (closed_ || sawEnd_ || framing_ == BodyFraming::Empty) return CloseAction::Done;
  // The connection closes after this request: no point reading on.
  if (framing_ != BodyFraming::Chunked && wantsClose_) return CloseAction::Done;
  // Too much left to read just to reuse the connection.
  if (framing_ == BodyFraming::Length && remaining_ > kBodyDiscardLimit) return CloseAction::Abandon;
  return CloseAction::Drain;
}

BodyStatus RequestBody::close(Connection& conn, std::uint64_t& dropped) {
  if (expectContinue_) outerClosed_ = true;
  CloseAction action = closeAction();
  if (action != CloseAction::Drain) {
    if (action == CloseAction::Abandon) abandoned_ = true;
    closed_ = true;
    return BodyStatus::End;
  }
  BodyRead r = drop(dropped, kBodyDiscardLimit, [&](char* dest, std::size_t size) { return readInner(conn, dest, size); });
  if (r.status == BodyStatus::NeedInput) return r.status;
  if (r.status == BodyStatus::Ok) abandoned_ = true;  // the limit came before the end
  closed_ = true;
  return r.status;
}

}  // namespace http_service

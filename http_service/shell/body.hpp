// The request body stream: a declared length, chunked coding or nothing,
// taken from the connection's read buffer, with the interim "100 Continue"
// queued on the first read when the request asked for it.
//
// Reads never wait. When the bytes a read needs have not arrived, it says so
// (NeedInput) and the connection's turn waits for the socket, then reads
// again; a read may also say that the next bytes can go straight from the
// socket into the reader's memory (directRoom), which saves a copy for large
// bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http_service/core/buffer.hpp"
#include "http_service/core/chunked.hpp"
#include "http_service/core/request_head.hpp"
#include "http_service/core/response_decision.hpp"
#include "http_service/shell/body_memory.hpp"

namespace http_service {

class Connection;
struct ReadOutcome;

/// Room made for a body read whole at a time: one large read.
inline constexpr std::size_t kBodyReadAhead = 64u << 10;

enum class BodyStatus {
  Ok,           // bytes delivered; more may follow
  End,          // the end of the body was reached (bytes may come with it)
  Failed,       // broken framing, early end of stream or a connection error; sticky
  ReadAfterClose,
  NeedInput,    // nothing more on hand: wait for the socket, then read again
  NeedMemory,   // no memory for more: wait for some, then read again
};

struct BodyRead {
  std::size_t bytes = 0;
  BodyStatus status = BodyStatus::Ok;
};

class RequestBody {
 public:
  /// Reads nothing yet; `head` decides the framing.
  explicit RequestBody(const RequestHead& head);

  /// Reads up to `size` bytes into `dest` from what `conn` has on hand.
  BodyRead read(Connection& conn, char* dest, std::size_t size);

  /// Reads on into `out` until the end of the body, a failure, or `limit`
  /// bytes in `out`; returns the status that stopped it (Ok at the limit).
  /// Called again after NeedInput or NeedMemory, it goes on where it
  /// stopped. `out` grows with the bytes as they come, never far ahead of
  /// them, with memory the thread's account may refuse (`leader`: see
  /// BodyMemory::reserveExtra).
  BodyStatus readInto(Connection& conn, BodyMemory& out, std::uint64_t limit, bool leader);

  /// The whole rest of the body when it is on hand in the read buffer and no
  /// interim response is due: read, and returned as a view of the buffer
  /// (valid until the connection reads again). Nothing otherwise.
  std::optional<std::string_view> takeOnHand(Connection& conn);

  /// How many bytes may be received straight into the reader's memory now:
  /// the read buffer is empty and the framing says that many data bytes come
  /// next (a large read only; 0 otherwise). `room` is the reader's space.
  std::size_t directRoom(const Connection& conn, std::size_t room) const;
  /// Accounts for a receive of up to directRoom() bytes into the reader's memory.
  void tookDirect(const ReadOutcome& outcome);

  /// Reads and drops bytes until `dropped` reaches `limit`; returns the
  /// status that stopped it (Ok when the limit came first). `dropped` keeps
  /// the count across calls, so a NeedInput can be resumed.
  BodyRead discard(Connection& conn, std::uint64_t& dropped, std::uint64_t limit);

  /// What becomes of a body nobody read, when that needs no reading: nothing
  /// when the rest must be read and dropped (up to kBodyDiscardLimit + 1
  /// bytes) before the header can go out.
  std::optional<UnreadBody> unreadWithoutReading() const;
  /// What reading and dropping the rest made of it, given the status that
  /// stopped the discard.
  UnreadBody unreadAfterDiscard(BodyStatus status);

  /// Closes the body once the response is out. A body not read to its end
  /// is read on and dropped (up to kBodyDiscardLimit bytes, counted in
  /// `dropped`) so that the connection can carry another request, or given
  /// up. Returns NeedInput while it must wait, anything else once closed.
  BodyStatus close(Connection& conn, std::uint64_t& dropped);

  /// The end was reported to a reader of the outer (100-continue) layer.
  bool outerSawEnd() const { return outerSawEnd_; }
  bool abandoned() const { return abandoned_; }
  /// Every byte of the body has arrived: none of it can still be on its way.
  bool received() const { return sawEnd_ || framing_ == BodyFraming::Empty; }

 private:
  BodyRead readInner(Connection& conn, char* dest, std::size_t size);
  BodyRead readLength(Connection& conn, char* dest, std::size_t size);
  BodyRead readChunked(Connection& conn, char* dest, std::size_t size);
  // Bytes of a declared length still unread; -1 for other framings.
  std::int64_t unreadDeclared() const {
    return framing_ == BodyFraming::Length ? static_cast<std::int64_t>(remaining_) : -1;
  }
  // What closing an unread body takes: nothing, giving up on the rest, or
  // reading and dropping it.
  enum class CloseAction { Done, Abandon, Drain };
  CloseAction closeAction() const;

  BodyFraming framing_;
  bool wantsClose_;
  std::uint64_t remaining_ = 0;
  ChunkedDecoder decoder_;
  bool sawEnd_ = false;
  bool closed_ = false;
  bool failed_ = false;
  bool abandoned_ = false;
  // The 100-continue layer: the interim response goes out on the first read.
  bool expectContinue_;
  bool continueSent_ = false;
  bool outerClosed_ = false;
  bool outerSawEnd_ = false;
};

}  // namespace http_service

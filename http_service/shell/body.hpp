// The request body stream: a declared length, chunked coding or nothing,
// read from the connection's read buffer (or straight from the socket into
// the reader's memory for large reads), with the interim "100 Continue" sent
// on the first read when the request asked for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http_service/core/buffer.hpp"
#include "http_service/core/chunked.hpp"
#include "http_service/core/request_head.hpp"

namespace http_service {

class Connection;

enum class BodyStatus {
  Ok,           // bytes delivered; more may follow
  End,          // the end of the body was reached (bytes may come with it)
  Failed,       // broken framing, early end of stream or a connection error; sticky
  ReadAfterClose,
};

struct BodyRead {
  std::size_t bytes = 0;
  BodyStatus status = BodyStatus::Ok;
};

class RequestBody {
 public:
  /// Reads nothing yet; `head` decides the framing.
  RequestBody(Connection& conn, const RequestHead& head);

  /// Reads up to `size` bytes into `dest`.
  asio::awaitable<BodyRead> read(char* dest, std::size_t size);

  /// Reads to the end of the body (or its failure) and appends what arrived to `out`.
  /// Returns the status that ended the reading.
  asio::awaitable<BodyStatus> readAll(ByteBuffer& out);

  /// Closes the body. A body not read to its end may be read on and dropped
  /// (up to kBodyDiscardLimit bytes) so that the connection can carry
  /// another request, or abandoned. Returns false when reading on failed.
  asio::awaitable<bool> close();
  /// Closes the body when that needs no reading (the usual case: it was read
  /// to its end) and returns true; returns false, doing nothing, otherwise.
  bool closeWithoutReading();

  /// Reads and drops up to `limit` bytes. Returns the count dropped and the
  /// status that stopped it (Ok when the limit was reached first).
  asio::awaitable<BodyRead> discard(std::uint64_t limit);

  // Without waiting: for a body with a declared length (or none) whose rest
  // is all in the read buffer and that has no interim response due, so that
  // no read of the socket is needed.

  /// Reads the whole rest of the body, which stays in the read buffer: the
  /// view is valid until the connection reads again.
  std::string_view readAllNow();
  /// discard() for a body in the buffer: drops up to `limit` bytes of it.
  BodyRead discardNow(std::uint64_t limit);
  /// close() for a body in the buffer.
  void closeNow();

  /// The request declared a body: a non-zero length or chunked coding.
  bool declared() const { return framing_ != BodyFraming::Empty; }
  bool hasContinueLayer() const { return expectContinue_; }
  bool continueSent() const { return continueSent_; }
  /// The end was reported to a reader of the outer (100-continue) layer.
  bool outerSawEnd() const { return outerSawEnd_; }
  bool innerClosed() const { return closed_; }
  bool sawEnd() const { return sawEnd_; }
  bool abandoned() const { return abandoned_; }
  /// Bytes of a declared length still unread; -1 for other framings.
  std::int64_t unreadDeclared() const {
    return framing_ == BodyFraming::Length ? static_cast<std::int64_t>(remaining_) : -1;
  }

  /// Reads and close of the inner stream, bypassing the 100-continue layer.
  asio::awaitable<BodyRead> readInner(char* dest, std::size_t size);
  asio::awaitable<bool> closeInner();

 private:
  asio::awaitable<BodyRead> readLength(char* dest, std::size_t size);
  asio::awaitable<BodyRead> readChunked(char* dest, std::size_t size);
  asio::awaitable<BodyRead> discardInner(std::uint64_t limit);
  // What closing an unread body takes: nothing, giving up on the rest, or
  // reading and dropping it.
  enum class CloseAction { Done, Abandon, Drain };
  CloseAction closeAction() const;

  Connection& conn_;
  BodyFraming framing_;
  bool wantsClose_;
  std::uint64_t remaining_ = 0;
  ChunkedDecoder decoder_;
  bool atEof_ = false;
  bool sawEnd_ = false;
  bool closed_ = false;
  bool failed_ = false;
  bool abandoned_ = false;
  // The 100-continue layer.
  bool expectContinue_;
  bool continueSent_ = false;
  bool outerClosed_ = false;
  bool outerSawEnd_ = false;
};

}  // namespace http_service

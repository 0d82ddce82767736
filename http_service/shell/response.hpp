// The response writer handlers answer through. A handler never waits: what
// it sets, writes and logs is kept here. Once the handler has returned, the
// writer decides the response (response_decision) and hands back its bytes,
// and the connection's turn sends them when they may leave.
//
// The writer keeps the handler's body bytes as the framing rules see them: up
// to the response buffer's size they wait in the buffer, and go out with a
// declared length when the handler returns with them; a write that does not
// fit passes blocks on, and the first of them fixes the header without a
// length, as if it had left while the handler ran.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http_service/core/buffer.hpp"
#include "http_service/core/free_list.hpp"
#include "http_service/core/request_head.hpp"
#include "http_service/core/response_decision.hpp"
#include "http_service/core/response_headers.hpp"
#include "http_service/shell/stdio.hpp"

namespace http_service {

class BodyMemory;

/// The size of the buffer that holds a handler's body bytes until they must
/// go out; a body that fits goes out with a declared length.
inline constexpr std::size_t kResponseBufferSize = 2048;

/// The text of the response header being composed on a thread.
struct HeaderText {
  ByteBuffer bytes;
};
/// A thread's header text while this object lives on it (see ServiceLoop); a
/// thread without one gets its own with its first response.
using ThreadHeaderText = ThreadOwned<HeaderText>;

/// Makes room in the calling thread's header text, so that its first
/// response does not have to (see ServiceLoop). Throws std::bad_alloc.
void prepareResponseThread();

class ResponseWriter {
 public:
  /// Its log lines go to `log`; with `queueLines`, always through the
  /// stream's writer thread, so that the response waits for it (see
  /// TurnPath::Waiting).
  explicit ResponseWriter(OutputStream& log = standardOutput(), bool queueLines = false)
      : log_(&log), queueLines_(queueLines) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The handler's side -----------------------------------------------------

  /// The handler's header fields; changes after the status is fixed have no effect.
  ResponseHeaders& header() { return header_; }
  /// Fixes the status. Only the first call counts.
  void setStatus(int code);
  /// Appends body bytes; the first write fixes the status at 200 if unset.
  /// Bytes beyond the response buffer's room are not copied: they must stay
  /// valid until the response is out, as the request's body does.
  void write(std::string_view bytes);
  /// write() for bytes that would not outlive the handler: the writer keeps them.
  void writeOwned(std::string bytes);
  /// Logs one line on the writer's log stream (standard output unless the
  /// service named another), given in pieces (written whole, in one write,
  /// before any byte of this response leaves).
  void logLine(std::span<const std::string_view> pieces);
  /// Marks the request body as too large to read: the connection closes after
  /// this response, gracefully, and "Connection: close" is announced.
  void requestBodyTooLarge();
  /// A line that must wait for its stream shares what it logs of `body`
  /// (the request's body memory) rather than copy it.
  void keepLinesWith(BodyMemory& body) { lineMemory_ = &body; }

  // The service's side, once the handler has returned ----------------------

  /// Fixes the status at 200 if unset: the handler is done.
  void handlerReturned();
  /// What the decision needs, apart from the unread body.
  ResponseInput decisionInput(const RequestHead& head, bool continueBodyEnded) const;
  /// Decides the response and hands its bytes to `take(bytes, stays)`, in
  /// order: the header, then the body's blocks as the framing makes them.
  /// Pieces with `stays` lie in memory that stays until the response is out
  /// (the writer's, or what the handler wrote from); the others must be
  /// copied at once. Passes on what `take` throws.
  template <typename Take>
  void respond(const ResponseInput& in, UnreadBody unread, Take&& take);
  /// After respond(): what the decision made of the connection.
  ConnectionFate decidedFate() const { return decision_.fate; }
  /// After respond(): what becomes of the connection.
  ConnectionFate fate(bool writeFailed, bool bodyAbandoned) const;
  bool loggedLine() const { return loggedLine_; }
  /// The handler wrote more than the response buffer holds.
  bool passedBlocks() const { return !passed_.empty(); }

 private:
  // Keeps the rest of a write in the response buffer, passing blocks on
  // while it does not fit.
  void place(std::string_view bytes);
  // Decides the response; its header is this thread's scratch text.
  std::string_view decide(const ResponseInput& in, UnreadBody unread);
  template <typename Take>
  void block(std::string_view bytes, Take& take);

  OutputStream* log_;
  BodyMemory* lineMemory_ = nullptr;
  ResponseHeaders header_;
  ResponseHeaders fixed_;  // the handler's fields as they stood when the status was fixed
  int status_ = 0;
  Block buffer_;  // the response buffer, a pool block taken on the first buffered write
  std::size_t buffered_ = 0;
  // Blocks a write passed on while the handler ran, in order, and the memory
  // of those that are not the handler's own.
  std::vector<std::string_view> passed_;
  std::vector<Block> passedBuffers_;
  std::vector<std::unique_ptr<std::string>> kept_;
  bool bodyTooLarge_ = false;
  bool loggedLine_ = false;
  const bool queueLines_;
  // The size line of a chunk of `size` bytes, in sizeLine_.
  std::string_view chunkSizeLine(std::size_t size);

  ResponseDecision decision_;
  char sizeLine_[20];  // the current chunk's size line
};

template <typename Take>
void ResponseWriter::respond(const ResponseInput& in, UnreadBody unread, Take&& take) {
  take(decide(in, unread), false);
  block(in.firstBlock, take);
  if (!passed_.empty()) {
    for (std::size_t i = 1; i < passed_.size(); ++i) block(passed_[i], take);
    block(std::string_view(buffer_.data(), buffered_), take);
  }
  if (decision_.framing == ResponseFraming::Chunked) take(std::string_view("0\r\n\r\n"), false);
}

// One block of the body, framed: a chunk when the body is chunked.
template <typename Take>
void ResponseWriter::block(std::string_view bytes, Take& take) {
  if (decision_.framing == ResponseFraming::NoBody || bytes.empty()) return;
  if (decision_.framing != ResponseFraming::Chunked) return take(bytes, true);
  take(chunkSizeLine(bytes.size()), false);
  take(bytes, true);
  take(std::string_view("\r\n"), false);
}

}  // namespace http_service

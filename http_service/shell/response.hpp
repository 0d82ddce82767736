// The response writer handlers answer through. A handler never waits: what
// it sets, writes and logs is kept here, and the connection's turn performs
// it once the handler has returned, in order: the unread request body dealt
// with, the response decided (response_decision), the log line out, then the
// response's bytes.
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
class Connection;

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
  /// Its log lines go to `log`.
  explicit ResponseWriter(OutputStream& log = standardOutput()) : log_(&log) {}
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
  /// Lines logged from now on go to the log stream's writer thread, so
  /// that the response waits for it (see TurnPath::Waiting).
  void queueLines() { queueLines_ = true; }
  /// A line that must wait for its stream shares what it logs of `body`
  /// (the request's body memory) rather than copy it.
  void keepLinesWith(BodyMemory& body) { lineMemory_ = &body; }

  // The service's side, once the handler has returned ----------------------

  /// Fixes the status at 200 if unset: the handler is done.
  void handlerReturned();
  /// What the decision needs, apart from the unread body.
  ResponseInput decisionInput(const RequestHead& head, bool continueBodyEnded) const;
  /// Decides the response and queues its bytes on `conn` (the header, the
  /// framed body, the end of the framing). Large body pieces are sent from
  /// where they lie, so the writer and the bytes it was given stay until
  /// `conn` has sent them. Bytes of a chunk that cannot be sent close the
  /// connection at once. Throws std::bad_alloc.
  void queueOn(Connection& conn, const ResponseInput& in, UnreadBody unread);
  /// After queueOn(): what the decision made of the connection.
  ConnectionFate decidedFate() const { return decision_.fate; }
  /// After queueOn(): what becomes of the connection.
  ConnectionFate fate(bool writeFailed, bool bodyAbandoned) const;
  bool loggedLine() const { return loggedLine_; }
  /// The handler wrote more than the response buffer holds.
  bool passedBlocks() const { return !passed_.empty(); }

 private:
  // Keeps the rest of a write in the response buffer, passing blocks on
  // while it does not fit.
  void place(std::string_view bytes);
  void queueBlock(Connection& conn, std::string_view block, std::string_view header);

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
  bool queueLines_ = false;
  ResponseDecision decision_;
  char sizeLine_[20];  // the current chunk's size line
};

}  // namespace http_service

// How the accept loop hands a connection to its turns (internal to the
// service; serveConnection in server.hpp is the public way in).
#pragma once

#include <cstddef>
#include <memory>

#include "http_service/core/buffer.hpp"
#include "http_service/core/free_list.hpp"
#include "http_service/shell/idle_wait.hpp"
#include "http_service/shell/response.hpp"
#include "http_service/shell/server.hpp"
#include "http_service/shell/socket.hpp"
#include "http_service/shell/stdio.hpp"

namespace http_service {

/// Serves a connection just accepted for the loop this thread runs: the
/// socket was registered with this thread's reactor within the current
/// handler (by the accept, or by the loop adopting a handed-over
/// descriptor), so its wait starts without a receive. Throws std::bad_alloc
/// (closing the socket) when there is no memory to wait on.
void serveAccepted(Socket socket, const Service& service);

class RequestHeadParser;
/// How a head parser the cache does not keep goes.
void deleteHeadParser(RequestHeadParser* parser) noexcept;
/// Head parsers kept for reuse on a thread: a connection holds one only
/// while it has a request on hand, and busy connections do not allocate one
/// per request.
inline constexpr std::size_t kCachedHeadParsers = 64;
using HeadParserCache = ThreadFreeList<FreeList<RequestHeadParser, kCachedHeadParsers, deleteHeadParser>>;

struct ParkedTurns;

/// A loop thread's own state: its caches of buffer blocks, head parsers and
/// wait records, its held log lines and its header text, its loop's reactor,
/// and the turns waiting for the end of the loop's pass (made when the first
/// one parks; while there is no memory for them, none waits). Made on the thread
/// before it serves, where running out of memory can still be reported
/// (throws std::bad_alloc), and given up when this object goes. None of it
/// is a thread_local variable with a destructor: the C library registers
/// such a destructor when the thread first touches the variable, and ends
/// the process when that registration finds no memory. Threads without a
/// TurnThread (the thread that destroys the loops, say) serve without
/// caches, and make their own lines and header text when they first need
/// them.
class TurnThread {
 public:
  /// For the thread that runs `loop`.
  explicit TurnThread(asio::io_context& loop);
  ~TurnThread();
  TurnThread(const TurnThread&) = delete;
  TurnThread& operator=(const TurnThread&) = delete;

 private:
  ThreadHeldLines lines_;
  ThreadHeaderText headerText_;
  BlockPool blocks_;
  HeadParserCache parsers_;
  IdleWaitRecords records_;
  ThreadReactor reactor_;
  std::shared_ptr<ParkedTurns> parked_;
};

}  // namespace http_service

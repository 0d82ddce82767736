// How the accept loop hands a connection to its turns (internal to the
// service; serveConnection in server.hpp is the public way in).
#pragma once

#include <cstddef>

#include "http_service/core/buffer.hpp"
#include "http_service/core/free_list.hpp"
#include "http_service/shell/idle_wait.hpp"
#include "http_service/shell/server.hpp"
#include "http_service/shell/socket.hpp"

namespace http_service {

/// Serves a connection just accepted for the loop this thread runs: the
/// socket was registered with this thread's reactor within the current
/// handler (by the accept, or by the loop adopting a handed-over
/// descriptor), so its wait starts without a receive. Throws std::bad_alloc
/// (closing the socket) when there is no memory to wait on.
void serveAccepted(Socket socket, const Service& service);

class RequestHeadParser;
void deleteHeadParser(RequestHeadParser* parser) noexcept;
/// Head parsers kept for reuse on a thread: a connection holds one only
/// while it has a request on hand, and busy connections do not allocate one
/// per request.
inline constexpr std::size_t kCachedHeadParsers = 64;
using HeadParserCache = ThreadFreeList<FreeList<RequestHeadParser, kCachedHeadParsers, deleteHeadParser>>;

/// A loop thread's own caches (buffer blocks, head parsers, wait records)
/// and its room for held log lines and header text, made on the thread
/// before it serves and given up when this object goes. Throws
/// std::bad_alloc, so that running out of memory is reported where the
/// thread starts, never met first inside a request. The C library registers
/// the destructor of a thread's variable when the thread first touches it,
/// and ends the process when that registration finds no memory: the caches
/// are members here, so only the held lines and header text have such a
/// variable, and it is made now. Threads without one (the thread that
/// destroys the loops, say) serve without caches.
class TurnThread {
 public:
  TurnThread();
  TurnThread(const TurnThread&) = delete;
  TurnThread& operator=(const TurnThread&) = delete;

 private:
  BlockPool blocks_;
  HeadParserCache parsers_;
  IdleWaitRecords records_;
};

}  // namespace http_service

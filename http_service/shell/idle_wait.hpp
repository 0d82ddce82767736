// Waiting for an idle connection's next bytes with nothing but the socket and
// a small record: no coroutine, no read buffer, and usually no system call to
// begin.
//
// Asio's own readiness wait (async_wait) re-arms the descriptor in the kernel
// every time it starts, and a coroutine awaiting it keeps its frames while
// the connection idles. This wait is a reactor operation of its own that
// behaves like a receive: it joins the descriptor's read queue without
// re-arming it, and when the reactor finds the socket readable it takes a
// block from the thread's pool and receives into it. Only then is the handler
// called, to start serving with the bytes in hand.
//
// Like Asio's receives it is tried at once when the socket may hold bytes. It
// may not when the last receive drained it: TCP sockets with TCP_INQ set
// report with every receive what they still hold, counting a pending end of
// stream, and a receive that leaves nothing tells the reactor so; anything
// that arrives later raises a new event. The one thing such a receive cannot
// report is a reset (or other socket error) that came with its bytes: the
// connection's next send, or a receive tried at once, finds that (see
// Connection).
//
// The wait is built on Asio's internals; idle_wait.cpp is the one file that
// uses them, and this header keeps them out of sight.
#pragma once

#include <cstddef>
#include <new>

#include <asio/io_context.hpp>

#include "http_service/core/buffer.hpp"
#include "http_service/core/free_list.hpp"
#include "http_service/shell/socket.hpp"

namespace http_service {

/// Whom an idle connection's first bytes go to. The wait's record keeps
/// `context` (a pointer that outlives the connection) and `lastWasPost` (the
/// connection's last request was a POST, so its next head may follow a stray
/// CRLF: all a connection carries from one request to the next) and passes
/// them back to `resume`.
struct ArrivalHandler {
  using Resume = void (*)(const void* context, bool lastWasPost, Socket socket, Block block, std::size_t bytes,
                          bool drained) noexcept;
  Resume resume;
  const void* context;
  bool lastWasPost;
};

/// Waits until `socket` has bytes, then calls `handler.resume` on the
/// socket's loop with the first bytes received into a pool block; `drained`
/// tells that the receive left nothing in the socket (a reset that came with
/// the bytes aside). At the end of the stream, on a failure, or when the loop
/// goes away first, the socket is closed and the handler is never called.
/// Throws std::bad_alloc (closing the socket) when there is no memory for the
/// wait. To be called on the socket's loop thread (the operation may complete
/// on it at once).
///
/// Like a receive, the wait first tries the socket at once when it may hold
/// bytes. `justRegistered` skips that try for a socket registered with the
/// reactor during the current handler on this, the socket's loop thread:
/// the reactor has not run since, so bytes that arrived before the
/// registration are still reported as an event.
void awaitArrival(Socket socket, ArrivalHandler handler, bool justRegistered = false);

/// A connection takes a wait record when it goes idle and gives it back when
/// its next bytes arrive: while an IdleWaitRecords object lives on a thread,
/// up to this many records are kept there for reuse, so that in the steady
/// state the wait allocates nothing.
inline constexpr std::size_t kKeptWaitRecords = 64;
inline void deleteWaitRecord(void* record) noexcept { ::operator delete(record); }
using IdleWaitRecords = ThreadFreeList<FreeList<void, kKeptWaitRecords, deleteWaitRecord>>;

/// The reactor of the loop a thread runs. While a ThreadReactor lives on the
/// thread, and knowReactor() filled it, waits for that loop's sockets find
/// the reactor there instead of looking it up (which takes a lock). It must
/// not outlive its loop.
struct KnownReactor {
  const void* loop = nullptr;
  void* reactor = nullptr;
};
using ThreadReactor = ThreadOwned<KnownReactor>;
void knowReactor(asio::io_context& loop);

/// Tells Asio that no other descriptor refers to this socket, as is the case
/// for one just accepted. Asio assumes an adopted descriptor may have been
/// duplicated and removes it from the reactor before closing it; a socket of
/// our own leaves the reactor by being closed, which saves that system call.
void markSoleDescriptor(Socket& socket);

}  // namespace http_service

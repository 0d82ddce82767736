// How the accept loop hands a connection to its turns (internal to the
// service; serveConnection in server.hpp is the public way in).
#pragma once

#include "http_service/shell/server.hpp"
#include "http_service/shell/socket.hpp"

namespace http_service {

/// Serves a connection just accepted for the loop this thread runs: the
/// socket was registered with this thread's reactor within the current
/// handler (by the accept, or by the loop adopting a handed-over
/// descriptor), so its wait starts without a receive. Throws std::bad_alloc
/// (closing the socket) when there is no memory to wait on.
void serveAccepted(Socket socket, const Service& service);

/// Makes the calling loop thread's own caches (buffer blocks, held log
/// lines, head parsers, header text, wait records) before it serves. The C
/// library registers the destructor of a thread's variable when the thread
/// first touches it, and ends the process when that registration finds no
/// memory: the first request a loop serves under memory pressure must not be
/// where that happens.
void prepareTurnThread();

}  // namespace http_service

// How the accept loop hands a connection to its turns (internal to the
// service; serveConnection in server.hpp is the public way in).
#pragma once

#include "http_service/router.hpp"
#include "http_service/socket.hpp"

namespace http_service {

/// Serves a connection just accepted for the loop this thread runs: the
/// socket was registered with this thread's reactor within the current
/// handler (by the accept, or by the loop adopting a handed-over
/// descriptor), so its wait starts without a receive. Throws std::bad_alloc
/// (closing the socket) when there is no memory to wait on.
void serveAccepted(Socket socket, const Router& router);

}  // namespace http_service

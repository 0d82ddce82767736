// The socket type of accepted connections.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace http_service {

/// A connection's socket, bound to its event loop's own executor type: smaller
/// than the default socket, whose executor is type-erased, and its operations
/// skip the erasure.
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

}  // namespace http_service

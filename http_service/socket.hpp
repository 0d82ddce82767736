// The socket type of accepted connections, and the two places where the
// service reaches into Asio's socket internals (asio::detail), which are fixed
// by the Asio version the project builds with: the static_assert stops a
// build against another version until this file has been checked against it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>

#include <asio/detail/reactor.hpp>
#include <asio/detail/socket_ops.hpp>

static_assert(ASIO_VERSION == 102201, "socket.hpp uses Asio's socket internals as of Asio 1.22.1");

namespace http_service {

/// A connection's socket, bound to its event loop's own executor type: smaller
/// than the default socket, whose executor is type-erased, and its operations
/// skip the erasure.
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

namespace socket_detail {
// Asio keeps a socket's state in a protected member; a pointer to that
// member, formed through a derived class, reads it from any socket.
struct Access : Socket {
  static auto& implementation(Socket& socket) { return (socket.*(&Access::impl_)).get_implementation(); }
};
}  // namespace socket_detail

/// The socket's registration with its loop's reactor.
inline asio::detail::reactor::per_descriptor_data& reactorRegistration(Socket& socket) {
  return socket_detail::Access::implementation(socket).reactor_data_;
}

/// Tells Asio that no other descriptor refers to this socket, as is the case
/// for one just accepted. Asio assumes an adopted descriptor may have been
/// duplicated and removes it from the reactor before closing it; a socket of
/// our own leaves the reactor by being closed, which saves that system call.
inline void markSoleDescriptor(Socket& socket) {
  socket_detail::Access::implementation(socket).state_ &= ~asio::detail::socket_ops::possible_dup;
}

}  // namespace http_service

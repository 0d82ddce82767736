// The system's table of TCP sockets in this network namespace
// (/proc/net/tcp and tcp6), read to see when a server in this process has
// closed its side of a connection: a socket still open holds an inode, one
// its owner has closed shows none while its last packets leave. And this
// process's own descriptors of those sockets, to look at (or set) the
// options of an in-process server's side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/raw_client.hpp"

namespace test_support {

/// A socket option's value as an int, or -1 when the system refuses it.
int intOption(int fd, int level, int name);

/// The TCP port a socket is bound to, or 0 when it is not an IP socket.
std::uint16_t localPort(int fd);
/// The TCP port of a socket's peer, or 0.
std::uint16_t peerPort(int fd);

/// This process's descriptors that are sockets bound to `port`: the
/// listener when `listening`, otherwise the connections.
std::vector<int> socketsOnPort(std::uint16_t port, bool listening);

/// This process's descriptor of the server's side of `client`'s connection,
/// for a server in this process; -1 when there is none.
int serverSocketOf(const RawClient& client);

/// Sockets still open on the server's side of its connections on `port`:
/// not the listener, and not those its owner has closed.
std::size_t openServerSockets(std::uint16_t port);

/// Polls until openServerSockets(port) is 0 or `timeout` passes; returns the
/// last count seen.
std::size_t awaitServerSocketsClosed(std::uint16_t port, std::chrono::milliseconds timeout);

/// Polls until the server's side of `client`'s connection is closed; false
/// when it is still open after `timeout`.
bool awaitServerSideClosed(const RawClient& client, std::chrono::milliseconds timeout);

/// Polls until the server has ended its sending side of `client`'s
/// connection (half-closed it, or closed it); false when it has not after
/// `timeout`. The client need not have read anything.
bool awaitServerSideEnded(const RawClient& client, std::chrono::milliseconds timeout);

/// Polls until the server has read every byte `client` sent that reached
/// it; false when bytes are still unread after `timeout`.
bool awaitServerRead(const RawClient& client, std::chrono::milliseconds timeout);

}  // namespace test_support

// The HTTP service: the listener, the accept loop and the event loops. Each
// accepted connection stays on the loop it was handed to; its requests are
// served by its turn (connection_turn), at once where their bytes are on
// hand and by a coroutine only where something must wait. Event loops run
// one per thread, as many threads as the process may use.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http_service/shell/router.hpp"
#include "http_service/shell/socket.hpp"

namespace http_service {

/// The way requests go through a connection's turn. Every way gives the same
/// bytes; tests choose one to check that.
enum class TurnPath {
  /// Served at once from the bytes on hand, waiting only where it must. While
  /// the loop is busy, responses whose log lines it holds wait for the end of
  /// its pass, so that the lines of the whole pass leave in one write.
  Chosen,
  /// As Chosen, but every such response waits for the end of its pass, busy
  /// or not.
  Batched,
  /// Every step goes through the path that waits (the turn's coroutine), and
  /// every body is read into memory of its own.
  Waiting,
};

/// What serves connections: the router, and how. Outlives the connections.
struct Service {
  const Router& router;
  TurnPath path = TurnPath::Chosen;
};

struct ServerConfig {
  /// "host:port"; an empty host means every local address (one dual-stack
  /// socket where the machine has both IPv4 and IPv6). Port 0 picks a free one.
  std::string address = ":8081";
  /// Event-loop threads; 0 means as many as the process may run on.
  unsigned threads = 0;
  /// See Service.
  TurnPath path = TurnPath::Chosen;
};

class Server {
 public:
  Server(const Router& router, ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens the listener. Returns the failure, if any.
  std::error_code listen();
  /// The port the listener is bound to.
  std::uint16_t port() const;

  /// Runs the event loops and the accept loop on background threads. Throws
  /// (std::bad_alloc, std::system_error) when a thread cannot be started or
  /// prepared; nothing is left running then.
  void start();
  /// Blocks until the accept loop ends, and returns the failure that ended
  /// it, or rethrows the exception that did.
  std::error_code wait();
  /// Stops accepting and serving, and joins the threads. Connections are
  /// dropped. A server stopped once does not start again.
  void stop();

 private:
  ServerConfig config_;
  Service service_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::promise<std::error_code> acceptEnded_;
  std::future<std::error_code> acceptResult_;
  bool started_ = false;
};

/// Runs `loop` until it is stopped, and runs it again after an exception out
/// of a handler (memory that ran out where nothing could catch it): that
/// costs what the handler was doing, never the loop. What each of the
/// server's threads runs.
void runLoop(asio::io_context& loop);

/// The number of threads the process may run on (its CPU affinity).
unsigned usableCpuCount();

/// Serves a connection on its socket's loop until it closes: waits for its
/// first bytes, then serves its requests. The descriptor must be the socket's
/// alone (not duplicated). Returns at once; may be called from any thread,
/// but a socket registered on a thread other than its loop's needs a loop
/// that keeps Asio's per-socket locking, such as asio::io_context(1) (the
/// service's own loops do not). Exposed for tests that drive a connection
/// over a socket of their own. Throws std::bad_alloc (closing the socket)
/// when there is no memory to start.
void serveConnection(Socket socket, const Service& service);

}  // namespace http_service

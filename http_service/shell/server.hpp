// The HTTP service: the listener, the accept loop and the event loops, one
// per thread, as many threads as the process may run on. The accept loop
// runs on the first loop and hands connections to the loops in turn; a
// connection stays on the loop it was handed to.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http_service/shell/router.hpp"

namespace http_service {

class MemoryBudget;
class ServiceLoop;
class AcceptLoop;
class OutputStream;
struct Service;
/// The ways a request can go through a connection's turn: a switch for
/// tests, declared in the service's internal header (service.hpp).
enum class TurnPath : std::uint8_t;

struct ServerConfig {
  /// "host:port"; an empty host means every local address (one dual-stack
  /// socket where the machine has both IPv4 and IPv6). Port 0 picks a free one.
  std::string address = ":8081";
  /// Event-loop threads; 0 means as many as the process may run on.
  unsigned threads = 0;
  /// How requests go through a connection's turn: the service's own way
  /// unless a test chooses another.
  TurnPath path{};
  /// Where handlers' log lines go: standard output unless another stream is
  /// named (one that outlives the server).
  OutputStream* log = nullptr;
  /// The memory the process may use in all, of which the server keeps its
  /// budget: what the system says (its cgroup's limit, else the machine's
  /// memory) unless a test names a figure.
  std::uint64_t memoryLimit = 0;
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
  /// The memory budget the loops count against (set by start()).
  const MemoryBudget& budget() const;

  /// Runs the event loops and the accept loop on background threads. Throws
  /// (std::bad_alloc, std::system_error) when a thread cannot be started or
  /// prepared; nothing is left running then.
  void start();
  /// Blocks until the accept loop ends, and returns the failure that ended it.
  std::error_code wait();
  /// Stops accepting and serving, and joins the threads. Connections are
  /// dropped. A server stopped once does not start again.
  void stop();

 private:
  ServerConfig config_;
  std::unique_ptr<Service> service_;
  int listener_ = -1;
  std::vector<ServiceLoop*> loops_;  // each made and destroyed on its own thread
  std::vector<std::thread> threads_;
  // Loops stop() has told to stop, in order: each goes only then.
  std::atomic<unsigned> released_{0};
  std::unique_ptr<AcceptLoop> accept_;
  std::promise<std::error_code> acceptEnded_;
  std::future<std::error_code> acceptResult_;
  bool started_ = false;
};

/// The number of threads the process may run on (its CPU affinity).
unsigned usableCpuCount();

}  // namespace http_service

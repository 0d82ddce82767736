// What serves connections, and the ways a request can go through a
// connection's turn (internal to the service; tests choose a way to check
// that every one gives the same bytes).
#pragma once

#include <cstdint>

namespace http_service {

class Router;

enum class TurnPath : std::uint8_t {
  /// Served at once from the bytes on hand, waiting only where it must; a
  /// response that logged a line waits for the end of its loop's batch,
  /// when the lines of the whole batch leave in one write.
  Chosen,
  /// Every step waits for the end of the loop's batch before it runs, every
  /// body is read into memory of its own, and every log line goes through
  /// standard output's writer thread, which the response then waits for.
  Waiting,
};

/// What serves connections: the router, and how. Outlives the connections.
struct Service {
  const Router& router;
  TurnPath path = TurnPath::Chosen;
};

}  // namespace http_service

// What serves connections, and the ways a request can go through a
// connection's turn (internal to the service; tests choose a way to check
// that every one gives the same bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "http_service/core/memory_budget.hpp"
#include "http_service/shell/stdio.hpp"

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

/// What serves connections: the router, how, where handlers' log lines go
/// (standard output unless another stream is named), and the memory budget
/// the loops count what they hold against. Outlives the connections.
struct Service {
  /// Throws what making standard output's stream throws, when `l` is null.
  Service(const Router& r, TurnPath p, OutputStream* l)
      : router(r),
        path(p),
        log(l != nullptr ? *l : standardOutput()),
        budgetOwner(std::make_shared<MemoryBudget>()),
        budget(*budgetOwner) {}

  const Router& router;
  const TurnPath path;
  OutputStream& log;
  // Shared with what outlives the service: memory a log line shares goes
  // back to the budget whenever the line is out.
  const std::shared_ptr<MemoryBudget> budgetOwner;
  MemoryBudget& budget;
  unsigned loops = 1;  // how many event loops share the budget

  /// Every step of a turn waits for the end of its loop's batch first.
  bool stepsWaitForBatchEnd() const { return path == TurnPath::Waiting; }
  /// A body all on hand reaches the handler where it lies.
  bool takesBodiesWhereTheyLie() const { return path == TurnPath::Chosen; }
  /// Log lines go through the stream's writer thread, never straight out.
  bool linesThroughWriter() const { return path == TurnPath::Waiting; }
};

}  // namespace http_service

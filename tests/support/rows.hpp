// Tables of raw requests and exact responses, run against an in-process
// server, and the checks of what becomes of the connection afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/messages.hpp"
#include "support/raw_client.hpp"

namespace test_support {

class RecordingServer;

/// What becomes of the connection once the row's responses are in.
enum class After {
  Open,              // it carries another request
  Closed,            // the server closes it, by an end of stream or a reset
  ClosedCleanly,     // an end of stream, never a reset: the server read all it was sent
  ClosedGracefully,  // an end of stream first, bytes sent after it read and dropped, then, a pause later, the close
  Lingering,         // an end of stream first, bytes sent after it read and dropped until the client ends its side
};

struct Row {
  const char* name;
  std::string request;
  std::string response;  // every response expected, concatenated, Date masked
  After after;
  int responses = 1;
  bool halfClose = false;  // end the sending side right after the request
  bool headRequest = false;
  std::vector<std::string> handled = {};  // the handler's calls, checked on a RecordingServer
};

/// Checks what becomes of the connection after a response: for Open, a POST
/// sent next is echoed.
void expectAfter(RawClient& client, After after);

/// Runs each row on a new connection to a fresh echo server, once served at
/// once and once through the path that waits.
void runRows(const std::vector<Row>& rows);

/// Runs each row on a new connection to `server`, checking also which calls
/// reached its handler, then again on a recording server whose requests all
/// take the path that waits.
void runRows(const std::vector<Row>& rows, RecordingServer& server);

}  // namespace test_support

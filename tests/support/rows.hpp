// Tables of raw requests and exact responses, run against an in-process
// server, and the checks that follow a response: whether the connection is
// closed, still usable, and how long a close takes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_client.hpp"

namespace test_support {

inline const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
inline const std::string kEmpty200 = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n";

/// The echo of a plain-text body of at most 2048 bytes on HTTP/1.1,
/// optionally announcing the close; Date masked.
std::string echoed(std::string_view body, bool close = false);

enum class After { Closed, Open };

struct Row {
  const char* name;
  std::string request;
  std::string response;  // every response expected, concatenated, Date masked
  After after;
  int responses = 1;
  bool halfClose = false;  // end the sending side right after the request
  bool headRequest = false;
};

/// Checks that the server closes the connection with nothing more to say, or
/// that the connection still carries a request.
void expectAfter(RawClient& client, After after);

/// Runs each row on a new connection to a fresh echo server.
void runRows(const std::vector<Row>& rows);

/// After end of stream has been seen on `client`: sends one more byte, which
/// a socket still open for reading takes in without reading, and measures how
/// long until the peer's full close shows as an error or hang-up. nullopt when
/// none comes within 3 s.
std::optional<std::chrono::steady_clock::duration> closeDelayAfterEof(RawClient& client);

}  // namespace test_support

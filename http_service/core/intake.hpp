// The rules of request intake that sit between the bytes of a connection and
// the head parser: how many bytes a head may take from the socket, the stray
// line ends old clients send after a POST body, and the reply to a request
// whose expectation cannot be met. Pure: no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http_service/core/request_head.hpp"
#include "http_service/core/response_headers.hpp"

namespace http_service {

/// Bytes a request head may take from the socket: 1 MiB plus one read buffer.
inline constexpr std::size_t kHeadAllowance = (1u << 20) + 4096;

/// What is left of a head's allowance. Only bytes taken from the socket for
/// this head count: bytes of it already on hand from an earlier read (a
/// request sent ahead) do not. Once it is used up, reading on behaves as the
/// end of the stream.
class HeadAllowance {
 public:
  /// For a new head, of which `received` bytes on hand were read from the
  /// socket for it.
  void start(std::size_t received) { left_ = received < kHeadAllowance ? kHeadAllowance - received : 0; }
  /// The most the next read for the head may take.
  std::size_t left() const { return left_; }
  bool usedUp() const { return left_ == 0; }
  void took(std::size_t n) { left_ -= n < left_ ? n : left_; }

 private:
  std::size_t left_ = kHeadAllowance;
};

/// Whether a head the parser refused with `error` gets the reply for a head
/// too large: when it used up its allowance and failed to parse. A head read
/// whole that then fails one of the checks that follow (the version, the
/// Host field, field names and values) gets that check's reply whatever its
/// size.
bool refusedAsTooLarge(HeadError error, bool allowanceUsedUp);

/// After a POST, old clients send a stray CRLF after the body: the next head
/// may begin with up to four bytes of CR and LF, which are skipped. How many
/// of the bytes on hand to skip, once four are on hand or no more will come
/// (`ended`); nothing while more must come first.
std::optional<std::size_t> strayLineEnds(std::string_view onHand, bool ended);

/// The status of the reply to a request whose expectation cannot be met.
inline constexpr int kExpectationFailed = 417;
/// The fields of that reply, which the handler never sees: the connection
/// closes after it.
void expectationFailedFields(ResponseHeaders& fields);

}  // namespace http_service

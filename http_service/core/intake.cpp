// The intake rules between a connection's bytes and the head parser.
#include "http_service/core/intake.hpp"

namespace http_service {

bool refusedAsTooLarge(HeadError error, bool allowanceUsedUp) {
  if (!allowanceUsedUp) return false;
  switch (error) {
    // The checks of a head read whole.
    case HeadError::UnsupportedVersion:
    case HeadError::MissingHost:
    case HeadError::TooManyHosts:
    case HeadError::MalformedHost:
    case HeadError::InvalidHeaderName:
    case HeadError::InvalidHeaderValue:
      return false;
    // The request line, the field lines and the body's framing.
    case HeadError::None:
    case HeadError::BadRequest:
    case HeadError::UnsupportedTransferEncoding:
      break;
  }
  return true;
}

std::optional<std::size_t> strayLineEnds(std::string_view onHand, bool ended) {
  if (onHand.size() < 4 && !ended) return std::nullopt;
  std::size_t skip = 0;
  while (skip < onHand.size() && skip < 4 && (onHand[skip] == '\r' || onHand[skip] == '\n')) ++skip;
  return skip;
}

void expectationFailedFields(ResponseHeaders& fields) { fields.set("Connection", "close"); }

}  // namespace http_service

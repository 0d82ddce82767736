// The intake rules between a connection's bytes and the head parser.
#include "http_service/core/intake.hpp"

namespace http_service {

std::optional<std::size_t> strayLineEnds(std::string_view onHand, bool ended) {
  if (onHand.size() < 4 && !ended) return std::nullopt;
  std::size_t skip = 0;
  while (skip < onHand.size() && skip < 4 && (onHand[skip] == '\r' || onHand[skip] == '\n')) ++skip;
  return skip;
}

void expectationFailedFields(ResponseHeaders& fields) { fields.set("Connection", "close"); }

}  // namespace http_service

// How far a write of whole units got.
#include "http_service/core/write_progress.hpp"

namespace http_service {

WriteProgress progressOf(std::span<const std::size_t> sizes, std::size_t taken) {
  WriteProgress at;
  while (at.whole < sizes.size() && taken >= sizes[at.whole]) taken -= sizes[at.whole++];
  at.into = taken;
  return at;
}

}  // namespace http_service

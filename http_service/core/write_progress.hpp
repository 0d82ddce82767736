// How far a write of whole units got: the bytes a stream took from units
// written one after another (runs of whole lines, or the rest of one), as
// the units it took whole and the bytes it took of the next. Pure: no I/O.
#pragma once

#include <cstddef>
#include <span>

namespace http_service {

struct WriteProgress {
  std::size_t whole = 0;  // units taken whole, from the first
  std::size_t into = 0;   // bytes taken of the unit after them
  bool operator==(const WriteProgress&) const = default;
};

/// The progress of a write that took `taken` bytes of units of `sizes`
/// bytes, written in order. `taken` is at most their sum.
WriteProgress progressOf(std::span<const std::size_t> sizes, std::size_t taken);

}  // namespace http_service

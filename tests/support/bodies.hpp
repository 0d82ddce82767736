// Bodies whose bytes show where they belong: a body cut, shifted, doubled or
// mixed with another's does not match its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test_support {

/// `label` (a body's name: its sender and place), then lower-case letters
/// up to `size` bytes in all that depend on their offset and on `sender`
/// and `seq`. At least the label.
std::string numberedBody(std::string_view label, int sender, int seq, std::size_t size);

/// `size` bytes of every value, in an order with no period near the framing
/// sizes (a pseudo-random sequence seeded by the size), so that a dropped,
/// doubled or shifted block shows.
std::string bodyOf(std::size_t size);

/// The same for text: lower-case letters from such a sequence, seeded by
/// `seed`, which the service echoes as plain text.
std::string textOf(std::size_t size, unsigned seed);

}  // namespace test_support

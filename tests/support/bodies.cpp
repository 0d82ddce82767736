// Bodies that show where they belong.
#include "support/bodies.hpp"

#include <cstdint>

namespace test_support {

std::string numberedBody(std::string_view label, int sender, int seq, std::size_t size) {
  std::string b(label);
  while (b.size() < size) b.push_back(static_cast<char>('a' + (b.size() * 7 + sender * 5 + seq) % 26));
  return b;
}

namespace {
// A linear congruential sequence: period 2^32, its top byte far from any
// short period.
template <typename Byte>
std::string sequence(std::size_t size, std::uint32_t x, Byte byte) {
  std::string body(size, '\0');
  for (char& c : body) {
    x = x * 1664525u + 1013904223u;
    c = byte(x >> 24);
  }
  return body;
}
}  // namespace

std::string bodyOf(std::size_t size) {
  return sequence(size, 0x12345678u ^ static_cast<std::uint32_t>(size),
                  [](std::uint32_t top) { return static_cast<char>(top); });
}

std::string textOf(std::size_t size, unsigned seed) {
  return sequence(size, 0x9e3779b9u ^ seed, [](std::uint32_t top) { return static_cast<char>('a' + top % 26); });
}

}  // namespace test_support

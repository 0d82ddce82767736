// A connection's output waiting to be sent, as pieces in order, and what a
// send that took part of it leaves. Bookkeeping only: the caller sends.
#pragma once

#include <cstddef>
#include <string_view>

namespace http_service {

/// Pieces of output: each is either bytes in the caller's own buffer (kept
/// as an offset there, so that the buffer may move as it grows) or bytes
/// that stay where they lie until they are sent. Sends take bytes from the
/// front.
class OutputQueue {
 public:
  static constexpr std::size_t kMaxPieces = 16;

  bool empty() const { return count_ == 0; }
  /// Room for `n` more pieces.
  bool roomFor(std::size_t n) const { return count_ + n <= kMaxPieces; }
  /// Some of what is left stays where it lies: it must be sent before that
  /// memory goes.
  bool holdsStaying() const { return staying_ > 0; }

  /// Adds `size` bytes at `offset` of the caller's buffer; they join the last
  /// piece when it ends there. Needs room for one piece.
  void addOwn(std::size_t offset, std::size_t size) {
    if (size == 0) return;
    if (count_ > 0 && pieces_[count_ - 1].staying == nullptr &&
        pieces_[count_ - 1].offset + pieces_[count_ - 1].size == offset) {
      pieces_[count_ - 1].size += size;
      return;
    }
    pieces_[count_++] = Piece{nullptr, offset, size};
  }
  /// Adds bytes that stay where they lie until they are sent. Needs room.
  void addStaying(const char* data, std::size_t size);

  /// Calls `each(data, size)` for the bytes not yet sent, piece by piece, in
  /// order; `own` is where the caller's buffer now lies.
  template <typename Each>
  void forEachUnsent(const char* own, Each&& each) const {
    for (std::size_t i = 0; i < count_; ++i) {
      const Piece& p = pieces_[i];
      const std::size_t skip = i == 0 ? firstSent_ : 0;
      each((p.staying != nullptr ? p.staying : own + p.offset) + skip, p.size - skip);
    }
  }
  /// Takes the first `n` bytes not yet sent off: a send took them.
  void sent(std::size_t n);
  void clear() { count_ = firstSent_ = staying_ = 0; }

 private:
  struct Piece {
    const char* staying;  // null for bytes in the caller's buffer
    std::size_t offset;
    std::size_t size;
  };
  Piece pieces_[kMaxPieces];
  std::size_t count_ = 0;
  std::size_t firstSent_ = 0;  // bytes of pieces_[0] already sent
  std::size_t staying_ = 0;    // pieces that stay where they lie
};

}  // namespace http_service

// A connection's output waiting to be sent.
#include "http_service/core/output_queue.hpp"

#include <algorithm>

namespace http_service {

void OutputQueue::addOwn(std::size_t offset, std::size_t size) {
  if (size == 0) return;
  if (count_ > 0) {
    Piece& last = pieces_[count_ - 1];
    if (last.staying == nullptr && last.offset + last.size == offset) {
      last.size += size;
      return;
    }
  }
  pieces_[count_++] = Piece{nullptr, offset, size};
}

void OutputQueue::addStaying(const char* data, std::size_t size) {
  if (size == 0) return;
  pieces_[count_++] = Piece{data, 0, size};
  ++staying_;
}

std::size_t OutputQueue::unsent(const char* own, std::string_view* out) const {
  for (std::size_t i = 0; i < count_; ++i) {
    const Piece& p = pieces_[i];
    const char* data = p.staying != nullptr ? p.staying : own + p.offset;
    std::size_t skip = i == 0 ? firstSent_ : 0;
    out[i] = std::string_view(data + skip, p.size - skip);
  }
  return count_;
}

void OutputQueue::sent(std::size_t n) {
  // Whole pieces first, then part of the next one.
  std::size_t done = 0;
  while (done < count_ && n >= pieces_[done].size - firstSent_) {
    n -= pieces_[done].size - firstSent_;
    firstSent_ = 0;
    if (pieces_[done].staying != nullptr) --staying_;
    ++done;
  }
  std::move(pieces_ + done, pieces_ + count_, pieces_);
  count_ -= done;
  if (count_ > 0) firstSent_ += n;
}

}  // namespace http_service

// A connection's output waiting to be sent.
#include "http_service/core/output_queue.hpp"

#include <algorithm>

namespace http_service {

void OutputQueue::addStaying(const char* data, std::size_t size) {
  if (size == 0) return;
  pieces_[count_++] = Piece{data, 0, size};
  ++staying_;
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

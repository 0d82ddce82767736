// Request head parsers for connections' turns: lent from the thread's cache
// and given back to it, their memory counted on the thread's account,
// including what a parse may take before it runs.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "http_service/core/buffer.hpp"
#include "http_service/core/free_list.hpp"
#include "http_service/core/request_head.hpp"

namespace http_service {

/// How a head parser the cache does not keep goes.
void deleteHeadParser(RequestHeadParser* parser) noexcept;
/// Head parsers kept for reuse on a thread: a connection holds one while it
/// has a turn (a request on hand, or a turn kept while idle).
inline constexpr std::size_t kCachedHeadParsers = 64;
using HeadParserCache = ThreadFreeList<FreeList<RequestHeadParser, kCachedHeadParsers, deleteHeadParser>>;

/// A head parser lent from this thread's cache (HeadParserCache), its
/// memory counted on the thread's account.
class ParserLease {
 public:
  ParserLease() = default;
  ParserLease(ParserLease&& other) noexcept
      : parser_(std::move(other.parser_)), counted_(std::exchange(other.counted_, 0)) {}
  ParserLease& operator=(ParserLease&& other) noexcept;
  ~ParserLease() { giveBack(); }

  /// Throws std::bad_alloc.
  static ParserLease lend();
  explicit operator bool() const { return parser_ != nullptr; }
  RequestHeadParser* operator->() { return parser_.get(); }
  /// Readies the parser for the next head: the same one, unless a huge head
  /// left it holding much memory. Throws std::bad_alloc.
  void renew() {
    if (parser_->holdsLargeBuffers())
      *this = lend();
    else
      parser_->reset();
  }

  /// Parses as RequestHeadParser::parse does once the memory that parsing
  /// may take is had: nothing when the thread's account refuses it (see
  /// Need::Grow; `leader` asks for the request that may grow past the share).
  std::optional<ParseResult> parse(char* data, std::size_t size, bool leader) {
    // Parsing a block's worth of head cannot take more than the allowance.
    if (size > kBlockSize && !haveMemoryToParse(size, leader)) return std::nullopt;
    ParseResult result = parser_->parse(data, size);
    if (parser_->memoryHeld() != counted_) settle();
    return result;
  }
  /// The parser's memory beside itself.
  std::size_t held() const { return counted_; }

 private:
  void giveBack() noexcept;
  bool haveMemoryToParse(std::size_t size, bool leader);
  // The account counts what the parser holds now.
  void settle() noexcept;
  std::unique_ptr<RequestHeadParser> parser_;
  std::size_t counted_ = 0;  // of the parser's memory (memoryHeld), on the account
};

}  // namespace http_service

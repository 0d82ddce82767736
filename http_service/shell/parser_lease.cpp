// Request head parsers lent to turns.
#include "http_service/shell/parser_lease.hpp"

#include "http_service/core/memory_budget.hpp"

namespace http_service {

ParserLease& ParserLease::operator=(ParserLease&& other) noexcept {
  giveBack();
  parser_ = std::move(other.parser_);
  counted_ = std::exchange(other.counted_, 0);
  return *this;
}

ParserLease ParserLease::lend() {
  ParserLease lease;
  lease.parser_.reset(HeadParserCache::take());
  if (!lease.parser_) {
    lease.parser_ = std::make_unique<RequestHeadParser>();
    holdMemory(sizeof(RequestHeadParser));
  }
  lease.parser_->reset();
  // A parser from the cache is counted already, with what it holds.
  lease.counted_ = lease.parser_->memoryHeld();
  return lease;
}

namespace {
// A head's first block of tiny field lines takes a parser this much at most
// (see ParserLease::parse); what more a parse may take is had first.
constexpr std::size_t kParserAllowance = 128u << 10;
}  // namespace

bool ParserLease::haveMemoryToParse(std::size_t size, bool leader) {
  const std::size_t most = parser_->memoryToParse(size);
  if (most <= counted_ + kParserAllowance) return true;
  MemoryAccount* account = ThreadAccount::current();
  if (account == nullptr) return true;
  if (!account->tryHold(most - counted_, Need::Grow, leader)) return false;
  counted_ = most;
  return true;
}

void ParserLease::settle() noexcept {
  const std::size_t held = parser_->memoryHeld();
  if (held > counted_) holdMemory(held - counted_);
  if (held < counted_) releaseMemory(counted_ - held);
  counted_ = held;
}

// Never allocates (this runs in destructors).
void ParserLease::giveBack() noexcept {
  if (!parser_) return;
  // A parser that took a huge head keeps its memory: let it go.
  if (parser_->holdsLargeBuffers())
    deleteHeadParser(parser_.release());
  else
    HeadParserCache::give(parser_.release());
  counted_ = 0;
}

void deleteHeadParser(RequestHeadParser* parser) noexcept {
  releaseMemory(sizeof(RequestHeadParser) + parser->memoryHeld());
  delete parser;
}

}  // namespace http_service

// The idle wait (see idle_wait.hpp), and the one place where the service
// reaches into Asio's internals (asio::detail): the reactor interface the wait
// is an operation of, and a socket's state (its reactor registration and
// Asio's possible-duplicate flag). These are fixed by the Asio version the
// project builds with: the static_assert below stops a build against another
// version until this file has been checked against it.
#include "http_service/shell/idle_wait.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

// The public headers first: Asio's detail headers assume they were read.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>

#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>

static_assert(ASIO_VERSION == 102201, "idle_wait.cpp uses Asio's internals as of Asio 1.22.1");

namespace http_service {

namespace {

// What one receive into a fresh block brought.
struct Arrival {
  Block block;            // empty: end of stream, failure or no memory
  std::size_t bytes = 0;
  bool waiting = false;   // nothing yet: keep waiting
  bool drained = false;   // the socket held nothing more, not even its end
};

// Receives into a block that is taken only once the socket has bytes.
Arrival receiveArrival(int fd) {
  Arrival arrival;
  arrival.block = Block::tryPooled();
  if (!arrival.block) return arrival;  // no memory: the connection is dropped
  iovec vector{arrival.block.data(), arrival.block.capacity()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  for (;;) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n > 0) {
      arrival.bytes = static_cast<std::size_t>(n);
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
          int held = 0;
          std::memcpy(&held, CMSG_DATA(c), sizeof held);
          arrival.drained = held == 0;
        }
      }
      return arrival;
    }
    if (n < 0 && errno == EINTR) continue;
    arrival.block.reset();
    arrival.waiting = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return arrival;
  }
}

class ArrivalOp final : public asio::detail::reactor_op {
 public:
  ArrivalOp(Socket socket, ArrivalHandler handler)
      : reactor_op(asio::error_code(), &ArrivalOp::perform, &ArrivalOp::complete),
        socket_(std::move(socket)),
        handler_(std::move(handler)) {}

  Socket& socket() { return socket_; }

  // Records are kept per thread (see IdleWaitRecords); every one has this
  // class's size.
  static void* operator new(std::size_t size) {
    if (void* record = IdleWaitRecords::take()) return record;
    return ::operator new(size);
  }
  static void operator delete(void* record) noexcept { IdleWaitRecords::give(record); }

 private:
  static status perform(reactor_op* base) {
    auto* self = static_cast<ArrivalOp*>(base);
    if (self->untried_) return not_done;
    Arrival arrival = receiveArrival(self->socket_.native_handle());
    if (arrival.waiting) return not_done;
    bool ended = !arrival.block;
    self->block_ = std::move(arrival.block);
    self->bytes_transferred_ = arrival.bytes;
    self->drained_ = arrival.drained;
    // A drained socket, or one whose stream is over, is not tried again until
    // the reactor sees a new event on it.
    return arrival.drained || ended ? done_and_exhausted : done;
  }

  // Runs on the socket's loop once bytes arrived, the stream ended or the
  // wait was abandoned (owner null: the loop is being destroyed).
  static void complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    std::unique_ptr<ArrivalOp> self(static_cast<ArrivalOp*>(base));
    if (owner == nullptr || !self->block_ || self->ec_) {
      // Nothing to serve: dropping the record closes the socket and gives
      // the block back.
      return;
    }
    ArrivalHandler handler = self->handler_;
    Socket socket(std::move(self->socket_));
    Block block(std::move(self->block_));
    std::size_t bytes = self->bytes_transferred_;
    bool drained = self->drained_;
    self.reset();
    handler.resume(handler.context, handler.lastWasPost, std::move(socket), std::move(block), bytes, drained);
  }

  Socket socket_;
  ArrivalHandler handler_;
  Block block_;
  bool drained_ = false;

 public:
  // Set only while the wait is being started without a first try.
  bool untried_ = false;
};

// Asio keeps a socket's state in a protected member; a pointer to that
// member, formed through a derived class, reads it from any socket.
struct SocketAccess : Socket {
  static auto& implementation(Socket& socket) { return (socket.*(&SocketAccess::impl_)).get_implementation(); }
};

}  // namespace

void knowReactor(asio::io_context& loop) {
  if (KnownReactor* known = ThreadReactor::current()) {
    known->reactor = &asio::use_service<asio::detail::reactor>(loop);
    known->loop = &loop;
  }
}

void awaitArrival(Socket socket, ArrivalHandler handler, bool justRegistered) {
  auto op = std::make_unique<ArrivalOp>(std::move(socket), handler);
  Socket& s = op->socket();
  asio::execution_context& context = asio::query(s.get_executor(), asio::execution::context);
  KnownReactor* known = ThreadReactor::current();
  auto& reactor = known != nullptr && known->loop == &context
                      ? *static_cast<asio::detail::reactor*>(known->reactor)
                      : asio::use_service<asio::detail::reactor>(context);
  ArrivalOp* started = op.release();
  started->untried_ = justRegistered;
  reactor.start_op(asio::detail::reactor::read_op, s.native_handle(), SocketAccess::implementation(s).reactor_data_,
                   started, /*is_continuation=*/false, /*allow_speculative=*/true);
  // Only this thread performs the operation, so it has not run yet.
  if (justRegistered) started->untried_ = false;
}

void markSoleDescriptor(Socket& socket) {
  SocketAccess::implementation(socket).state_ &= ~asio::detail::socket_ops::possible_dup;
}

}  // namespace http_service

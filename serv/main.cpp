// serv: the echo service on port 8081.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "http_service/shell/stdio.hpp"
#include "http_service/shell/router.hpp"
#include "http_service/shell/server.hpp"
#include "serv/echo.hpp"

namespace {
// Ctrl+C ends the process at once with status 2: no message, no waiting for
// requests in progress.
void onInterrupt(int) { _exit(2); }
}  // namespace

// The stack of every thread the service starts. Its threads run flat loops
// of calls; one event loop per CPU with the default stack (8 MiB of address
// space each) would need more address space than the rest of the process.
constexpr std::size_t kThreadStack = 256u << 10;

int main() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_setstacksize(&attributes, kThreadStack);
    pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
  // One heap for all threads: the loops take what they use per request from
  // caches of their own, and a heap per thread would reserve 64 MiB of
  // address space each.
  mallopt(M_ARENA_MAX, 1);
  // Memory the service lets go goes back to the system rather than stay
  // with the heap: blocks of 128 KiB and more are mappings of their own,
  // given back when freed, and the heap gives back free memory at its top
  // beyond a megabyte (a loop trims the rest when it trims its caches).
  // What the service keeps for reuse, it keeps in caches it counts.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  struct sigaction interrupt {};
  interrupt.sa_handler = onInterrupt;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
  // A peer or a reader of standard output that goes away shows up as a
  // failed write, never as a signal that ends the process.
  signal(SIGPIPE, SIG_IGN);

  // Any failure to start (no memory for standard output or for the loops,
  // the port taken, ...) or to go on accepting ends the process with one
  // line that names it.
  const char* what = "start";
  std::error_code failure;
  std::exception_ptr thrown;
  try {
    http_service::standardOutput().writeAndWait("listen 8081\n");
    static http_service::Router router;
    router.handle("/", httpHandler, httpHandlerReadsBody);
    static http_service::Server server(router, {.address = ":8081"});
    what = "listen on :8081";
    failure = server.listen();
    if (!failure) {
      what = "start";
      server.start();
      what = "accept on :8081";
      failure = server.wait();
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  // Serving ended: say why, and report failure to whoever supervises us.
  try {
    std::string message;
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        message = e.what();
      }
    } else {
      message = failure.message();
    }
    http_service::standardError().writeAndWait(
        http_service::formatLogLine(std::string("serv: ") + what + ": " + message));
  } catch (...) {
    // No memory to compose the line, or even for standard error: a fixed
    // line, written by the stream if it can be, else straight.
    constexpr std::string_view kOutOfMemory = "serv: out of memory\n";
    try {
      http_service::standardError().writeAndWait(kOutOfMemory);
    } catch (...) {
      [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, kOutOfMemory.data(), kOutOfMemory.size());
    }
  }
  _exit(1);
}

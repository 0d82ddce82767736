// The system's table of TCP sockets.
#include "support/socket_table.hpp"

#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// The kernel prints the state as two upper-case hex digits and Entry keeps that text, so these
// must match it character for character: listening is state 10, hence "0A".
constexpr const char* kEstablished = "01";
constexpr const char* kListening = "0A";

struct Entry {
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  std::string state;
  bool open = false;  // an owner still holds it
  bool unread = false;  // its receive queue holds bytes its owner has not read
};

// Takes the hexadecimal port after the last colon: "0100007F:1F90" gives 0x1F90, which is 8080.
// Text without a colon gives 0.
std::uint16_t portOf(const std::string& address) {
  std::size_t colon = address.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

// Calls `visit` with every socket in the table.
template <typename Visit>
void forEachSocket(Visit visit) {
  // Both tables are needed: on a dual-stack listener the server's side of an IPv4 connection is
  // listed in tcp6, while the client's own socket is in tcp.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // "tx_queue:rx_queue", in hexadecimal.
      std::size_t colon = queues.find(':');
      bool unread = colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) != 0;
      visit(Entry{portOf(local), portOf(remote), state, !inode.empty() && inode != "0", unread});
    }
  }
}

// The port comes back in host order, so it compares directly with the table's. A descriptor that
// is no socket, has no peer when one is asked for, or is of another family gives 0.
std::uint16_t portOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (r != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// The condition is tested before the clock, so even a zero or negative timeout gets one look.
template <typename Done>
bool pollUntil(std::chrono::milliseconds timeout, Done done) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Polls until the server's side of `client`'s connection, while its owner
// still holds it, no longer satisfies `holds`.
template <typename Holds>
bool awaitServerSide(const RawClient& client, std::chrono::milliseconds timeout, Holds holds) {
  const std::uint16_t serverPort = peerPort(client.fd());
  const std::uint16_t clientPort = localPort(client.fd());
  return pollUntil(timeout, [&] {
    bool held = false;
    forEachSocket([&](const Entry& e) {
      // The client's own socket may be in the table too, with the ports swapped. For server port
      // 8080 and client port 50000, only the row with local 8080 and remote 50000 matches.
      if (e.localPort == serverPort && e.remotePort == clientPort && e.open && holds(e)) held = true;
    });
    return !held;
  });
}

}  // namespace

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

std::uint16_t localPort(int fd) { return portOf(fd, false); }
std::uint16_t peerPort(int fd) { return portOf(fd, true); }

std::vector<int> socketsOnPort(std::uint16_t port, bool listening) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    // This also drops the descriptor opendir itself holds, which is listed here but is no socket
    // and so reports port 0.
    if (localPort(fd) != port) continue;
    // Accepted connections share the listener's local port, so only SO_ACCEPTCONN tells them
    // apart.
    if ((intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1) == listening) found.push_back(fd);
  }
  ::closedir(dir);
  return found;
}

int serverSocketOf(const RawClient& client) {
  for (int fd : socketsOnPort(peerPort(client.fd()), /*listening=*/false))
    if (peerPort(fd) == localPort(client.fd())) return fd;
  return -1;
}

std::size_t openServerSockets(std::uint16_t port) {
  std::size_t count = 0;
  forEachSocket([&](const Entry& e) {
    if (e.localPort == port && e.state != kListening && e.open) ++count;
  });
  return count;
}

std::size_t awaitServerSocketsClosed(std::uint16_t port, std::chrono::milliseconds timeout) {
  std::size_t count = 0;
  // The count is assigned inside the condition so that the last one seen survives a timeout.
  pollUntil(timeout, [&] { return (count = openServerSockets(port)) == 0; });
  return count;
}

bool awaitServerSideClosed(const RawClient& client, std::chrono::milliseconds timeout) {
  // Any state counts as held, so a half-closed socket keeps the wait going until its owner lets go
  // of it.
  return awaitServerSide(client, timeout, [](const Entry&) { return true; });
}

bool awaitServerSideEnded(const RawClient& client, std::chrono::milliseconds timeout) {
  // Sending its end of stream takes the server's socket out of the established state. The client's
  // end of stream does so too, so the client's sending side should still be open here.
  return awaitServerSide(client, timeout, [](const Entry& e) { return e.state == kEstablished; });
}

bool awaitServerRead(const RawClient& client, std::chrono::milliseconds timeout) {
  // Every byte sent has reached the server (none left unacknowledged on the
  // client's side), and the server has read them.
  const auto deadline = Clock::now() + timeout;
  int unsent = 0;
  // Without this first wait, bytes still in flight would leave the server's receive queue empty
  // and look as if they had been read.
  while (::ioctl(client.fd(), SIOCOUTQ, &unsent) == 0 && unsent > 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both waits share one deadline, so this one gets only the time left.
  return awaitServerSide(client, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                         [](const Entry& e) { return e.unread; });
}

}  // namespace test_support

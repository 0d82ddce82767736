// The container image's health check: asks the serv beside it for GET / on
// 127.0.0.1:8081 and exits 0 when the answer starts with "HTTP/1.1 200",
// 1 otherwise. The image has no shell and serv takes no arguments, so the
// check is a program of its own; it is linked statically like serv, uses
// plain sockets and gives up after a few seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
constexpr std::string_view healthy = "HTTP/1.1 200";

bool answersGet() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Receives, sends and the connection attempt itself all end after this.
  timeval limit{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8081);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  // The status line may arrive in pieces: read until it is all here.
  char status[healthy.size()];
  size_t got = 0;
  while (ok && got < sizeof status) {
    ssize_t n = recv(fd, status + got, sizeof status - got, 0);
    if (n <= 0) ok = false;
    else got += static_cast<size_t>(n);
  }
  close(fd);
  return ok && std::memcmp(status, healthy.data(), healthy.size()) == 0;
}

}  // namespace

int main() { return answersGet() ? 0 : 1; }

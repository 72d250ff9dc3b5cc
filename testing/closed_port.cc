/*
 * Binds a loopback TCP socket and holds it open, never listening, until the destructor closes it;
 * `address_` is filled in last, so a failure at an earlier step leaves it empty.
 */
#include "testing/closed_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelto::testutil {

ClosedPort::ClosedPort(Family family) {
  const bool v6 = family == Family::kIpv6;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Zeroed, so the port asked for is 0 and the kernel picks a free one.
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (v6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_addr = in6addr_loopback;
    len = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *addr;
  }
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  // `getsockname` overwrites the storage with the bound address, from which the chosen port is
  // read below.
  if (::bind(fd_, addr, len) != 0 || ::getsockname(fd_, addr, &len) != 0) {
    return;
  }
  const int port =
      ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
               : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  address_ = (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelto::testutil

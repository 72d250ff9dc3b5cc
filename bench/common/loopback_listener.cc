#include "bench/common/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace kelto::bench {

LoopbackListener::LoopbackListener() {
  // Close-on-exec: the programs a benchmark starts must not hold the
  // server's sockets open.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A queue long enough for a benchmark's parallel requests.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd_, 512) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ < 0) return;
  // Wakes the accepting thread; the descriptor is closed only after it has
  // returned, so that it never accepts on a number reused meanwhile.
  shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

std::string LoopbackListener::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void LoopbackListener::Start(std::function<void(int fd)> serve) {
  if (port_ == 0) return;
  thread_ = std::thread([this, serve = std::move(serve)] {
    while (true) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      serve(c);
    }
  });
}

}  // namespace kelto::bench

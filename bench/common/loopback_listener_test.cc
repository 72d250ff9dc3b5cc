#include "bench/common/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

namespace kelto::bench {
namespace {

// A connection to 127.0.0.1:`port`; -1 when it cannot be made.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the other end sends until it closes.
std::string ReadAll(int fd) {
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  return text;
}

// Connections made before Start wait for it, each is served in turn, and
// none is left to the programs a benchmark starts.
TEST(LoopbackListenerTest, ServesEachConnectionInTurn) {
  LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  EXPECT_EQ(listener.url(),
            "http://127.0.0.1:" + std::to_string(listener.port()));
  const int early = Connect(listener.port());
  ASSERT_GE(early, 0);
  int served = 0;
  listener.Start([&](int fd) {
    const bool cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    const std::string reply =
        std::to_string(++served) + (cloexec ? " cloexec" : " inherited");
    EXPECT_EQ(write(fd, reply.data(), reply.size()),
              static_cast<ssize_t>(reply.size()));
    close(fd);
  });
  EXPECT_EQ(ReadAll(early), "1 cloexec");
  close(early);
  const int late = Connect(listener.port());
  ASSERT_GE(late, 0);
  EXPECT_EQ(ReadAll(late), "2 cloexec");
  close(late);
}

// How many descriptors the process holds open.
size_t OpenDescriptors() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                    std::filesystem::directory_iterator()));
}

// Ending a listener that never started, or one whose thread waits for a
// connection, returns (within a bound, so that a listener that cannot end
// fails the test instead of hanging it), closes its socket and so refuses
// connections at its port; a started one serves nothing after its end.
TEST(LoopbackListenerTest, EndsWhileIdle) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "started" : "never started");
    const size_t open_before = OpenDescriptors();
    auto listener = std::make_unique<LoopbackListener>();
    const int port = listener->port();
    ASSERT_NE(port, 0);
    auto served = std::make_shared<std::atomic<int>>(0);
    if (started) {
      listener->Start([served](int fd) {
        ++*served;
        close(fd);
      });
      // Served, so its thread is past its start and back at waiting.
      const int first = Connect(port);
      ASSERT_GE(first, 0);
      EXPECT_EQ(ReadAll(first), "");
      close(first);
      EXPECT_EQ(*served, 1);
    }
    // Ended on a thread of its own, left behind if it never returns.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> end = ended->get_future();
    std::thread([l = listener.release(), ended] {
      delete l;
      ended->set_value();
    }).detach();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the listener did not end";
    EXPECT_EQ(OpenDescriptors(), open_before);
    EXPECT_EQ(Connect(port), -1) << "the port still takes connections";
    EXPECT_EQ(*served, started ? 1 : 0);
  }
}

}  // namespace
}  // namespace kelto::bench

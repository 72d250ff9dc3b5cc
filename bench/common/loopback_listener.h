// A TCP server socket on 127.0.0.1 for the loopback servers of the
// benchmarks, at a port the system picks so that runs side by side do not
// collide, and the thread that accepts its connections.
#ifndef KELTO_BENCH_COMMON_LOOPBACK_LISTENER_H_
#define KELTO_BENCH_COMMON_LOOPBACK_LISTENER_H_

#include <functional>
#include <string>
#include <thread>

namespace kelto::bench {

class LoopbackListener {
 public:
  // Listens; connections wait in the queue until `Start`. When the socket
  // cannot be set up, port() is 0 and every run against it fails.
  LoopbackListener();
  // Stops accepting and waits for the accepting thread; connections handed
  // out are the handler's to close.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;

  // Hands each accepted connection to `serve`, one after the other on the
  // accepting thread, until the socket is closed. Once only.
  void Start(std::function<void(int fd)> serve);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kelto::bench

#endif  // KELTO_BENCH_COMMON_LOOPBACK_LISTENER_H_

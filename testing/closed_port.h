// A port on 127.0.0.1 (or ::1) where nothing listens, for the length of a
// test: a connection to it is refused at once. The port is bound, without a
// listener, so that no other program takes it meanwhile.
#ifndef KELTO_TESTING_CLOSED_PORT_H_
#define KELTO_TESTING_CLOSED_PORT_H_

#include <string>

namespace kelto::testutil {

class ClosedPort {
 public:
  enum class Family { kIpv4, kIpv6 };
  explicit ClosedPort(Family family = Family::kIpv4);
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  // "127.0.0.1:<port>" or "[::1]:<port>"; empty when no port could be
  // bound.
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_CLOSED_PORT_H_

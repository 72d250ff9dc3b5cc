// The local test platform: fake platform servers on 127.0.0.1 for the demo
// and for trying kelto by hand.
//
// It starts the fake HTTP intake server and the fake gRPC intake server
// (intake filters kept in memory), prints one "name=value" line per address
// on standard output, and serves until standard input closes or it is
// signalled. The input line "uploads" lists what the HTTP side received.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "testing/fakes/fake_intake.h"
#include "testing/httpfake/intake_server.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  kelto::testutil::FakeIntakeServer intake;
  if (!intake.Start()) {
    std::fprintf(stderr, "fake platform: cannot start the intake server\n");
    return 1;
  }
  kelto::fakes::FakeIntake grpc_intake;
  grpc_intake.StoreFilters();
  if (grpc_intake.address().empty()) {
    std::fprintf(stderr,
                 "fake platform: cannot start the gRPC intake server\n");
    return 1;
  }
  std::cout << "intake_server_address=" << intake.BaseURL() << "\n"
            << "grpc_intake_server_address=" << grpc_intake.address()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "uploads") {
      for (const auto& up : intake.Uploads()) {
        std::cout << up.file_name << " " << up.size << " " << up.sha256
                  << std::endl;
      }
    }
  }
  return 0;
}

// The local test platform: fake platform servers on 127.0.0.1 for the demo
// and for trying kelto by hand (see platform.h for what they keep).
//
// It prints one "name=value" line per address on standard output, and
// serves until standard input closes or it is signalled. The input line
// "uploads" lists what the HTTP intake server received, an upload that the
// client gave up before its end marked incomplete.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "testing/platform/platform.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  kelto::platform::FakePlatform platform;
  if (kelto::errors::Error err = platform.Start(); !err.ok()) {
    std::fprintf(stderr, "fake platform: %s\n", err.Message().c_str());
    return 1;
  }
  std::cout << "plinthwork_frontend_address="
            << platform.plinthwork_frontend_address() << "\n"
            << "intake_server_address=" << platform.intake_server_address()
            << "\n"
            << "grpc_intake_server_address="
            << platform.grpc_intake_server_address() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "uploads") std::cout << platform.UploadsListing() << std::flush;
  }
  return 0;
}

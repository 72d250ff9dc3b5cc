// The local test platform: the fake platform servers on 127.0.0.1, sharing
// one small state kept in memory, so that every kelto command can be tried
// by hand (kelto_fake_platform) and end to end.
//
//   FakePlatform platform;
//   if (errors::Error err = platform.Start(); !err.ok()) ...
//   ... point kelto at platform.frontend_address() and the others ...
//
// It starts out with one environment ("demo-env"), one organization and one
// user, whatever the auth token. Files uploaded through the HTTP intake
// server to an asset (by its upload token) become objects of every
// environment: they can be downloaded, detonated and tagged by their
// digests, and a query of objects lists them. Rules, assets and
// environments made through the frontend are kept and listed back, tags
// kept until deleted by name; an id that names nothing fails with
// NOT_FOUND, as on a real server, and an upload token that names no asset
// gets a 400 with no instruction and the message "asset "<token>" not
// found". The gRPC intake server keeps intake filters per environment id.
#ifndef KELTO_TESTING_PLATFORM_PLATFORM_H_
#define KELTO_TESTING_PLATFORM_PLATFORM_H_

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "testing/fakes/fake_frontend.h"
#include "testing/fakes/fake_intake.h"
#include "testing/httpfake/intake_server.h"

namespace kelto::platform {

// The environment that the platform starts with.
inline constexpr char kDemoEnvironment[] = "demo-env";

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Starts the servers that are not yet listening and answers every call of
  // the commands from then on; fails when a server cannot listen.
  errors::Error Start();

  // The values of kelto's settings of the same names.
  std::string plinthwork_frontend_address() const {
    return frontend_.address();
  }
  std::string intake_server_address() const { return intake_.BaseURL(); }
  std::string grpc_intake_server_address() const {
    return grpc_intake_.address();
  }

  // What the HTTP intake server received, in arrival order.
  std::vector<testutil::UploadRecord> Uploads() { return intake_.Uploads(); }
  // The same as lines for the operator: "<file name> <size> <sha256>", and
  // "<file name> <size> incomplete" for an upload whose body never ended
  // (the client gave it up), the size that of the part that came.
  std::string UploadsListing();

  struct State;

 private:
  // Declared first: the servers, which answer from it, stop before it goes.
  std::shared_ptr<State> state_;
  testutil::FakeIntakeServer intake_;
  fakes::FakeIntake grpc_intake_;
  fakes::FakeFrontend frontend_;
};

}  // namespace kelto::platform

#endif  // KELTO_TESTING_PLATFORM_PLATFORM_H_

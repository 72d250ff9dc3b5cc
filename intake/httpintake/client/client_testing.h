// Test support for the HTTP intake client: a retry policy that need not
// wait for real, and request limits short enough for a test to reach.
#ifndef KELTO_INTAKE_HTTPINTAKE_CLIENT_CLIENT_TESTING_H_
#define KELTO_INTAKE_HTTPINTAKE_CLIENT_CLIENT_TESTING_H_

#include <utility>

#include "intake/httpintake/client/backoff.h"
#include "intake/httpintake/client/client.h"

namespace kelto::httpintake {

// Changes a client before its first `AddObject`; not while calls run.
class ClientTestPeer {
 public:
  // Makes the retry policy of `client` read the time, wait and draw its
  // random numbers through `env`.
  static void SetBackoffEnv(Client& client, BackoffEnv env) {
    client.backoff_env_ = std::move(env);
  }
  // Replaces the limits of the requests of `client`.
  static void SetTransportLimits(Client& client, TransportLimits limits) {
    client.limits_ = limits;
  }
};

}  // namespace kelto::httpintake

#endif  // KELTO_INTAKE_HTTPINTAKE_CLIENT_CLIENT_TESTING_H_

// Test support for the HTTP intake client: a retry policy that need not
// wait for real, request limits short enough for a test to reach, and a
// file read from memory.
#ifndef KELTO_INTAKE_HTTPINTAKE_CLIENT_CLIENT_TESTING_H_
#define KELTO_INTAKE_HTTPINTAKE_CLIENT_CLIENT_TESTING_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "base/errors/error.h"
#include "intake/httpintake/client/backoff.h"
#include "intake/httpintake/client/client.h"
#include "intake/httpintake/client/multipart.h"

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

// A file of `data`, or of its first `fail_after` bytes, after which every
// read fails with `failure`.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, size_t fail_after = std::string::npos,
                        std::string failure = "read failed on purpose")
      : data_(std::move(data)),
        fail_after_(fail_after),
        failure_(std::move(failure)) {}
  errors::Result<size_t> Read(char* buf, size_t len) override {
    ++reads_;
    if (pos_ >= fail_after_) return errors::New(failure_);
    size_t n = std::min({len, data_.size() - pos_, fail_after_ - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int reads() const { return reads_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t fail_after_;
  std::string failure_;
  int reads_ = 0;
};

}  // namespace kelto::httpintake

#endif  // KELTO_INTAKE_HTTPINTAKE_CLIENT_CLIENT_TESTING_H_

// A small process-wide registry of labelled counters. The program registers
// one family (the build information) and nothing reads or exports it.
#ifndef KELTO_BASE_VERSION_METRICS_H_
#define KELTO_BASE_VERSION_METRICS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"

namespace kelto::metrics {

struct CounterOpts {
  std::string namespace_;
  std::string subsystem;
  std::string name;
  std::string help;
};

// Counters of one name, one per combination of label values.
class CounterVec {
 public:
  CounterVec(CounterOpts opts, std::vector<std::string> labels);
  // "namespace_subsystem_name" without empty parts.
  std::string FullName() const;
  const CounterOpts& opts() const { return opts_; }
  const std::vector<std::string>& labels() const { return labels_; }
  // Adds `n` to the counter of `values` (one value per label, in order).
  void Add(const std::vector<std::string>& values, uint64_t n = 1);
  uint64_t Value(const std::vector<std::string>& values) const;

 private:
  CounterOpts opts_;
  std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, uint64_t> counts_;  // guarded by mu_
};

class Registry {
 public:
  // Fails when a family of the same full name is registered.
  errors::Error Register(std::shared_ptr<CounterVec> counter);
  std::shared_ptr<CounterVec> Find(const std::string& full_name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<CounterVec>> families_;
};

Registry& DefaultRegistry();

}  // namespace kelto::metrics

#endif  // KELTO_BASE_VERSION_METRICS_H_

/*
 * Keeps labelled counts and a registry of counter families keyed by full name. The registry and
 * each family have their own mutex; registering holds only the registry's, because building a name
 * reads just the options set at construction.
 */
#include "base/version/metrics.h"

#include <stdexcept>

namespace kelto::metrics {

CounterVec::CounterVec(CounterOpts opts, std::vector<std::string> labels)
    : opts_(std::move(opts)), labels_(std::move(labels)) {}

std::string CounterVec::FullName() const {
  std::string out;
  for (const std::string* part :
       {&opts_.namespace_, &opts_.subsystem, &opts_.name}) {
    // Skipping empty parts avoids a doubled separator: "base", "" and "version" give base_version.
    if (part->empty()) continue;
    if (!out.empty()) out += "_";
    out += *part;
  }
  return out;
}

void CounterVec::Add(const std::vector<std::string>& values, uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // A combination seen for the first time starts at zero.
  counts_[values] += n;
}

uint64_t CounterVec::Value(const std::vector<std::string>& values) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(values);
  // Looking up without inserting keeps reads from creating entries; an unknown combination reads
  // as 0.
  return it == counts_.end() ? 0 : it->second;
}

errors::Error Registry::Register(std::shared_ptr<CounterVec> counter) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string name = counter->FullName();
  if (families_.count(name) != 0) {
    return errors::Errorf(
        "duplicate metrics collector registration attempted: {}", name);
  }
  families_.emplace(std::move(name), std::move(counter));
  return errors::OK();
}

std::shared_ptr<CounterVec> Registry::Find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = families_.find(name);
  return it == families_.end() ? nullptr : it->second;
}

Registry& DefaultRegistry() {
  // Created on first use, so initializers in other source files can call this, and never
  // destroyed.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace kelto::metrics

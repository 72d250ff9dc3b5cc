/*
 * Supplies the build texts from macros and, while namespace-scope variables are initialized,
 * registers a counter labelled with them and adds one to it. The same accessors feed both callers
 * and the counter, so the two agree.
 */
#include "base/version/version.h"

#include <cstdio>
#include <cstdlib>

#include "base/version/metrics.h"

#ifndef KELTO_VERSION_TEXT
// The empty default lets the file compile without the definition; OrRedacted then turns it into
// the visible word.
#define KELTO_VERSION_TEXT ""
#endif
#ifndef KELTO_BUILD_EMBED_LABEL_TEXT
#define KELTO_BUILD_EMBED_LABEL_TEXT ""
#endif
#ifndef KELTO_BUILD_HOST_TEXT
#define KELTO_BUILD_HOST_TEXT ""
#endif
#ifndef KELTO_BUILD_USER_TEXT
#define KELTO_BUILD_USER_TEXT ""
#endif

namespace kelto::version {
namespace {

constexpr std::string_view OrRedacted(std::string_view v) {
  return v.empty() ? std::string_view("redacted") : v;
}

// Registers the build-information counter and counts this build once.
bool CountBuild() {
  // The empty subsystem is left out of the full name, which becomes base_version.
  auto counter = std::make_shared<metrics::CounterVec>(
      metrics::CounterOpts{
          "base", "", "version",
          "A counter for that emits build information about the running "
          "binary."},
      std::vector<std::string>{"version", "embed_label", "host", "user"});
  if (errors::Error err = metrics::DefaultRegistry().Register(counter);
      !err.ok()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    // A name that is already taken ends the process with status 2.
    std::exit(2);
  }
  // The values must follow the order of the label names above, since counts are keyed by position.
  counter->Add({std::string(Version()), std::string(BuildEmbedLabel()),
                std::string(BuildHost()), std::string(BuildUser())});
  return true;
}

// The variable exists for its initializer, which runs the registration without an explicit call.
[[maybe_unused]] const bool kCounted = CountBuild();

}  // namespace

std::string_view Version() { return OrRedacted(KELTO_VERSION_TEXT); }
std::string_view BuildEmbedLabel() {
  return OrRedacted(KELTO_BUILD_EMBED_LABEL_TEXT);
}
std::string_view BuildHost() { return OrRedacted(KELTO_BUILD_HOST_TEXT); }
std::string_view BuildUser() { return OrRedacted(KELTO_BUILD_USER_TEXT); }

}  // namespace kelto::version

// The build's version texts, set when the program is built (CMake cache
// variables KELTO_VERSION, KELTO_BUILD_EMBED_LABEL, KELTO_BUILD_HOST and
// KELTO_BUILD_USER); each is "redacted" when the build sets nothing.
//
// Linking this library also registers the build-information counter
// base_version in the process's metrics registry and counts it once.
#ifndef KELTO_BASE_VERSION_VERSION_H_
#define KELTO_BASE_VERSION_VERSION_H_

#include <string_view>

namespace kelto::version {

std::string_view Version();
std::string_view BuildEmbedLabel();
std::string_view BuildHost();
std::string_view BuildUser();

}  // namespace kelto::version

#endif  // KELTO_BASE_VERSION_VERSION_H_

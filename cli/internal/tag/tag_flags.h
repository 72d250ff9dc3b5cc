// The flags that `tags create` and `tags delete` share, and the tag that
// `create` builds from them.
#ifndef KELTO_CLI_INTERNAL_TAG_TAG_FLAGS_H_
#define KELTO_CLI_INTERNAL_TAG_TAG_FLAGS_H_

#include "api/tag.pb.h"
#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::tag {

// Registers the ten tag flags (key, value, name and the entity identifiers)
// on `cmd` and returns it.
framework::Command& WithTagFlags(framework::Command& cmd);

// The tag to create from the flags of `cmd`: key, value, the environment
// and exactly one entity. Fails, in this order, with the settings' missing
// environment error, "value cannot be empty", "Must specify one asset, rule
// or object to tag" or "Please specify only one identifier of an asset,
// rule or object to tag".
errors::Result<orrindale::api::Tag> TagFromFlags(const Settings& settings,
                                                 const framework::Command& cmd);

}  // namespace kelto::cli::tag

#endif  // KELTO_CLI_INTERNAL_TAG_TAG_FLAGS_H_

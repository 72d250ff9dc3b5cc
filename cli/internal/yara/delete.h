// `kelto yara delete`: deletes one version of one rule of the environment.
#ifndef KELTO_CLI_INTERNAL_YARA_DELETE_H_
#define KELTO_CLI_INTERNAL_YARA_DELETE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/rules.grpc.pb.h"

namespace kelto::cli::yara {

// The "delete" command.
std::unique_ptr<framework::Command> NewDeleteCmd(Settings& settings);

// One DeleteRule call for version `version` of rule `rule_name`; returns the
// call's error unchanged.
errors::Error DeleteRule(const CallAuth& auth, grpc::ChannelInterface& channel,
                         const std::string& environment_id,
                         const std::string& rule_name, int64_t version);

}  // namespace kelto::cli::yara

#endif  // KELTO_CLI_INTERNAL_YARA_DELETE_H_

// `kelto yara upload`: creates the rules of local rule files in the
// environment, one CreateRule request per rule in its canonical text.
//
// Path arguments (and the lines of an optional list file) are walked one
// after another; each file is read, parsed and its rules sent in parallel
// by at most `parallel` workers, the next file only once all of them are
// done. A rule whose call the server reports as Unavailable is sent again
// at once, up to `--attempts` more times. With `--replace_existing_rules`
// the environment's rules are listed first, and a rule whose name exists
// replaces the version found.
//
// Per-rule and per-file failures are printed as they are met (rule
// failures gathered per path argument) and do not stop the run; when any
// occurred, the command fails at the end with a summary, so scripts see
// that not everything arrived.
#ifndef KELTO_CLI_INTERNAL_YARA_UPLOAD_H_
#define KELTO_CLI_INTERNAL_YARA_UPLOAD_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/rule.pb.h"
#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/rules.grpc.pb.h"

namespace kelto::cli::yara {

// "a yara rule is required": UploadRule was given an empty text.
extern const errors::Error ErrRuleRequired;
// "only a single yara rule is permitted": the text holds no rule or more
// than one.
extern const errors::Error ErrOneRuleAtATime;

// The "upload" command.
std::unique_ptr<framework::Command> NewUploadCmd(Settings& settings);

// The command's work once its flags and settings are read: uploads the
// rules of the files at `paths` with at most `workers` in flight, replacing
// the versions in `existing` (by rule name), each sent up to `attempts`
// more times while the server is unavailable; successes on `out`, the
// failures on `err`. Fails with the first walk error, else with the
// summary when any rule or file failed. A rule whose upload finds no
// memory fails alone, with "out of memory".
errors::Error UploadRuleFiles(const CallAuth& auth,
                              std::shared_ptr<grpc::Channel> channel,
                              const std::string& environment_id,
                              std::unordered_map<std::string, int64_t> existing,
                              int64_t attempts, int workers, bool recursive,
                              const std::vector<std::string>& paths,
                              std::ostream& out, std::ostream& err);

// Creates one rule from `rule`, a text holding exactly one rule, as an
// active rule of environment `environment_id`, replacing version
// `replace_rule_version` of the rule of that name unless it is 0. Returns
// the created rule. Fails with ErrRuleRequired, the parser's error
// unchanged, ErrOneRuleAtATime, or "c.CreateRule error: %w" wrapping the
// call's rpc::StatusError, whose code stays reachable with rpc::Code.
errors::Result<::orrindale::api::Rule> UploadRule(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::string& environment_id, const std::string& rule,
    int64_t replace_rule_version);

}  // namespace kelto::cli::yara

#endif  // KELTO_CLI_INTERNAL_YARA_UPLOAD_H_

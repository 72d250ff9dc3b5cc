// The yara commands' names for listing the YARA rules of an environment
// page by page, the listing that every command which lists rules shares
// (cli/internal/environment_query.h).
#ifndef KELTO_CLI_INTERNAL_YARA_RULE_PAGES_H_
#define KELTO_CLI_INTERNAL_YARA_RULE_PAGES_H_

#include "cli/internal/environment_query.h"

namespace kelto::cli::yara {

using ::kelto::cli::ForEachRulePage;
using ::kelto::cli::RulePage;

}  // namespace kelto::cli::yara

#endif  // KELTO_CLI_INTERNAL_YARA_RULE_PAGES_H_

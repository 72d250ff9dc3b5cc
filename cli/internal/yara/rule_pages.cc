// The yara commands' rule listing is inline in
// cli/internal/environment_query.h, which the other command groups share.
#include "cli/internal/yara/rule_pages.h"

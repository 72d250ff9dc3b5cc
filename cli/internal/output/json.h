// Row records as one compact JSON array.
//
// Members are the record's field names in field order; texts escape "<",
// ">", "&", U+2028 and U+2029 as \u escapes and replace invalid UTF-8 by
// U+FFFD; integers are numbers; times are RFC 3339 in UTC ("...Z", the
// fraction only when not zero). An empty list is "[]". No line end follows.
#ifndef KELTO_CLI_INTERNAL_OUTPUT_JSON_H_
#define KELTO_CLI_INTERNAL_OUTPUT_JSON_H_

#include <string>

#include "base/errors/error.h"
#include "cli/internal/output/rows.h"

namespace kelto::output {

// The JSON text of `rows`; fails for a time whose year lies outside 0 to
// 9999, as nothing may then be printed.
errors::Result<std::string> RowsToJSON(const Rows& rows);

// A JSON string literal of `s` with the escapes above.
std::string JSONString(const std::string& s);

}  // namespace kelto::output

#endif  // KELTO_CLI_INTERNAL_OUTPUT_JSON_H_

// The one text-table layout of every listing command.
//
// Headers upper-cased with "_" (and most ".") turned into blanks, the first
// header counting the rows when there are more than three, a rule line of
// dashes, cells over 60 bytes re-flowed at word boundaries, numbers right
// aligned, two blanks at both ends of each line and three between columns.
// An empty list prints nothing. Control characters in text cells other than
// tab and line feed show as visible escapes (strutils::TerminalSafe).
#ifndef KELTO_CLI_INTERNAL_OUTPUT_TABLE_H_
#define KELTO_CLI_INTERNAL_OUTPUT_TABLE_H_

#include <ostream>
#include <string>

#include "cli/internal/output/rows.h"

namespace kelto::output {

// Writes `rows` as a table; write failures are ignored.
void PrintTable(std::ostream& out, const Rows& rows);

// Terminal columns taken by `s`: wide characters count two, colour escape
// sequences zero.
size_t DisplayWidth(const std::string& s);

// Re-flows a cell text longer than 60 bytes.
std::string Reflow(std::string text);

}  // namespace kelto::output

#endif  // KELTO_CLI_INTERNAL_OUTPUT_TABLE_H_

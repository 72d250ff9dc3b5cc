// Row records for listing commands, printed as a text table or as JSON.
//
// A command describes its row record once, as a list of `Field`s (the
// record's field names, used by JSON, and the header texts, used by the
// table), and fills `Rows` with one `Value` per field per row.
#ifndef KELTO_CLI_INTERNAL_OUTPUT_ROWS_H_
#define KELTO_CLI_INTERNAL_OUTPUT_ROWS_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kelto::output {

// A point in time, in UTC.
struct Time {
  int64_t seconds = 0;  // since the Unix epoch
  int32_t nanos = 0;
};

using Value = std::variant<std::string, int64_t, bool, Time>;

struct Field {
  // The record's field name, e.g. "CreateTime" (JSON member name).
  std::string name;
  // The column's header text; empty when the field is no column.
  std::string header;
};

struct Rows {
  std::vector<Field> fields;
  std::vector<std::vector<Value>> rows;
};

// "2024-03-05 14:07:09.5 +0000 UTC".
std::string DefaultTimeText(const Time& t);

// Civil date and time of day in UTC.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};
CivilTime ToCivil(const Time& t);

}  // namespace kelto::output

#endif  // KELTO_CLI_INTERNAL_OUTPUT_ROWS_H_

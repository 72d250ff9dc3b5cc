// What the benchmarks print for bench/run: medians and result lines.
#ifndef KELTO_BENCH_COMMON_REPORT_H_
#define KELTO_BENCH_COMMON_REPORT_H_

#include <string>
#include <vector>

#include "bench/common/spawn.h"

namespace kelto::bench {

// The median of `samples` (the mean of the middle two for an even count);
// 0 for none.
double Median(std::vector<double> samples);

// Prints the head of a table of samples: round, program, wall time, CPU
// time, peak RSS, minor faults, result.
void PrintSampleHeader();

// Prints one sample of that table; "-" for what was not measured. `note`
// follows the result.
void PrintSample(const std::string& round, const std::string& program,
                 const Run& run, const std::string& note = "");

// Prints the line "result<TAB>name<TAB>value<TAB>target" that bench/run
// reads. `target` is "<= N", ">= N" or "-" for none; the name says of how
// many samples the value is the median.
void PrintResult(const std::string& name, double value,
                 const std::string& target);

// Prints the result line of a row whose samples did not all succeed, so
// that bench/run shows the row as failed instead of dropping it.
void PrintFailedResult(const std::string& name, const std::string& target);

}  // namespace kelto::bench

#endif  // KELTO_BENCH_COMMON_REPORT_H_

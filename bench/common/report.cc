/*
 * Computes medians and writes to standard output in two forms: an aligned table of samples and
 * tab-separated result lines. The header and the rows line up because both use kSampleFormat, so a
 * column is changed there and in both calls. Sample rows and result lines are flushed at once, so
 * that they show up during a long benchmark even when the output is a pipe.
 */
#include "bench/common/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kelto::bench {

// Works on its own copy, as sorting reorders it. For example, 10, 1, 3, 2 sorts to 1, 2, 3, 10 and
// gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2]
                    : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

namespace {

constexpr const char kSampleFormat[] = "  %-6s %-22s %8s %8s %9s %9s  %s\n";

// Any negative value counts as not measured, like the -1 defaults of Run; 0 is a real figure and
// is printed.
std::string Fixed(double value, int decimals) {
  if (value < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

void PrintSampleHeader() {
  std::printf(kSampleFormat, "round", "program", "wall s", "cpu s", "peak MiB",
              "faults", "result");
}

void PrintSample(const std::string& round, const std::string& program,
                 const Run& run, const std::string& note) {
  const std::string result =
      run.ok() ? "ok" : "FAILED, exit " + std::to_string(run.status);
  std::printf(kSampleFormat, round.c_str(), program.c_str(),
              Fixed(run.wall, 3).c_str(), Fixed(run.cpu, 3).c_str(),
              Fixed(run.rss_mib, 1).c_str(),
              Fixed(static_cast<double>(run.minor_faults), 0).c_str(),
              (result + note).c_str());
  std::fflush(stdout);
}

void PrintResult(const std::string& name, double value,
                 const std::string& target) {
  // Four significant digits keep small ratios readable; large counts need
  // no fraction.
  std::printf(std::abs(value) >= 1000 ? "result\t%s\t%.0f\t%s\n"
                                      : "result\t%s\t%.4g\t%s\n",
              name.c_str(), value, target.c_str());
  std::fflush(stdout);
}

void PrintFailedResult(const std::string& name, const std::string& target) {
  std::printf("result\t%s\tfailed\t%s\n", name.c_str(), target.c_str());
  std::fflush(stdout);
}

}  // namespace kelto::bench

#include "testing/alloc_fault/fail_in_turn.h"

#include <fstream>
#include <new>

namespace kelto::testutil {
namespace {

// Runs `run` with `every_one` armed, to count the allocations it chooses,
// then once with only the n-th of them failing, for each n; `run` returns
// the counts of its run.
InTurn EachInTurn(
    const AllocFault& every_one,
    const std::function<InTurn(long n, const AllocFault& fault)>& run) {
  InTurn result;
  result.allocations = run(0, every_one).allocations;
  for (long n = 1; n <= result.allocations; ++n) {
    result.failed += run(n, OnlyTheNth(every_one, n)).failed;
  }
  return result;
}

}  // namespace

InTurn FailEachAllocationInTurn(
    const std::string& path, RunOptions options, const AllocFault& every_one,
    const std::function<void(long n, const RunResult& run)>& check) {
  TempDir dir;
  const std::string report = dir.Join("report");
  options.env["LD_PRELOAD"] = KELTO_ALLOC_FAULT_PRELOAD;
  options.env[FailAllocationsReportEnvName()] = report;
  // Runs the program with `fault` armed; returns the allocations it chose
  // and failed, or none when the program ended before it could say.
  auto run = [&](long n, const AllocFault& fault) {
    options.env[FailAllocationsEnvName()] = FailAllocationsEnvValue(fault);
    std::ofstream(report, std::ios::trunc).close();
    check(n, RunBinary(path, options));
    InTurn counts;
    std::ifstream(report) >> counts.allocations >> counts.failed;
    return counts;
  };
  return EachInTurn(every_one, run);
}

InTurn FailEachAllocationInTurn(const AllocFault& every_one,
                                const std::function<void()>& work,
                                const std::function<void(long n)>& check) {
  // Runs `work` with `fault` armed; returns the allocations it chose and
  // failed.
  auto run = [&](long n, const AllocFault& fault) {
    InTurn counts;
    {
      FailAllocations armed(fault);
      try {
        work();
      } catch (const std::bad_alloc&) {
      }
      counts.allocations = armed.matched();
      counts.failed = armed.failed();
    }
    check(n);
    return counts;
  };
  return EachInTurn(every_one, run);
}

}  // namespace kelto::testutil
